// UTF-8 text helpers. Every length the settings and the protocols talk about is counted in
// code points, and every trim follows Unicode's idea of white space, not just ASCII.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace parlomo::unicode {

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms, <= U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Throws DecodeError with a message naming the first bad byte offset.
void require_utf8(std::string_view text, std::string_view what = "text");

// Decodes valid UTF-8; invalid sequences become U+FFFD.
std::u32string to_utf32(std::string_view text);
std::string to_utf8(std::u32string_view text);
std::string to_utf8(char32_t code_point);

bool is_space(char32_t code_point);  // Unicode White_Space (plus the ASCII separators 0x1C-0x1F)

// Removes Unicode white space at both ends.
std::string trim(std::string_view text);
std::string trim_left(std::string_view text);
std::string trim_right(std::string_view text);

size_t length(std::string_view text);  // code points
// The first `count` code points of `text`.
std::string cut(std::string_view text, size_t count);

// Full Unicode case folding (ICU), as used for case-insensitive comparisons.
std::string casefold(std::string_view text);
std::string to_lower(std::string_view text);

// Replaces control characters (C0, DEL, C1, and the line/paragraph separators) with a blank,
// so text from a peer can be quoted in a log line or message without forging new lines.
std::string without_controls(std::string_view text);

}  // namespace parlomo::unicode
