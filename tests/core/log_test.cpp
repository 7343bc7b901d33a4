#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/log.h"
#include "core/paths.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace fs = std::filesystem;
using namespace parlomo;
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

TEST(Log, failures_reach_the_caller) {
    TempDir dir;
    write_file(dir / "state", "a file where the directory should be");
    EXPECT_THROW(log_to(dir / "state/parlomo.log", "x"), IOError);

    fs::create_directory(dir / "parlomo.log");  // cannot be opened for appending
    EXPECT_THROW(log_to(dir / "parlomo.log", "x"), IOError);
}

TEST(Log, read_only_state_directory_is_reported_and_nothing_written) {
    TempDir dir;
    fs::path state = dir / "state";
    fs::create_directory(state);
    if (::getuid() == 0) {
        ASSERT_EQ(::chown(dir.path().c_str(), parlomo::testing::NOBODY, parlomo::testing::NOBODY), 0);
    }
    fs::permissions(state, fs::perms(0555));
    int code = parlomo::testing::as_unprivileged_user([&] {
        try {
            log_to(state / "parlomo.log", "x");
        } catch (const IOError&) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(fs::is_empty(state));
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
