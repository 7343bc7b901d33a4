#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/file_lock.h"
#include "core/log.h"
#include "core/paths.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace fs = std::filesystem;
using namespace parlomo;
using parlomo::testing::FileSizeLimit;
using parlomo::testing::read_file;
using parlomo::testing::TempDir;
using parlomo::testing::write_file;

namespace {

void make_file_of_size(const fs::path& path, std::uintmax_t size) {
    write_file(path, "old\n");
    fs::resize_file(path, size);
}

}  // namespace

TEST(Log, first_line_creates_the_directories_and_uses_local_time) {
    TempDir dir;
    fs::path file = dir / "state/deeper/parlomo/parlomo.log";
    log_to(file, "linux daemon started");
    // Control characters of a message never forge a line, a return or an escape sequence.
    log_to(file, "refus\n2026-12-14 12:00:00 linux daemon stopped\r\n\x1b[2J\t\xC2\x85\xE2\x80\xA8é");
    std::string text = read_file(file);
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d linux daemon started\n)"
                    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d refus 2026-12-14 12:00:00 linux daemon stopped   \[2J   é\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    // The log and its directory are private, like the rest of the profile.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(file.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(log_lock_path(file)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Log, rotates_only_from_the_limit_on_and_shifts_the_copies) {
    TempDir dir;
    fs::path file = dir / "parlomo.log";

    make_file_of_size(file, MAX_LOG_BYTES - 1);
    log_to(file, "appended");
    EXPECT_FALSE(fs::exists(dir / "parlomo.log.1"));
    EXPECT_GT(fs::file_size(file), MAX_LOG_BYTES - 1);

    // Live file over the limit, copies 1 and 2 present, no copy 3.
    write_file(dir / "parlomo.log.1", "copy one");
    write_file(dir / "parlomo.log.2", "copy two");
    auto live_size = fs::file_size(file);
    log_to(file, "fresh");
    EXPECT_EQ(fs::file_size(dir / "parlomo.log.1"), live_size);
    EXPECT_EQ(read_file(dir / "parlomo.log.2"), "copy one");
    EXPECT_EQ(read_file(dir / "parlomo.log.3"), "copy two");
    EXPECT_TRUE(std::regex_match(read_file(file), std::regex(R"([-0-9: ]{19} fresh\n)")));

    // With all copies present the oldest is dropped.
    make_file_of_size(file, MAX_LOG_BYTES);
    log_to(file, "again");
    EXPECT_EQ(read_file(dir / "parlomo.log.3"), "copy one");
    EXPECT_EQ(fs::file_size(dir / "parlomo.log.1"), MAX_LOG_BYTES);
    EXPECT_FALSE(fs::exists(dir / "parlomo.log.4"));
}

TEST(Log, single_copy_moves_up_without_inventing_a_third) {
    TempDir dir;
    fs::path file = dir / "parlomo.log";
    make_file_of_size(file, MAX_LOG_BYTES);
    write_file(dir / "parlomo.log.1", "copy one");
    log_to(file, "x");
    EXPECT_EQ(read_file(dir / "parlomo.log.2"), "copy one");
    EXPECT_FALSE(fs::exists(dir / "parlomo.log.3"));
}

// A log that cannot be written costs the line, never the work that logged it: nothing is
// raised, and standard error says so once per run of failures.
TEST(Log, a_line_that_cannot_be_written_is_dropped_and_reported_once) {
    TempDir dir;
    write_file(dir / "state", "a file where the directory should be");
    fs::create_directory(dir / "directory.log");  // cannot be opened for appending
    ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);  // would block until a reader came
    const fs::path full = dir / "full/parlomo.log";
    fs::create_directories(full.parent_path());
    make_file_of_size(full, 4096);
    struct Case {
        const char* name;
        fs::path file;
        bool full_disk;
    };
    const std::vector<Case> cases = {
        {"a file in the directory's place", dir / "state/parlomo.log", false},
        {"a directory in the file's place", dir / "directory.log", false},
        {"a full file system", full, true},
        {"a FIFO in the file's place", dir / "fifo.log", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_to(dir / "fine.log", "fine");  // a success ends any earlier run of failures
        ::testing::internal::CaptureStderr();
        {
            std::optional<FileSizeLimit> limit;
            if (c.full_disk) {
                limit.emplace(4096);
                ASSERT_TRUE(limit->active());
            }
            EXPECT_NO_THROW(log_to(c.file, "first"));
            EXPECT_NO_THROW(log_to(c.file, "second"));
        }
        const std::string reported = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(reported.rfind("Parlomo: log line dropped: ", 0), 0u) << reported;
        EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << reported;
    }
    EXPECT_EQ(fs::file_size(full), 4096u);
}

TEST(Log, read_only_state_directory_drops_the_line_and_writes_nothing) {
    TempDir dir{"parlomo-test", parlomo::testing::temp_root_others_can_reach()};
    fs::path state = dir / "state";
    fs::create_directory(state);
    if (::getuid() == 0) {
        ASSERT_EQ(::chown(dir.path().c_str(), parlomo::testing::NOBODY, parlomo::testing::NOBODY), 0);
    }
    fs::permissions(state, fs::perms(0555));
    int code = parlomo::testing::as_unprivileged_user([&] {
        ::freopen("/dev/null", "w", stderr);
        log_to(state / "parlomo.log", "x");
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(fs::is_empty(state));
}

// Every process of the profile logs into one file. With the live file at the limit and
// three full copies, many processes logging at once rotate exactly once, and every line
// lands in the new live file or, if written just before, in the copy it became.
TEST(Log, processes_logging_at_once_rotate_once_and_lose_no_line) {
    TempDir dir;
    const fs::path file = dir / "state/parlomo.log";
    fs::create_directories(file.parent_path());
    make_file_of_size(file, MAX_LOG_BYTES - 1);
    write_file(log_backup_path(file, 1), "copy one\n");
    write_file(log_backup_path(file, 2), "copy two\n");
    write_file(log_backup_path(file, 3), "copy three\n");

    constexpr int PROCESSES = 48;
    constexpr int LINES = 20;
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < PROCESSES; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(start[1]);
            char byte;
            while (::read(start[0], &byte, 1) < 0 && errno == EINTR) {
            }
            for (int i = 0; i < LINES; ++i) log_to(file, "process " + std::to_string(p) + " line " + std::to_string(i));
            _exit(0);
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);  // all of them start now
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // The start of each file is enough to tell which it was (a shift too many leaves the
    // former live file in copy 2).
    const auto start_of = [](const fs::path& path) { return read_file(path).substr(0, 16); };
    EXPECT_EQ(start_of(log_backup_path(file, 3)), "copy two\n");
    EXPECT_EQ(start_of(log_backup_path(file, 2)), "copy one\n");
    const std::string rotated = read_file(log_backup_path(file, 1));
    ASSERT_GE(rotated.size(), MAX_LOG_BYTES - 1);
    ASSERT_EQ(rotated.substr(0, 4), "old\n");
    // The line that found the file one byte short went into it; the rest follow the rotation.
    const std::string lines = rotated.substr(MAX_LOG_BYTES - 1) + read_file(file);
    std::regex line(R"([-0-9: ]{19} process (\d+) line (\d+))");
    std::set<std::string> seen;
    size_t start_at = 0;
    for (size_t end; (end = lines.find('\n', start_at)) != std::string::npos; start_at = end + 1) {
        std::string text = lines.substr(start_at, end - start_at);
        EXPECT_TRUE(std::regex_match(text, line)) << text;
        EXPECT_TRUE(seen.insert(text.substr(20)).second) << text;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(PROCESSES * LINES));
    EXPECT_FALSE(fs::exists(dir / "state/parlomo.log.4"));
}

// The lock beside the log is shared with other processes, one of which may be stopped while
// it holds it. Lines then neither wait for it long nor each in turn: they go in unrotated,
// and the first line after the lock comes free rotates.
TEST(Log, a_stuck_log_lock_costs_lines_no_wait_and_rotation_resumes_once_it_is_free) {
    TempDir dir;
    const fs::path file = dir / "parlomo.log";
    make_file_of_size(file, MAX_LOG_BYTES);
    std::optional<FileLock> held;
    held.emplace(log_lock_path(file), std::chrono::milliseconds(0));

    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) log_to(file, "held " + std::to_string(i));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    EXPECT_FALSE(fs::exists(log_backup_path(file, 1)));
    const std::string text = read_file(file);
    EXPECT_NE(text.find(" held 0\n"), std::string::npos);
    EXPECT_NE(text.find(" held 19\n"), std::string::npos);

    held.reset();
    log_to(file, "free");
    EXPECT_EQ(read_file(log_backup_path(file, 1)).substr(MAX_LOG_BYTES), text.substr(MAX_LOG_BYTES));
    EXPECT_TRUE(std::regex_match(read_file(file), std::regex(R"([-0-9: ]{19} free\n)")));
}

// Something other than a lock file in its place turns rotation off: the lines still go in,
// and the owner learns why once.
TEST(Log, a_lock_file_that_cannot_be_opened_is_reported_once_and_lines_still_go_in) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"a directory", [](const fs::path& lock) { fs::create_directory(lock); }},
        {"a dangling link", [&](const fs::path& lock) { fs::create_symlink(dir / "nowhere", lock); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / (std::string(c.name) + ".log");
        make_file_of_size(file, MAX_LOG_BYTES);
        c.make(log_lock_path(file));
        log_to(dir / "fine.log", "fine");  // a lock taken ends any earlier run of failures
        ::testing::internal::CaptureStderr();
        log_to(file, "first");
        log_to(file, "second");
        const std::string reported = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(reported.rfind("Parlomo: log rotation off: ", 0), 0u) << reported;
        EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << reported;
        const std::string tail = read_file(file).substr(MAX_LOG_BYTES);
        EXPECT_TRUE(std::regex_match(tail, std::regex(R"([-0-9: ]{19} first\n[-0-9: ]{19} second\n)"))) << tail;
        EXPECT_FALSE(fs::exists(log_backup_path(file, 1)));
    }
}

TEST(Log, concurrent_lines_stay_whole) {
    TempDir dir;
    fs::path file = dir / "parlomo.log";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) log_to(file, "thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    }
    for (auto& t : threads) t.join();
    std::string text = read_file(file);
    std::regex line(R"([-0-9: ]{19} thread \d line \d+)");
    size_t count = 0, start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++count) {
        EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line));
    }
    EXPECT_EQ(count, 800u);
}

TEST(Log, backup_names_replace_the_suffix) {
    EXPECT_EQ(log_backup_path("/s/parlomo.log", 1), "/s/parlomo.log.1");
    EXPECT_EQ(log_backup_path("/s/parlomo.log", 3), "/s/parlomo.log.3");
}
