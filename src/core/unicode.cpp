/*
 * Decodes and re-encodes UTF-8 by hand, and builds validation, conversion, trimming, counting,
 * cutting and control stripping on one private decoder. Every scanner walks the string with
 * decode, which moves its index past one well-formed sequence or reports failure. Validation stops
 * or throws at the first failure. The other walkers treat each bad byte as one U+FFFD code point
 * and step over just that byte. The trims share one pass that finds the first and last non-space
 * code points, so a malformed byte counts as text, never as space.
 */
#include "core/unicode.h"

#include "core/errors.h"

namespace parlomo::unicode {
namespace {

// Decodes one code point at `i`; returns false on malformed input.
bool decode(std::string_view s, size_t& i, char32_t& out) {
    // Casts through unsigned char so that bytes from 0x80 up compare as 128 to 255, not as
    // negative values.
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) {
        out = c;
        i += 1;
        return true;
    }
    size_t need;
    char32_t cp;
    char32_t min;
    // Lead bytes 0xC0 and 0xC1 fall to the final branch, since they could only start an overlong
    // two-byte form of an ASCII character.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3, cp = c & 0x07, min = 0x10000;
    } else {
        return false;
    }
    // Rejects a sequence whose continuation bytes would run past the end; for need 2 at i 5 the
    // last byte sits at index 7, so the string must hold at least 8 bytes.
    if (i + need >= s.size()) return false;
    for (size_t k = 1; k <= need; ++k) {
        unsigned char t = byte(i + k);
        if ((t & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (t & 0x3F);
    }
    // The per-length minimum rules out overlong forms such as E0 80 80 for U+0000, and surrogates
    // are not encodable scalar values.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out = cp;
    // The index moves only on success; on failure the caller decides how far to skip.
    i += need + 1;
    return true;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    size_t i = 0;
    char32_t cp;
    while (i < text.size()) {
        if (!decode(text, i, cp)) return false;
    }
    return true;
}

void require_utf8(std::string_view text, std::string_view what) {
    size_t i = 0;
    char32_t cp;
    while (i < text.size()) {
        size_t at = i;
        if (!decode(text, i, cp)) {
            // Reports at, the offset of the lead byte of the failing sequence, not where decode
            // stopped.
            throw DecodeError("invalid UTF-8 in " + std::string(what) + " at byte " + std::to_string(at));
        }
    }
}

std::u32string to_utf32(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        if (decode(text, i, cp)) {
            out.push_back(cp);
        } else {
            out.push_back(0xFFFD);
            // Skips only the bad lead byte, so the bytes after it are tried again as a new start;
            // C3 followed by A gives U+FFFD then A.
            ++i;
        }
    }
    return out;
}

std::string to_utf8(char32_t cp) {
    std::string out;
    // The length is chosen by range: U+00E9 takes two bytes, C3 A9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) out += to_utf8(cp);
    return out;
}

bool is_space(char32_t cp) {
    // The ASCII information separators count as white space for Python-style trimming,
    // which stored settings were produced with.
    if (cp >= 0x1C && cp <= 0x1F) return true;
    // Unicode's White_Space property, whose list has been stable since Unicode 6.3. Written
    // out so that trimming, which every command line client does, needs no Unicode library;
    // a test compares it with ICU's over every code point.
    if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
    if (cp < 0x85) return false;
    switch (cp) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

namespace {

// Byte offsets of the first and one-past-last non-space code points.
std::pair<size_t, size_t> bounds(std::string_view text) {
    // first stays at text.size() until a non-space code point is seen, which also marks text that
    // has none.
    size_t i = 0, first = text.size(), last = 0;
    while (i < text.size()) {
        size_t at = i;
        char32_t cp;
        if (!decode(text, i, cp)) {
            cp = 0xFFFD;
            i = at + 1;
        }
        if (!is_space(cp)) {
            if (first == text.size()) first = at;
            // last is the index just after the whole code point, so a trailing multi-byte
            // character is kept entire; for two spaces, ab, one space, first is 2 and last is 4.
            last = i;
        }
    }
    if (first == text.size()) return {text.size(), text.size()};
    return {first, last};
}

}  // namespace

std::string trim(std::string_view text) {
    auto [a, b] = bounds(text);
    return std::string(text.substr(a, b - a));
}

std::string trim_left(std::string_view text) {
    auto [a, b] = bounds(text);
    (void)b;
    return std::string(text.substr(a));
}

std::string trim_right(std::string_view text) {
    auto [a, b] = bounds(text);
    // Text made only of spaces gives bounds (size, size), and b alone would then keep all of it.
    if (a == text.size()) return {};
    return std::string(text.substr(0, b));
}

size_t length(std::string_view text) {
    size_t n = 0, i = 0;
    while (i < text.size()) {
        char32_t cp;
        size_t at = i;
        // A malformed byte counts as one code point, the same count to_utf32 produces.
        if (!decode(text, i, cp)) i = at + 1;
        ++n;
    }
    return n;
}

std::string cut(std::string_view text, size_t count) {
    size_t n = 0, i = 0;
    // A count of 0 gives empty text, and the cut never splits a well-formed sequence.
    while (i < text.size() && n < count) {
        char32_t cp;
        size_t at = i;
        if (!decode(text, i, cp)) i = at + 1;
        ++n;
    }
    return std::string(text.substr(0, i));
}

std::string without_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t at = i;
        char32_t cp;
        if (!decode(text, i, cp)) {
            // A malformed byte becomes the three-byte encoding of U+FFFD.
            out += "\xEF\xBF\xBD";
            i = at + 1;
            continue;
        }
        // Tab, newline and carriage return are below 0x20, so they are replaced too, as are U+0085
        // and the other C1 codes.
        bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029;
        if (control) {
            out += ' ';
        } else {
            out.append(text.substr(at, i - at));
        }
    }
    return out;
}

}  // namespace parlomo::unicode
