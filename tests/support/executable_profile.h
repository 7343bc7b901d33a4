// A user profile in a scratch directory (HOME and XDG_* of its own) in which a test runs the
// real "parlomo" executable as a user would: its client commands, and the service it starts.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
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

struct ExecutableProfile {
    explicit ExecutableProfile(const std::string& prefix,
                               const std::filesystem::path& parent = std::filesystem::temp_directory_path())
        : dir(prefix, parent) {}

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
