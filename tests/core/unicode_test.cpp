/*
 * Checks the parlomo::unicode text helpers and error_text against expected outputs; the
 * white-space test compares is_space with ICU's White_Space property over every code point.
 */
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "core/errors.h"
#include "core/unicode.h"

namespace u = parlomo::unicode;

TEST(Unicode, trim_removes_unicode_white_space_only) {
    EXPECT_EQ(u::trim("  a b \t\n"), "a b");
    EXPECT_EQ(u::trim("\u00a0\u2003x\u3000"), "x");  // no-break, em and ideographic spaces
    EXPECT_EQ(u::trim("\u200bx"), "\u200bx");         // zero-width space is not white space
    EXPECT_EQ(u::trim("   "), "");
    EXPECT_EQ(u::trim_right(" x "), " x");
    EXPECT_EQ(u::trim_left(" x "), "x ");
}

TEST(Unicode, white_space_is_unicode_white_space_and_the_ascii_separators) {
    // Walks every code point up to 0x10FFFF; ASSERT stops at the first mismatch and prints that
    // code point in hex.
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // The expected set is ICU's property plus U+001C to U+001F.
        const bool expected = u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE) || (cp >= 0x1C && cp <= 0x1F);
        ASSERT_EQ(u::is_space(cp), expected) << std::hex << static_cast<unsigned>(cp);
    }
}

TEST(Unicode, lengths_and_cuts_count_code_points) {
    // Six code points, though é takes two UTF-8 bytes and the emoji four.
    EXPECT_EQ(u::length("héllo😀"), 6u);
    EXPECT_EQ(u::cut("héllo😀!", 6), "héllo😀");
    // A count past the end gives back the whole string.
    EXPECT_EQ(u::cut("ab", 5), "ab");
    EXPECT_EQ(u::cut("", 0), "");
}

TEST(Unicode, utf8_validation_refuses_malformed_sequences) {
    EXPECT_TRUE(u::is_valid_utf8("plain é 😀"));
    for (std::string bad : {"\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "a\x80"}) {
        EXPECT_FALSE(u::is_valid_utf8(bad)) << bad;
        EXPECT_THROW(u::require_utf8(bad), parlomo::DecodeError);
    }
}

TEST(Unicode, casefold_is_full_folding) {
    EXPECT_EQ(u::casefold("Straße"), "strasse");
    EXPECT_EQ(u::casefold("ÉCOLE"), "école");
    EXPECT_EQ(u::to_lower("Double-Press"), "double-press");
}

TEST(Unicode, controls_cannot_forge_lines) {
    // Each control character and the line separator become one space, so "\r\x1b" leaves two
    // spaces.
    EXPECT_EQ(u::without_controls("a\nb\r\x1b[31mc\u2028d"), "a b  [31mc d");
}

TEST(Errors, blank_message_reports_type_name) {
    // A message of only white space falls back to the type name, and an empty std::runtime_error
    // gives "Error".
    EXPECT_EQ(parlomo::error_text(parlomo::TimeoutError("  ")), "TimeoutError");
    EXPECT_EQ(parlomo::error_text(parlomo::ValueError("bad")), "bad");
    EXPECT_EQ(parlomo::error_text(std::runtime_error("")), "Error");
}
