// What the supervisor's tests share: provisioning that answers from the test, the options
// that point a supervisor at a fake server and a memory log, and a status recorder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "server/integrated_server.h"
#include "support/failure_of.h"
#include "support/fake_parlomo_server.h"

namespace parlomo::testing {

using namespace std::chrono_literals;

inline const PremiumTarget CPU{"ctranslate2", "cpu", "CPU"};
inline const PremiumTarget CUDA{"ctranslate2", "cuda", "NVIDIA RTX 4070"};

// Provisioning as the test scripts it: the targets, and per call of ensure_premium (counted
// from 1) status texts to send and a failure to raise.
class FakeProvisioning {
public:
    std::vector<PremiumTarget> targets = {CPU};
    std::function<std::vector<PremiumTarget>()> targets_call;  // replaces `targets` when set
    // Runs inside the n-th ensure_premium with its relay; may raise.
    std::map<int, std::function<void(const StatusFn&)>> during;

    ServerProvisioning seam() {
        ServerProvisioning p;
        p.premium_targets = [this] {
            record("targets");
            return targets_call ? targets_call() : targets;
        };
        p.ensure_premium = [this](const std::filesystem::path& data_root, const std::string& target,
                                  const StatusFn& on_status) {
            int n;
            {
                std::lock_guard guard(_lock);
                n = ++_ensures;
                _calls.push_back("ensure " + target + " " + data_root.string());
            }
            if (on_status) on_status("Vérification de Whisper 100 %");
            if (during.count(n)) during[n](on_status);
        };
        return p;
    }
    std::vector<std::string> calls() const {
        std::lock_guard guard(_lock);
        return _calls;
    }

private:
    void record(const std::string& call) {
        std::lock_guard guard(_lock);
        _calls.push_back(call);
    }
    mutable std::mutex _lock;
    std::vector<std::string> _calls;
    int _ensures = 0;
};

// Status texts as the supervisor reports them.
class StatusTexts {
public:
    ServerStatusFn callback() {
        return [this](const std::string& text) {
            std::function<void(const std::string&)> hook;
            {
                std::lock_guard guard(_lock);
                _texts.push_back(text);
                hook = on_text;
            }
            if (hook) hook(text);
        };
    }
    std::vector<std::string> texts() const {
        std::lock_guard guard(_lock);
        return _texts;
    }
    std::function<void(const std::string&)> on_text;  // may raise, as an owner's callback can

private:
    mutable std::mutex _lock;
    std::vector<std::string> _texts;
};

inline IntegratedServerOptions options_for(const FakeParlomoServer& fake, FakeProvisioning& provisioning,
                                           const std::shared_ptr<LogLines>& log) {
    IntegratedServerOptions options;
    options.data_root = fake.data;
    options.log = [log](const std::string& line) { log->write(line); };
    options.provisioning = provisioning.seam();
    options.host_probes.env = fixed_environment({{"PARLOMO_SERVER_HOST", "192.168.1.20"}});
    options.ready_timeout = 10s;
    options.poll_interval = 50ms;
    options.stop_waits = {1000ms, 1000ms, 500ms};
    return options;
}

// Sets (or with nullopt removes) environment variables for as long as it lives.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* before = ::getenv(name.c_str());
            _previous[name] = before ? std::optional<std::string>(before) : std::nullopt;
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : _previous) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::map<std::string, std::optional<std::string>> _previous;
};

inline const std::string PREPARING = "Préparation du serveur Premium…";
inline const std::string NOT_ACTIVE = "Le mode Serveur n’est plus actif.";
inline const std::string CHANGED = "La configuration du serveur a changé.";

inline Json ready_answer() { return {{"status", 200}, {"json", {{"status", "ok"}, {"model_loaded", true}}}}; }
inline Json loading_answer() { return {{"status", 200}, {"json", {{"status", "loading"}, {"model_loaded", false}}}}; }

}  // namespace parlomo::testing
