#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/errors.h"
#include "core/process.h"

namespace proc = parlomo::process;
using namespace std::chrono_literals;

TEST(Process, runs_argument_list_without_a_shell) {
    proc::Options o;
    o.argv = {"printf", "%s|", "a b", "$HOME", "`x`"};
    o.out = proc::Stdio::Pipe;
    auto r = proc::run(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "a b|$HOME|`x`|");
}

TEST(Process, feeds_input_and_collects_both_streams) {
    proc::Options o;
    o.argv = {"sh", "-c", "cat; echo err >&2; exit 3"};
    o.in = o.out = o.err = proc::Stdio::Pipe;
    std::string big(300000, 'x');
    auto r = proc::run(o, big);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out.size(), big.size());
    EXPECT_EQ(r.err, "err\n");
}

TEST(Process, chosen_environment_and_directory) {
    proc::Options o;
    o.argv = {"sh", "-c", "echo \"$ONLY:$HOME\"; pwd"};
    o.env = std::vector<std::string>{"ONLY=yes", "PATH=/usr/bin:/bin"};
    o.cwd = "/";
    o.out = proc::Stdio::Pipe;
    auto r = proc::run(o);
    EXPECT_EQ(r.out, "yes:\n/\n");
}

TEST(Process, missing_program_is_not_found) {
    proc::Options o;
    o.argv = {"parlomo-no-such-program"};
    try {
        proc::Child::spawn(o);
        FAIL();
    } catch (const parlomo::IOError& e) {
        EXPECT_TRUE(e.not_found());
    }
    o.argv = {"/nonexistent/prog"};
    EXPECT_THROW(proc::Child::spawn(o), parlomo::IOError);
}

TEST(Process, closes_inherited_descriptors) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Far above the numbers the child's own shell and ls open (ls lists its handle on
    // /proc/self/fd too), and not close-on-exec on purpose.
    int inherited = fcntl(fds[0], F_DUPFD, 200);
    ASSERT_GE(inherited, 200);
    proc::Options o;
    o.argv = {"sh", "-c", "ls /proc/self/fd"};
    o.out = proc::Stdio::Pipe;
    auto r = proc::run(o);
    EXPECT_EQ(r.out.find("\n" + std::to_string(inherited) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n2\n"), std::string::npos) << r.out;
    close(inherited);
    close(fds[0]);
    close(fds[1]);
}

TEST(Process, timeout_kills_whole_group) {
    auto marker = std::filesystem::temp_directory_path() / ("parlomo-proc-" + std::to_string(getpid()));
    proc::Options o;
    // The grandchild would write the marker after 1 s if the group were not killed.
    o.argv = {"sh", "-c", "(sleep 1; touch '" + marker.string() + "') & sleep 30"};
    o.new_session = true;
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(proc::run(o, {}, 200ms), parlomo::TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    usleep(1500000);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Process, destroyed_child_is_killed_and_reaped) {
    pid_t pid;
    {
        proc::Options o;
        o.argv = {"sleep", "30"};
        auto child = proc::Child::spawn(o);
        pid = child.pid();
    }
    // Reaped: the pid no longer names a zombie of ours.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(Process, which_skips_empty_path_entries) {
    auto dir = std::filesystem::temp_directory_path() / ("parlomo-which-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto prog = dir / "tool";
    std::ofstream(prog) << "#!/bin/sh\n";
    std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    EXPECT_FALSE(proc::which("tool", ":/nonexistent"));
    EXPECT_EQ(proc::which("tool", "/nonexistent:" + dir.string()), prog.string());
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
}

TEST(Process, detached_program_outlives_and_is_not_our_child) {
    auto marker = std::filesystem::temp_directory_path() / ("parlomo-detached-" + std::to_string(getpid()));
    proc::spawn_detached({"sh", "-c", "sleep 0.2; echo $$ > '" + marker.string() + "'"});
    for (int i = 0; i < 50 && !std::filesystem::exists(marker); ++i) usleep(100000);
    ASSERT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no children left to reap
    std::filesystem::remove(marker);
}
