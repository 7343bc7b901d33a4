// Shared by the cloud engine's tests: short limits and a thread-safe collector of the pieces
// that the engine hands to on_text.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/errors.h"
#include "engines/cloud_streaming.h"
#include "support/failure_of.h"
#include "support/scripted_cloud.h"

namespace parlomo::testing {

using namespace std::chrono_literals;

inline const std::string NO_CONNECTION = "Connexion au serveur indisponible.";
inline const std::string NO_ANSWER = "Le serveur de dictée n’a pas répondu à temps.";
inline const std::string CLOUD_CLOSED = "La connexion cloud a été fermée.";

// Waits of a few seconds at most, a short read time-out so that readers go through many quiet
// periods, and maintenance that effectively never steps unless a test asks for it.
inline CloudOptions fast(const ScriptedCloud& cloud, std::chrono::milliseconds waits = 5000ms) {
    CloudOptions options;
    options.session_created = options.session_updated = options.committed = options.completed = waits;
    options.poll = 20ms;
    options.connect_timeout = 5.0;
    options.transport = cloud.transport(300ms);
    options.maintenance_period = 1h;
    return options;
}

class Pieces {
public:
    TextCallback callback() {
        return [this](const std::string& piece) {
            std::lock_guard guard(_lock);
            _pieces.push_back(piece);
        };
    }
    std::vector<std::string> taken() const {
        std::lock_guard guard(_lock);
        return _pieces;
    }
    std::string joined() const {
        std::string out;
        for (const auto& piece : taken()) out += piece;
        return out;
    }
    void clear() {
        std::lock_guard guard(_lock);
        _pieces.clear();
    }

private:
    mutable std::mutex _lock;
    std::vector<std::string> _pieces;
};

// A normal dictation of `appends` small blocks; returns stop's text.
inline std::string dictate(CloudBridge& engine, const std::string& language = "fr-FR", int appends = 8) {
    engine.start(language);
    for (int i = 0; i < appends; ++i) engine.send_audio(std::string(320, '\0'));
    return engine.stop();
}

inline std::string transcript(int n) {
    return "Bonjour à tous. ceci est la dictée numéro " + std::to_string(n) + ".";
}

}  // namespace parlomo::testing
