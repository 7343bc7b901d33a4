/*
 * Tests start_daemon, which is given a DaemonStart holding a systemctl command line, a time limit
 * for it and a fallback command line. Each test writes small shell scripts into a temporary
 * directory and passes their paths as those commands. The scripts leave files beside themselves
 * that show whether they ran, with which arguments, and under which process and session ids. The
 * tests then read those files, so the checks depend on what start_daemon ran and not on any value
 * it returns.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "cli/client.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace parlomo::cli;
using namespace std::chrono_literals;
using parlomo::testing::read_file;
using parlomo::testing::TempDir;
using parlomo::testing::write_file;

namespace {

// Polls every 10 ms until the file exists and has content, and returns false once the limit
// passes. The size check matters because the shell's redirect creates the file before echo writes
// to it, and reading it at that moment would parse zeros.
bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path) && fs::file_size(path) > 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Prepends a shebang and sets mode 0755 so the script can be run directly as a program.
fs::path script(const TempDir& dir, const std::string& name, const std::string& body) {
    fs::path path = dir / name;
    write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms(0755));
    return path;
}

// A fallback that records its process id and session id, then exits.
DaemonStart recording_start(const TempDir& dir, std::vector<std::string> systemctl) {
    DaemonStart how;
    how.systemctl = std::move(systemctl);
    // A short limit, so the hanging case is cut off after about half a second and not after its 30
    // second sleep.
    how.systemctl_timeout = 500ms;
    // set splits the shell's own /proc stat line into positional parameters: $1 is the process id
    // and $6 the session id. It writes "pid session" into "started" next to the script.
    how.fallback = {script(dir, "fallback", "set -- $(cat /proc/$$/stat); echo \"$1 $6\" > \"$(dirname \"$0\")/started\"")
                        .string()};
    return how;
}

}  // namespace

TEST(StartDaemon, successful_user_unit_starts_nothing_else) {
    TempDir dir;
    auto how = recording_start(dir, {script(dir, "systemctl", "echo \"$@\" > \"$(dirname \"$0\")/args\"").string(),
                                     "--user", "start", "parlomo.service"});
    start_daemon(how);
    // Read as soon as start_daemon returns, with no wait, so this relies on start_daemon having
    // waited for systemctl to finish.
    EXPECT_EQ(read_file(dir / "args"), "--user start parlomo.service\n");
    // An absent file proves nothing at once; the pause gives a wrongly launched fallback time to
    // write "started".
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(dir / "started"));
}

TEST(StartDaemon, failing_missing_or_hanging_systemctl_falls_back_to_a_detached_daemon) {
    struct Row {
        const char* name;
        std::string systemctl_body;  // empty: no such program
    };
    // Covers a nonzero exit, a path that does not exist, and a sleep; exec makes the sleep take
    // over the script's process.
    const Row rows[] = {{"fails", "exit 1"}, {"missing", ""}, {"hangs", "exec sleep 30"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        fs::path systemctl = row.systemctl_body.empty() ? dir / "no-such-systemctl"
                                                        : script(dir, "systemctl", row.systemctl_body);
        auto start = std::chrono::steady_clock::now();
        start_daemon(recording_start(dir, {systemctl.string()}));
        // Stays under 3 s only if the hanging systemctl is abandoned after systemctl_timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        ASSERT_TRUE(wait_for_file(dir / "started"));
        std::istringstream ids(read_file(dir / "started"));
        long pid = 0, session = 0;
        ids >> pid >> session;
        EXPECT_GT(pid, 0);
        // getsid(0) is the test's own session, so a different id means the fallback was started in
        // a new session.
        EXPECT_NE(session, ::getsid(0)) << "the daemon runs in a session of its own";
    }
}

TEST(StartDaemon, failure_to_launch_the_fallback_is_raised) {
    TempDir dir;
    DaemonStart how;
    // No systemctl_timeout is set here, so its default applies.
    how.systemctl = {(dir / "no-such-systemctl").string()};
    how.fallback = {(dir / "no-such-parlomo").string(), "daemon"};
    EXPECT_ANY_THROW(start_daemon(how));
}
