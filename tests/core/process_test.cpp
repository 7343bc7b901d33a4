#include <fcntl.h>
#include <pthread.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/interrupt.h"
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

TEST(Process, a_program_that_cannot_start_raises_the_errno_of_its_failure) {
    auto dir = std::filesystem::temp_directory_path() / ("parlomo-start-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
    struct Row {
        const char* what;
        std::vector<std::string> argv;
        std::string cwd;
        int error;
    };
    const Row rows[] = {
        {"a name found nowhere on PATH", {"parlomo-no-such-program"}, "", ENOENT},
        {"a missing path", {"/nonexistent/prog"}, "", ENOENT},
        {"a file that may not be executed", {(dir / "not-executable").string()}, "", EACCES},
        {"a working directory that does not exist", {"true"}, "/nonexistent/dir", ENOENT},
    };
    for (const auto& row : rows) {
        proc::Options o;
        o.argv = row.argv;
        o.cwd = row.cwd;
        try {
            proc::Child::spawn(o);
            ADD_FAILURE() << row.what;
        } catch (const parlomo::IOError& e) {
            EXPECT_EQ(e.code(), row.error) << row.what << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(row.argv[0], 0), 0u) << e.what();
        }
    }
    std::filesystem::remove_all(dir);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child left behind
}

// The fields of /proc/<pid>/status and the session of /proc/<pid>/stat, as the program
// "cat" itself saw them.
struct SeenByChild {
    unsigned long long blocked = 0, ignored = 0;
    pid_t pid = 0, session = 0;
};

SeenByChild started_with(bool new_session) {
    proc::Options o;
    o.argv = {"cat", "/proc/self/status", "/proc/self/stat"};
    o.new_session = new_session;
    o.out = proc::Stdio::Pipe;
    auto r = proc::run(o);
    SeenByChild seen;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("SigBlk:", 0) == 0) seen.blocked = std::stoull(line.substr(7), nullptr, 16);
        if (line.rfind("SigIgn:", 0) == 0) seen.ignored = std::stoull(line.substr(7), nullptr, 16);
        if (line.rfind("Pid:", 0) == 0) seen.pid = std::stoi(line.substr(4));
        if (auto paren = line.rfind(") "); paren != std::string::npos && line.find(" (") != std::string::npos) {
            std::istringstream fields(line.substr(paren + 2));
            std::string state, ppid, group;
            fields >> state >> ppid >> group >> seen.session;
        }
    }
    return seen;
}

TEST(Process, programs_start_with_default_signals_nothing_blocked_and_a_session_when_asked) {
    // What a service process has: SIGPIPE and SIGXFSZ ignored, a SIGINT handler; and here also
    // an ignored SIGHUP (as under nohup) and a blocked signal.
    struct sigaction ignore {}, handle {}, saved[4];
    ignore.sa_handler = SIG_IGN;
    handle.sa_handler = [](int) {};
    const int signals[] = {SIGPIPE, SIGXFSZ, SIGHUP, SIGINT};
    for (int i = 0; i < 4; ++i) sigaction(signals[i], i < 3 ? &ignore : &handle, &saved[i]);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

    auto bit = [](int sig) { return 1ULL << (sig - 1); };
    for (bool new_session : {false, true}) {
        SCOPED_TRACE(new_session ? "new session" : "same session");
        SeenByChild seen = started_with(new_session);
        EXPECT_EQ(seen.blocked, 0u);
        EXPECT_EQ(seen.ignored & (bit(SIGPIPE) | bit(SIGXFSZ) | bit(SIGINT)), 0u);
        // Only a program that leaves our session leaves SIGHUP's disposition behind too.
        EXPECT_EQ((seen.ignored & bit(SIGHUP)) != 0, !new_session);
        EXPECT_EQ(seen.session, new_session ? seen.pid : getsid(0));
    }

    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    for (int i = 0; i < 4; ++i) sigaction(signals[i], &saved[i], nullptr);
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

TEST(Process, output_past_its_bound_stops_the_whole_group_at_once) {
    proc::Options o;
    o.argv = {"sh", "-c", "printf 12345678; exit 3"};
    o.out = proc::Stdio::Pipe;
    auto within = proc::run(o, {}, std::nullopt, 8);
    EXPECT_EQ(within.out, "12345678");
    EXPECT_EQ(within.status, 3);
    // A helper of the program floods; the program itself would wait for ever.
    o.argv = {"sh", "-c", "yes flood & sleep 30"};
    o.new_session = true;
    auto start = std::chrono::steady_clock::now();
    try {
        proc::run(o, {}, 20s, 65536);
        ADD_FAILURE() << "no error";
    } catch (const parlomo::IOError& error) {
        EXPECT_EQ(error.code(), EFBIG);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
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

TEST(Process, exit_is_seen_without_reaping_so_the_group_stays_ours) {
    proc::Options o;
    o.argv = {"true"};
    o.new_session = true;
    auto child = proc::Child::spawn(o);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!child.exited() && std::chrono::steady_clock::now() < until) usleep(1000);
    ASSERT_TRUE(child.exited());
    EXPECT_EQ(child.exit_status_unreaped(), 0);
    EXPECT_FALSE(child.returncode());
    // Still a zombie of ours: its group id cannot have been handed to anyone else.
    EXPECT_EQ(::kill(-child.pid(), 0), 0);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(child.exited());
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
    // It notes its pid, its standard streams and its session once its starter has returned.
    proc::spawn_detached({"sh", "-c",
                          "sleep 0.2; streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); "
                          "read -r stat < /proc/$$/stat; echo $$ $streams $stat > '" + marker.string() + ".part'; "
                          "mv '" + marker.string() + ".part' '" + marker.string() + "'"});
    for (int i = 0; i < 50 && !std::filesystem::exists(marker); ++i) usleep(100000);
    ASSERT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no children left to reap
    std::ifstream in(marker);
    std::string pid, in0, out1, err2, stat_pid, comm, state, ppid, group, session;
    in >> pid >> in0 >> out1 >> err2 >> stat_pid >> comm >> state >> ppid >> group >> session;
    EXPECT_EQ(in0, "/dev/null");
    EXPECT_EQ(out1, "/dev/null");
    EXPECT_EQ(err2, "/dev/null");
    EXPECT_EQ(session, pid) << "it leads a session of its own";
    EXPECT_NE(std::stoi(ppid), getpid());
    std::filesystem::remove(marker);
}

// Ctrl+C reaches a run that asks for it (`interruptible`) on the thread that takes interrupts:
// the program, with its whole group, is killed and reaped at once and Interrupted raised,
// whether it was writing to a pipe of ours or not; one that came before the run starts
// nothing. A run that did not ask, or one on another thread, goes on to its end.
TEST(Process, an_interruptible_run_ends_at_ctrl_c_with_its_whole_group) {
    parlomo::install_interrupt_handler();
    const auto dir = std::filesystem::temp_directory_path() / ("parlomo-interrupt-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (const proc::Stdio out : {proc::Stdio::Pipe, proc::Stdio::Null}) {
        SCOPED_TRACE(out == proc::Stdio::Pipe ? "output piped" : "no pipe");
        const auto marker = dir / "grandchild";
        proc::Options o;
        // The grandchild would write the marker after 1 s if the group were not killed.
        o.argv = {"sh", "-c", "(sleep 1; touch '" + marker.string() + "') & echo started; sleep 30"};
        o.new_session = true;
        o.out = out;
        o.interruptible = true;
        // SIGINT as the terminal sends it: to the process, taken by whichever thread.
        std::thread terminal([] {
            std::this_thread::sleep_for(300ms);
            ::kill(::getpid(), SIGINT);
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(proc::run(o, {}, 10s), parlomo::Interrupted);
        const auto took = std::chrono::steady_clock::now() - start;
        terminal.join();
        parlomo::clear_interrupt();
        EXPECT_LT(took, 1300ms) << "held until the time limit";
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child is left";
        usleep(1500000);
        EXPECT_FALSE(std::filesystem::exists(marker)) << "the group lives on";
    }

    ::kill(::getpid(), SIGINT);
    ASSERT_TRUE(parlomo::interrupt_requested());
    proc::Options o;
    o.argv = {"touch", (dir / "started").string()};
    o.interruptible = true;
    EXPECT_THROW(proc::run(o, {}, 10s), parlomo::Interrupted);
    EXPECT_FALSE(std::filesystem::exists(dir / "started")) << "an interrupted road started a program";
    // Not asked for, or off the thread that takes interrupts: the interrupt changes nothing.
    o.argv = {"sh", "-c", "sleep 0.2; echo done"};
    o.out = proc::Stdio::Pipe;
    o.interruptible = false;
    EXPECT_EQ(proc::run(o, {}, 10s).out, "done\n");
    o.interruptible = true;
    std::string elsewhere;
    std::thread([&] { elsewhere = proc::run(o, {}, 10s).out; }).join();
    EXPECT_EQ(elsewhere, "done\n");
    parlomo::clear_interrupt();
    std::filesystem::remove_all(dir);
}
