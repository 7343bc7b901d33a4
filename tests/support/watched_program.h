// A program that a test starts and leaves running beside it, such as the real `parlomo gui`
// under Xvfb. Its standard error is collected as it comes, so the program never blocks on a
// full pipe. When the test fails while the program is there, the object's end prints what the
// program wrote on standard error and the end of its log: a window that never showed, or any
// other failure, says why.
//
//   WatchedProgram gui(profile.options({"gui"}), profile.log);
//   ASSERT_EQ(windows.size(), 1u);   // on failure: gui's standard error and log follow
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "core/process.h"

namespace parlomo::testing {

class WatchedProgram {
public:
    WatchedProgram() = default;

    // Starts `options` with its standard error taken here; `log` is the log file whose end a
    // failure shows.
    WatchedProgram(process::Options options, std::filesystem::path log)
        : _log(std::move(log)), _failures_before(failures_so_far()), _exceptions_before(std::uncaught_exceptions()) {
        _name = options.argv.empty() ? std::string("?") : std::filesystem::path(options.argv[0]).filename().string();
        for (size_t i = 1; i < options.argv.size(); ++i) _name += " " + options.argv[i];
        options.err = process::Stdio::Pipe;
        options.err_to_out = false;
        _child = process::Child::spawn(options);
        // The reader owns a descriptor of its own: the Child's copy goes at once.
        const int fd = ::dup(_child.stderr_fd());
        _child.close_stderr();
        _said = std::make_shared<Said>();
        if (fd >= 0) _reader = std::thread(collect, _said, fd);
        else _said->ended = true;
    }

    WatchedProgram(WatchedProgram&& other) noexcept { take(std::move(other)); }
    WatchedProgram& operator=(WatchedProgram&& other) noexcept {
        if (this != &other) {
            finish();
            take(std::move(other));
        }
        return *this;
    }
    WatchedProgram(const WatchedProgram&) = delete;
    WatchedProgram& operator=(const WatchedProgram&) = delete;
    ~WatchedProgram() { finish(); }

    bool exited() const { return _child.exited(); }
    std::optional<int> wait_for(std::chrono::milliseconds timeout) { return _child.wait_for(timeout); }
    void send_signal(int sig) { _child.send_signal(sig); }
    void kill_and_reap() noexcept { _child.kill_and_reap(); }

    // What the program wrote on standard error: once it has ended, all of it (waiting up to
    // `limit` for the pipe's end), otherwise what has come so far.
    std::string said(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        if (!_said) return "";
        std::unique_lock lock(_said->mutex);
        if (_child.exited()) _said->changed.wait_for(lock, limit, [this] { return _said->ended; });
        return _said->text;
    }

    // The program's standard error and the end of its log, as a failure shows them.
    std::string report() const {
        std::ostringstream out;
        const std::optional<int> status = _child.exit_status_unreaped();
        out << "--- " << _name << " (pid " << _child.pid() << ", "
            << (status ? "ended with status " + std::to_string(*status) : std::string("still running"))
            << ") wrote on standard error:\n";
        const std::string err = said(std::chrono::seconds(1));
        out << (err.empty() ? "(nothing)\n" : err) << (err.empty() || err.back() == '\n' ? "" : "\n");
        out << "--- the end of its log " << _log.string() << ":\n" << log_tail(_log, LOG_LINES) << "---\n";
        return out.str();
    }

private:
    static constexpr size_t LOG_LINES = 40;

    struct Said {
        std::mutex mutex;
        std::condition_variable changed;
        std::string text;
        bool ended = false;
        std::atomic<bool> stop{false};
    };

    static void collect(std::shared_ptr<Said> said, int fd) {
        char buffer[4096];
        while (!said->stop) {
            pollfd ready{fd, POLLIN, 0};
            const int n = ::poll(&ready, 1, 50);
            if (n == 0 || (n < 0 && errno == EINTR)) continue;
            if (n < 0) break;
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            std::lock_guard lock(said->mutex);
            said->text.append(buffer, static_cast<size_t>(got));
        }
        ::close(fd);
        std::lock_guard lock(said->mutex);
        said->ended = true;
        said->changed.notify_all();
    }

    // The failed parts of the running test so far.
    static int failures_so_far() {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        if (!test) return 0;
        int failed = 0;
        for (int i = 0; i < test->result()->total_part_count(); ++i) failed += test->result()->GetTestPartResult(i).failed();
        return failed;
    }

    static std::string log_tail(const std::filesystem::path& log, size_t lines) {
        std::ifstream in(log, std::ios::binary);
        if (!in) return "(no log)\n";
        std::deque<std::string> last;
        for (std::string line; std::getline(in, line);) {
            last.push_back(line);
            if (last.size() > lines) last.pop_front();
        }
        std::string text;
        for (const auto& line : last) text += line + "\n";
        return text.empty() ? "(empty)\n" : text;
    }

    void take(WatchedProgram&& other) noexcept {
        _name = std::move(other._name);
        _log = std::move(other._log);
        _failures_before = other._failures_before;
        _exceptions_before = other._exceptions_before;
        _child = std::move(other._child);
        _said = std::move(other._said);
        _reader = std::move(other._reader);
    }

    // A failure (or an exception on its way through the test) since the program started
    // prints the report; the program is then ended and the reader stopped.
    void finish() noexcept {
        if (!_said) return;
        try {
            if (failures_so_far() > _failures_before || std::uncaught_exceptions() > _exceptions_before) {
                std::fputs(report().c_str(), stdout);
                std::fflush(stdout);
            }
        } catch (...) {
            // A report that cannot be made must not end the test run.
        }
        _child.kill_and_reap();
        _said->stop = true;
        if (_reader.joinable()) _reader.join();
        _said.reset();
    }

    std::string _name;
    std::filesystem::path _log;
    int _failures_before = 0;
    int _exceptions_before = 0;
    process::Child _child;
    std::shared_ptr<Said> _said;
    std::thread _reader;
};

}  // namespace parlomo::testing
