// The integrated server's executable for tests: tests/fixtures/fake_parlomo_server.py
// installed as "parlomo-server" in a scratch directory, with the scenario it follows and the
// events it records beside it (see the fixture for both). PARLOMO_INTEGRATED_SERVER_RUNTIME
// names that directory for as long as the object lives, and the health endpoint gets a free
// loopback port of its own.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/temp_dir.h"

namespace parlomo::testing {

// A loopback port held for a fake server as long as it lives: bound, never listening (a
// connection is refused as if nothing were there), with SO_REUSEPORT, which the fake sets too
// to listen on it. A port only looked up and let go could meanwhile be handed to another test
// running beside this one, whose fake would then answer this test's health checks.
class ReservedLoopbackPort {
public:
    ReservedLoopbackPort() : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int on = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("no loopback port to reserve");
        }
        socklen_t length = sizeof address;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
    }
    ReservedLoopbackPort(const ReservedLoopbackPort&) = delete;
    ReservedLoopbackPort& operator=(const ReservedLoopbackPort&) = delete;
    ~ReservedLoopbackPort() {
        if (_fd >= 0) ::close(_fd);
    }
    int port() const { return _port; }

private:
    int _fd;
    int _port = 0;
};

// Log lines kept in memory, shared with the output readers that may outlive the test body.
class LogLines {
public:
    void write(const std::string& line) {
        std::lock_guard guard(_mutex);
        _lines.push_back(line);
    }
    std::vector<std::string> lines() const {
        std::lock_guard guard(_mutex);
        return _lines;
    }
    std::string joined() const {
        std::string all;
        for (const auto& line : lines()) all += line + "\n";
        return all;
    }
    std::vector<std::string> starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        }
        return out;
    }
    bool wait_for(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (starting(prefix).empty()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
};

class FakeParlomoServer {
public:
    explicit FakeParlomoServer(const Json& scenario = Json::object()) {
        std::filesystem::create_directories(bin);
        const std::string source = read_file(std::string(PARLOMO_TEST_SOURCE_DIR) + "/fixtures/fake_parlomo_server.py");
        write_file(executable, source);
        ::chmod(executable.c_str(), 0755);
        set_scenario(scenario);
        const char* before = ::getenv("PARLOMO_INTEGRATED_SERVER_RUNTIME");
        if (before) _previous_runtime = before;
        ::setenv("PARLOMO_INTEGRATED_SERVER_RUNTIME", bin.c_str(), 1);
    }
    ~FakeParlomoServer() {
        if (_previous_runtime) {
            ::setenv("PARLOMO_INTEGRATED_SERVER_RUNTIME", _previous_runtime->c_str(), 1);
        } else {
            ::unsetenv("PARLOMO_INTEGRATED_SERVER_RUNTIME");
        }
        // Whatever a test left running of the fake's process groups goes with it.
        for (const auto& start : events("start")) ::kill(-start["pgid"].get<int>(), SIGKILL);
    }
    FakeParlomoServer(const FakeParlomoServer&) = delete;
    FakeParlomoServer& operator=(const FakeParlomoServer&) = delete;

    void set_scenario(const Json& scenario) const { write_file(bin / "scenario.json", scenario.dump()); }

    // The recorded events of one type ("" for all), oldest first.
    std::vector<Json> events(const std::string& type = "") const {
        std::vector<Json> out;
        std::ifstream in(bin / "events.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            Json event = Json::parse(line, nullptr, false);
            if (event.is_discarded()) continue;  // a line still being written
            if (type.empty() || event["type"] == type) out.push_back(event);
        }
        return out;
    }

    std::optional<Json> wait_event(const std::string& type, size_t count = 1,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto found = events(type);
            if (count > 0 && found.size() >= count) return found[count - 1];
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    TempDir dir;
    const std::filesystem::path bin = dir / "bin";
    const std::filesystem::path executable = bin / "parlomo-server";
    const std::filesystem::path data = dir / "data";
    const ReservedLoopbackPort reserved;
    const int port = reserved.port();

private:
    std::optional<std::string> _previous_runtime;
};

// True while any process of group `pgid` exists (zombies not counted).
inline bool process_group_alive(int pgid) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        int ppid = 0;
        int group = 0;
        rest >> state >> ppid >> group;
        if (group != pgid) continue;
        if (state != "Z") return true;
        // A zombie leader whose other threads are still ending cannot be reaped yet.
        size_t threads = 0;
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator(entry.path() / "task", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            ++threads;
        }
        if (threads > 1) return true;
    }
    return false;
}

inline bool wait_group_gone(int pgid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (process_group_alive(pgid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace parlomo::testing
