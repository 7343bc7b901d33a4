// A dictation service running in the test process on a scratch profile, with a scripted
// engine and microphone, a log kept in memory, and a raw client for its control socket.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "service/dictation_daemon.h"
#include "support/fake_audio_source.h"
#include "support/fake_engine.h"
#include "support/socket_client.h"
#include "support/temp_dir.h"

namespace parlomo::testing {

using namespace std::chrono_literals;

// Log lines kept in memory; can be told to fail like a log file that cannot be written,
// whose lines are dropped.
class MemoryLog {
public:
    void write(const std::string& message) {
        std::lock_guard guard(_mutex);
        if (_failing) return;
        _lines.push_back(message);
    }
    void set_failing(bool failing) {
        std::lock_guard guard(_mutex);
        _failing = failing;
    }
    std::vector<std::string> lines() const {
        std::lock_guard guard(_mutex);
        return _lines;
    }
    size_t count_starting(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& line : lines()) n += line.rfind(prefix, 0) == 0;
        return n;
    }
    bool wait_for(const std::string& prefix, std::chrono::milliseconds timeout = 5s) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (count_starting(prefix) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
    bool _failing = false;
};

class ServiceHarness {
public:
    ServiceHarness() {
        options.data_root = dir / "data";
        options.runtime_root = dir / "run";
        options.socket_path = dir / "run" / "parlomo.sock";
        options.settings_file = dir / "config" / "settings.json";
        options.history_file = dir / "data" / "history.sqlite3";
        options.engine_factory = engines->factory();
        options.audio_source = sources->factory();
        options.log = [log = log](const std::string& message) { log->write(message); };
        // No test may type into the desktop it runs on: no typing tool is ever found.
        options.desktop_environment = std::vector<std::string>{"PATH=" + (dir / "no-programs").string()};
        options.connection_timeout = 300ms;
    }
    // Also ends a dictation the test left running, so that no thread outlives the test.
    ~ServiceHarness() {
        stop();
        for (const auto& source : sources->made()) source->abort();
        for (const auto& engine : engines->made()) engine->release_all();
        if (daemon && !sources->made().empty()) wait_status([](const Json& s) { return s["recording"] == false; });
    }

    void write_settings(const std::string& text) {
        std::filesystem::create_directories(options.settings_file.parent_path());
        write_file(options.settings_file, text);
    }

    service::DictationDaemon& build() {
        if (!daemon) daemon = service::DictationDaemon::create(options);
        return *daemon;
    }

    // Runs serve() on a thread of its own and waits until the socket answers and the
    // engine preparation has reached the engine, so that tests start from a settled state.
    void start() {
        build();
        _server = std::thread([this] {
            try {
                _result = daemon->serve();
            } catch (...) {
                _error = std::current_exception();
            }
        });
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!log->count_starting("linux daemon started")) {
            if (_error || std::chrono::steady_clock::now() > deadline) return;
            std::this_thread::sleep_for(2ms);
        }
        if (auto engine = engines->latest()) engine->wait_for_call("preconnect");
    }

    // Waits for serve() to return; its result, or the error it raised.
    int join() {
        if (_server.joinable()) _server.join();
        if (_error) std::rethrow_exception(_error);
        return _result;
    }

    void stop() {
        if (!_server.joinable()) return;
        daemon->command("quit");
        _server.join();
    }

    std::optional<std::string> exchange(const std::string& request) { return raw_exchange(options.socket_path, request); }

    Json request(const std::string& command) {
        auto reply = exchange(command + "\n");
        if (!reply || reply->empty()) return Json();
        return Json::parse(*reply);
    }

    // Polls "status" until `accept` holds for it; returns the last reply.
    Json wait_status(const std::function<bool(const Json&)>& accept, std::chrono::milliseconds timeout = 20s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        Json status = daemon->command("status");
        while (!accept(status) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
            status = daemon->command("status");
        }
        return status;
    }
    Json wait_status_code(const std::string& code, std::chrono::milliseconds timeout = 20s) {
        return wait_status([&](const Json& s) { return s["status"] == code; }, timeout);
    }

    TempDir dir{"parlomo-svc"};
    std::shared_ptr<FakeEngines> engines = std::make_shared<FakeEngines>();
    std::shared_ptr<FakeAudioSources> sources = std::make_shared<FakeAudioSources>();
    std::shared_ptr<MemoryLog> log = std::make_shared<MemoryLog>();
    service::ServiceOptions options;
    std::shared_ptr<service::DictationDaemon> daemon;

private:
    std::thread _server;
    int _result = -1;
    std::exception_ptr _error;
};

}  // namespace parlomo::testing
