// A user profile in a scratch directory (HOME and XDG_* of its own) in which a test runs the
// real "parlomo" executable as a user would: its client commands, and the service it starts.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "support/socket_client.h"
#include "support/temp_dir.h"

namespace parlomo::testing {

// Polls `condition` every 10 ms for at most `limit`; whether it came to hold.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Everything left to read on `fd`, up to its end.
inline std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
    return text;
}

// Ends the program's service that answers on `socket`, when one outlives the test that made it
// (the window starts its own, detached, and a test that fails before asking it to quit leaves
// it running with its profile gone). Only the program under test is ended, never a stand-in of
// the test's own, nor a child of the test's, which the test reaps itself.
inline void end_left_service(const std::filesystem::path& socket_path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool found = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0;
    ::close(fd);
    if (!found || peer.pid == ::getpid()) return;
    const std::filesystem::path process = "/proc/" + std::to_string(peer.pid);
    std::error_code ec;
    if (std::filesystem::read_symlink(process / "exe", ec) != std::filesystem::canonical(PARLOMO_EXECUTABLE, ec)) return;
    std::ifstream stat(process / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t name_end = line.rfind(") ");
    if (name_end == std::string::npos) return;
    // After the name: the state, then the parent's process id.
    std::istringstream fields(line.substr(name_end + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == ::getpid()) return;
    ::kill(peer.pid, SIGTERM);
    if (!eventually([&] { return ::kill(peer.pid, 0) != 0; }, std::chrono::seconds(5))) ::kill(peer.pid, SIGKILL);
}

struct ExecutableProfile {
    explicit ExecutableProfile(const std::string& prefix,
                               const std::filesystem::path& parent = std::filesystem::temp_directory_path())
        : dir(prefix, parent) {}
    ~ExecutableProfile() { end_left_service(socket); }

    TempDir dir;
    std::filesystem::path run = dir / "run";
    std::filesystem::path socket = run / "parlomo.sock";
    std::filesystem::path settings = dir / "config/parlomo/settings.json";
    std::filesystem::path log = dir / "state/parlomo/parlomo.log";
    // What the executable sees of its environment: the profile's directories; each test
    // adds PATH and whatever else it needs.
    std::vector<std::string> env{"HOME=" + dir.path().string(),
                                 "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                 "XDG_DATA_HOME=" + (dir / "data").string(),
                                 "XDG_STATE_HOME=" + (dir / "state").string(),
                                 "XDG_RUNTIME_DIR=" + run.string(),
                                 "LANG=C.UTF-8"};

    // "parlomo <arguments>" in this profile, its output and error piped.
    process::Options options(const std::vector<std::string>& arguments) const {
        process::Options options;
        options.argv = {PARLOMO_EXECUTABLE};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.env = env;
        options.in = process::Stdio::Null;
        options.out = options.err = process::Stdio::Pipe;
        return options;
    }

    process::Result parlomo(const std::vector<std::string>& arguments,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return process::run(options(arguments), {}, limit);
    }

    // A client command that must succeed; its answer.
    Json command(const std::string& name) const {
        auto result = parlomo({name});
        EXPECT_EQ(result.status, 0) << result.err;
        return Json::parse(result.out);
    }

    // Starts "parlomo daemon" and waits until its socket answers with the engine ready.
    process::Child start_daemon() const {
        process::Child child = process::Child::spawn(options({"daemon"}));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            auto reply = raw_exchange(socket, "status\n");
            if (reply && reply->find("\"model_progress\": 100") != std::string::npos) return child;
            if (child.poll()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the service did not come up";
        return child;
    }

    // Asks the socket for "status" until `accept` holds for the answer; the last answer.
    Json wait_status(const std::function<bool(const Json&)>& accept,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        Json status;
        eventually([&] {
            auto reply = raw_exchange(socket, "status\n");
            if (!reply || reply->empty()) return false;
            status = Json::parse(*reply);
            return accept(status);
        }, limit);
        return status;
    }

    void write_settings(const std::string& text) const {
        std::filesystem::create_directories(settings.parent_path());
        write_file(settings, text);
    }

    std::string log_text() const { return std::filesystem::exists(log) ? read_file(log) : ""; }
    // How many times the log holds `message` after a blank (as after the time stamp).
    size_t log_count(const std::string& message) const {
        std::string text = log_text();
        size_t n = 0;
        for (size_t at = text.find(" " + message); at != std::string::npos; at = text.find(" " + message, at + 1)) ++n;
        return n;
    }
    bool socket_exists() const { return std::filesystem::exists(std::filesystem::symlink_status(socket)); }
};

}  // namespace parlomo::testing
