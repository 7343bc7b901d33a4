// The child's output: lines as the log receives them, what is kept for a failure message,
// and a reader that drains whatever arrives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "server/output_capture.h"
#include "support/fake_parlomo_server.h"

namespace parlomo {
namespace {

const std::string KEY = "Qx7-secret_key~of.the-integrated-server";

// All pieces go to one OutputLines in turn, and finish() adds whatever is still held, so a last
// line without an end still shows up.
std::vector<std::string> lines_of(const std::vector<std::string>& pieces, const std::string& secret = KEY) {
    OutputLines lines(secret);
    std::vector<std::string> out;
    for (const auto& piece : pieces) {
        auto got = lines.feed(piece);
        out.insert(out.end(), got.begin(), got.end());
    }
    auto rest = lines.finish();
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

TEST(OutputLines, cuts_at_every_line_end_and_cleans_each_line) {
    using Lines = std::vector<std::string>;
    struct Row { Lines pieces; Lines lines; };
    // Among the rows: a lone "\r" also ends a line; empty lines are dropped; bytes of one
    // character split over two pieces ("caf\xc3" then "\xa9") are joined again; control characters
    // such as bell, tab and escape each become a space; the key is masked as "***" even when it is
    // split across pieces.
    for (const Row& row : std::vector<Row>{
             {{"loaded\r\n"}, {"loaded"}},
             {{"one\rtwo\n"}, {"one", "two"}},
             {{"a\n\n\r\nb"}, {"a", "b"}},
             {{"  blanks kept  \n"}, {"  blanks kept  "}},
             {{"par", "tial\nrest", " of it"}, {"partial", "rest of it"}},
             {{"bad \xff\xfe byte\n"}, {"bad \xEF\xBF\xBD\xEF\xBF\xBD byte"}},
             {{"caf\xc3", "\xa9\n"}, {"café"}},
             {{"bell\a tab\t esc\x1b[1m\n"}, {"bell  tab  esc [1m"}},
             {{"key " + KEY + " twice " + KEY + "\n"}, {"key *** twice ***"}},
             {{"key " + KEY.substr(0, 10), KEY.substr(10) + "\n"}, {"key ***"}},
         }) {
        // Printing the first piece on failure tells which row broke.
        EXPECT_EQ(lines_of(row.pieces), row.lines) << row.pieces[0];
    }
}

// KEY is 39 bytes. The first piece is max - 5 'a' plus 20 key bytes; only max - 23 'a' are logged,
// so the last 38 bytes (18 'a' and 20 key bytes, one short of a whole key) are held back in case
// they start a key. The second line then ends just before "é", rather than between its two bytes.
TEST(OutputLines, a_line_without_end_is_logged_in_pieces_that_never_show_the_key_or_split_a_character) {
    // The first piece would end inside the key, the second inside "é".
    const size_t max = MAX_OUTPUT_LINE_BYTES;
    const std::vector<std::string> pieces = {std::string(max - 5, 'a') + KEY.substr(0, 20),
                                             KEY.substr(20) + std::string(max - 22, 'b') + "é" + std::string(100, 'c') + "\n"};
    const auto lines = lines_of(pieces);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(max - 23, 'a'));
    EXPECT_EQ(lines[1], std::string(18, 'a') + "***" + std::string(max - 22, 'b'));
    EXPECT_EQ(lines[2], "é" + std::string(100, 'c'));
}

TEST(RetainedLines, keeps_the_last_eight_lines_of_at_most_a_thousand_characters) {
    RetainedLines retained;
    for (int i = 1; i <= 10; ++i) retained.append("line " + std::to_string(i));
    EXPECT_EQ(retained.last(3), (std::vector<std::string>{"line 8", "line 9", "line 10"}));
    EXPECT_EQ(retained.last(100).size(), 8u);
    EXPECT_EQ(retained.last(100).front(), "line 3");
    retained.clear();
    std::string long_line;
    for (int i = 0; i < 1500; ++i) long_line += "é";
    retained.append(long_line);
    ASSERT_EQ(retained.last(3).size(), 1u);
    // 1500 two-byte characters are cut to 1000 characters, not 1000 bytes.
    EXPECT_EQ(retained.last(3)[0].size(), 2000u);  // 1000 characters of two bytes
}

// A log without a practical bound, for what the reader does with the lines themselves.
std::shared_ptr<ThrottledLog> unthrottled(ThrottledLog::Sink sink) {
    return std::make_shared<ThrottledLog>(std::move(sink), SERVER_OUTPUT_SOURCE,
                                          ThrottledLog::Limits{1000000, size_t(1) << 40, std::chrono::hours(1)});
}

// A child that writes without pause, without any line end, is never blocked by a full pipe.
TEST(OutputReader, drains_a_stream_whatever_it_carries_and_retains_only_with_a_list) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto log = std::make_shared<testing::LogLines>();
    auto retained = std::make_shared<RetainedLines>();
    std::thread reader([fd = fds[0], log, retained] {
        capture_output(fd, "integrated server error: ", KEY, retained, unthrottled([log](const std::string& l) { log->write(l); }));
    });
    const std::string chunk(1 << 16, 'z');
    // 64 chunks of 64 KiB with no line end are far more than a pipe holds, so each write only
    // finishes if the reader thread drains at the same time; a reader that waited for a line end
    // would leave this test hanging.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(::write(fds[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    const std::string tail = "\nlast " + KEY + "\n";
    ASSERT_EQ(::write(fds[1], tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    ::close(fds[1]);
    reader.join();
    auto lines = log->lines();
    size_t bytes = 0;
    // Every line except the last is a piece of the run of 'z'. With the prefix removed, their
    // sizes must add up to exactly 64 × 65536 bytes, so nothing is lost or doubled when a line
    // without an end is cut into pieces.
    for (size_t i = 0; i + 1 < lines.size(); ++i) bytes += lines[i].size() - std::string("integrated server error: ").size();
    EXPECT_EQ(bytes, chunk.size() * 64);
    EXPECT_EQ(lines.back(), "integrated server error: last ***");
    // Retained lines carry the masked text without the log prefix.
    EXPECT_EQ(retained->last(1), std::vector<std::string>{"last ***"});

    // An absent stream returns at once; a log that fails does not stop the draining.
    capture_output(-1, "integrated server: ", KEY, nullptr, unthrottled([](const std::string&) { FAIL(); }));
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "a\nb\n", 4), 4);
    ::close(fds[1]);
    int calls = 0;
    // The sink throws on every call, yet it is still called for both "a" and "b", so a failing log
    // neither ends the reading nor loses later lines.
    capture_output(fds[0], "integrated server: ", KEY, nullptr, unthrottled([&](const std::string&) {
                       ++calls;
                       throw std::runtime_error("disk full");
                   }));
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace parlomo
