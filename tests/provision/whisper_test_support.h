// The local engine against a fake bridge (tests/fixtures/whisper/fake_bridge.py) reached
// through PARLOMO_WHISPER_RUNTIME and PARLOMO_WHISPER_MODEL, with provisioning replaced by a
// recorder and the log by a list of lines.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "provision/whisper_engine.h"
#include "support/temp_dir.h"

namespace parlomo::testing {

using namespace std::chrono_literals;

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value) : _name(std::move(name)) {
        if (const char* old = std::getenv(_name.c_str())) _old = old;
        ::setenv(_name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (_old) {
            ::setenv(_name.c_str(), _old->c_str(), 1);
        } else {
            ::unsetenv(_name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string _name;
    std::optional<std::string> _old;
};

// Log lines, shared with the engine's reader threads (which may outlive a test's objects).
class LogLines {
public:
    void add(const std::string& line) {
        std::lock_guard guard(_lock);
        _lines.push_back(line);
    }
    std::vector<std::string> lines() const {
        std::lock_guard guard(_lock);
        return _lines;
    }
    size_t count(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& line : lines()) n += line.starts_with(prefix);
        return n;
    }

private:
    mutable std::mutex _lock;
    std::vector<std::string> _lines;
};

template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Whether `pid` names a process that still runs (a zombie counts as ended).
inline bool running(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// A fake bridge installed as the runtime directory's "sorell-whisper-bridge", a model
// directory, and the two variables that point the engine at them.
class FakeBridge {
public:
    explicit FakeBridge(const std::string& scenario) { install(scenario); }
    // A bridge of the test's own: a shell script.
    static std::unique_ptr<FakeBridge> with_script(const std::string& script) {
        auto bridge = std::unique_ptr<FakeBridge>(new FakeBridge());
        bridge->install_script(script);
        return bridge;
    }

    const std::filesystem::path& root() const { return _dir.path(); }
    std::filesystem::path runtime() const { return _dir / "runtime"; }
    std::filesystem::path executable() const { return runtime() / "sorell-whisper-bridge"; }
    std::filesystem::path model() const { return _dir / "model"; }
    std::filesystem::path record_file() const { return _dir / "record"; }

    // The rest of every record line that starts with `prefix` and a blank.
    std::vector<std::string> recorded(const std::string& prefix) const {
        std::vector<std::string> out;
        std::ifstream in(record_file());
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with(prefix + " ")) out.push_back(line.substr(prefix.size() + 1));
        }
        return out;
    }
    std::vector<pid_t> pids() const {
        std::vector<pid_t> out;
        for (const auto& pid : recorded("PID")) out.push_back(static_cast<pid_t>(std::stol(pid)));
        return out;
    }
    // The argument lists the bridge was started with, one per start.
    std::vector<std::vector<std::string>> starts() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& args : recorded("ARGS")) out.push_back(Json::parse(args).get<std::vector<std::string>>());
        return out;
    }
    // Whether every process the bridge recorded has ended, within `limit`.
    bool all_ended(std::chrono::milliseconds limit = 5s) const {
        return eventually(
            [&] {
                for (pid_t pid : pids()) {
                    if (running(pid)) return false;
                }
                return true;
            },
            limit);
    }

private:
    FakeBridge() { prepare(); }

    void prepare() {
        std::filesystem::create_directories(runtime());
        std::filesystem::create_directories(model());
        _runtime_env = std::make_unique<ScopedEnv>("PARLOMO_WHISPER_RUNTIME", runtime().string());
        _model_env = std::make_unique<ScopedEnv>("PARLOMO_WHISPER_MODEL", model().string());
    }
    void install(const std::string& scenario) {
        prepare();
        install_script("exec " PARLOMO_PYTHON " '" PARLOMO_TEST_SOURCE_DIR "/fixtures/whisper/fake_bridge.py' '" +
                       record_file().string() + "' '" + scenario + "' \"$@\"\n");
    }
    void install_script(const std::string& body) {
        write_file(executable(), "#!/bin/sh\n" + body);
        ::chmod(executable().c_str(), 0755);
    }

    TempDir _dir{"parlomo-whisper"};
    std::unique_ptr<ScopedEnv> _runtime_env;
    std::unique_ptr<ScopedEnv> _model_env;
};

// Limits short enough for the failure cases to take a fraction of a second.
inline BridgeOptions fast_options(const std::shared_ptr<LogLines>& log) {
    BridgeOptions options;
    options.started = options.finalize = options.ready = 10s;
    options.poll = 50ms;
    options.quit = options.terminate = 400ms;
    options.write = 500ms;
    options.log = [log](const std::string& line) { log->add(line); };
    return options;
}

inline const provision::PremiumTarget CPU_TARGET{"ctranslate2", "cpu", "CPU"};
inline const provision::PremiumTarget CUDA_TARGET{"ctranslate2", "cuda", "NVIDIA RTX 4070"};

// An engine over the fake bridge with the given targets; provisioning only records its calls.
struct EngineRig {
    explicit EngineRig(std::vector<provision::PremiumTarget> offered = {CPU_TARGET}) : targets(std::move(offered)) {}

    std::unique_ptr<WhisperBridge> make(BridgeOptions options) {
        WhisperProvisioning provisioning;
        provisioning.targets = [this] { return targets; };
        provisioning.ensure = [this](const std::filesystem::path& data_root, const std::string& target,
                                     const provision::StatusFn& on_status) {
            std::lock_guard guard(lock);
            provisioned.push_back(data_root.string() + " " + target);
            if (ensure_failure) throw IOError(*ensure_failure);
            if (on_status) on_status("Whisper: pr\xC3\xAAt\x1b[0m");
        };
        WhisperPlaces places;
        places.data_root = profile.path() / "data";
        places.vocabulary_file = profile.path() / "data" / "premium-vocabulary.txt";
        return std::make_unique<WhisperBridge>(std::move(options), std::move(provisioning), std::move(places));
    }
    std::unique_ptr<WhisperBridge> make() { return make(fast_options(log)); }

    std::vector<std::string> provisioned_targets() {
        std::lock_guard guard(lock);
        return provisioned;
    }

    std::filesystem::path vocabulary() const { return profile.path() / "data" / "premium-vocabulary.txt"; }

    TempDir profile{"parlomo-whisper-profile"};
    std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
    std::vector<provision::PremiumTarget> targets;
    std::optional<std::string> ensure_failure;
    std::mutex lock;
    std::vector<std::string> provisioned;
};

// One dictation: "text:<final text>", or "error:<message>" from whichever step failed.
inline std::string dictate(TranscriptionEngine& engine, int blocks = 3, const std::string& language = "fr-FR") {
    try {
        engine.start(language);
        const std::string block(3200, '\x11');
        for (int i = 0; i < blocks; ++i) engine.send_audio(block);
        return "text:" + engine.stop();
    } catch (const std::exception& error) {
        return std::string("error:") + error.what();
    }
}

// Reader threads end once the pipes of their child are closed; a test waits for them so that
// none of them still logs into a test's objects after it.
inline bool readers_end(std::chrono::milliseconds limit = 10s) {
    return eventually([] { return NativeBridge::_running_readers() == 0; }, limit);
}

}  // namespace parlomo::testing
