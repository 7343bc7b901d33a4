/*
 * Checks that split_shell_words breaks text into words by whitespace and quoting alone. Quotes and
 * backslashes are removed, and $, ~, globs, backquotes, comments and operators stay literal.
 * Unclosed quotes and a final backslash raise ValueError.
 */
#include <gtest/gtest.h>

#include "core/errors.h"
#include "service/shell_words.h"

namespace parlomo::service {
namespace {

struct SplitRow {
    const char* text;
    std::vector<std::string> words;
};

TEST(ShellWords, splits_as_a_shell_reads_without_expanding_anything) {
    // Inside double quotes a backslash only escapes ", $ and itself, so "a\b" keeps it. A
    // backslash before a newline joins the two lines into one word.
    const SplitRow rows[] = {
        {"", {}},
        {"   \t\n ", {}},
        {"pw-cat --record -", {"pw-cat", "--record", "-"}},
        {"  a\t b\nc  ", {"a", "b", "c"}},
        {"gen '/tmp/my dir/loud.wav' x", {"gen", "/tmp/my dir/loud.wav", "x"}},
        {"a\"b c\"d", {"ab cd"}},
        {"'' \"\" x", {"", "", "x"}},
        {"it\\'s a\\ b", {"it's", "a b"}},
        {"'a\\b' \"a\\b\" \"q\\\"q\" \"d\\$x\" \"bs\\\\\"", {"a\\b", "a\\b", "q\"q", "d$x", "bs\\"}},
        {"$HOME ~ *.wav `id` $(id) #comment", {"$HOME", "~", "*.wav", "`id`", "$(id)", "#comment"}},
        {"a;b|c&&d >out", {"a;b|c&&d", ">out"}},
        {"line\\\ncontinued", {"linecontinued"}},
        {"\"x'y\" 'x\"y'", {"x'y", "x\"y"}},
        {"sorell-type --lang=fr \u00e9t\u00e9", {"sorell-type", "--lang=fr", "\u00e9t\u00e9"}},
    };
    for (const auto& row : rows) EXPECT_EQ(split_shell_words(row.text), row.words) << row.text;
}

TEST(ShellWords, refuses_unclosed_quotes_and_a_final_backslash) {
    // "a\" is refused because the escaped quote leaves the double quote open.
    for (const char* text : {"'open", "a \"open", "\"a\\\"", "trailing\\", "x 'y' \"z"}) {
        EXPECT_THROW(split_shell_words(text), ValueError) << text;
    }
}

}  // namespace
}  // namespace parlomo::service
