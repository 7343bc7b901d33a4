// The log's bounded rate for lines from outside: what passes in one period, and how the lines
// left out are reported.
#include "core/throttled_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace parlomo {
namespace {

using namespace std::chrono_literals;

struct Written {
    std::vector<std::string> lines;
    ThrottledLog::Sink sink() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

TEST(ThrottledLog, passes_lines_and_bytes_up_to_the_period_limits_and_counts_the_rest) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> expected;
    } cases[] = {
        {"within both limits", {"a", "b", "c"}, {"a", "b", "c"}},
        {"more lines than the period allows", {"a", "b", "c", "d", "e"}, {"a", "b", "c", "child: 2 lines left out of the log"}},
        {"more bytes than the period allows: a shorter line still fits",
         {std::string(6, 'x'), std::string(5, 'y'), "z"},
         {std::string(6, 'x'), "z", "child: 1 line left out of the log"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Written written;
        ThrottledLog log(written.sink(), "child", ThrottledLog::Limits{3, 8, 1h});
        for (const auto& line : c.lines) log.log(line);
        EXPECT_EQ(log.report_due().has_value(), c.lines.size() != written.lines.size());
        log.flush();
        log.flush();  // once only
        EXPECT_EQ(written.lines, c.expected);
    }
}

TEST(ThrottledLog, a_new_period_reports_what_the_last_one_left_out_and_takes_lines_again) {
    Written written;
    ThrottledLog log(written.sink(), "bridge output", ThrottledLog::Limits{2, 1000, 100ms});
    for (const char* line : {"1", "2", "3", "4"}) log.log(line);
    const auto due = log.report_due();
    ASSERT_TRUE(due);
    // A reader whose child fell silent reports at the end of the period, not later.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    wait_readable_reporting(fds[0], log);
    EXPECT_GE(ThrottledLog::Clock::now(), *due);
    EXPECT_EQ(written.lines, (std::vector<std::string>{"1", "2", "bridge output: 2 lines left out of the log"}));
    EXPECT_FALSE(log.report_due());
    log.log("5");
    EXPECT_EQ(written.lines.back(), "5");
    // Data to read ends the wait at once, a report due or not.
    log.log("6");
    log.log("7");
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    wait_readable_reporting(fds[0], log);
    EXPECT_EQ(written.lines.back(), "6");
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace parlomo
