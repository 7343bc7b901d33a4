#include "core/json.h"

#include <algorithm>
#include <cstdio>

#include "core/unicode.h"

namespace parlomo {
namespace {

void write_code_point_escape(std::string& out, char32_t point) {
    char buf[16];
    if (point > 0xFFFF) {
        // A code point beyond the BMP becomes a surrogate pair: U+1F600 gives v = 0xF600, high
        // 0xD800 + 0x3D = 0xD83D, low 0xDC00 + 0x200 = 0xDE00. Two six-character escapes plus NUL
        // fit in 16 bytes.
        char32_t v = point - 0x10000;
        std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (v >> 10)),
                      static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    } else {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(point));
    }
    out += buf;
}

void write_string(std::string& out, std::string_view raw, bool ascii_only) {
    // Strings from outside may hold broken UTF-8; write U+FFFD rather than invalid JSON.
    std::string fixed;
    // `fixed` lives outside the if because `raw` points into it for the rest of the function.
    if (!unicode::is_valid_utf8(raw)) {
        fixed = unicode::to_utf8(unicode::to_utf32(raw));
        raw = fixed;
    }
    out += '"';
    for (size_t i = 0; i < raw.size(); ++i) {
        const char ch = raw[i];
        auto c = static_cast<unsigned char>(ch);
        if (ascii_only && c >= 0x80) {
            // The whole sequence of valid UTF-8 that this lead byte starts.
            const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            for (char32_t point : unicode::to_utf32(raw.substr(i, length))) write_code_point_escape(out, point);
            i += length - 1;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// 1024 levels, four times what parse_json lets through, so only trees built in code can reach this
// limit.
constexpr int MAX_WRITE_DEPTH = 4 * MAX_JSON_DEPTH;

void write(std::string& out, const Json& value, const char* item_sep, const char* key_sep, bool ascii_only,
           int depth = 0) {
    // depth starts at 0, so a tree throws once it reaches its 1026th nested level.
    if (depth > MAX_WRITE_DEPTH) {
        throw ValueError("JSON nested deeper than " + std::to_string(MAX_WRITE_DEPTH) + " levels");
    }
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += item_sep;
                first = false;
                write_string(out, it.key(), ascii_only);
                out += key_sep;
                write(out, it.value(), item_sep, key_sep, ascii_only, depth + 1);
            }
            out += '}';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += item_sep;
                first = false;
                write(out, item, item_sep, key_sep, ascii_only, depth + 1);
            }
            out += ']';
            break;
        }
        case Json::value_t::string:
            write_string(out, value.get_ref<const std::string&>(), ascii_only);
            break;
        default:
            // Numbers, booleans and null use the library's own text.
            out += value.dump();
    }
}

// The library's message without its "[json.exception.parse_error.101] " tag.
std::string reader_message(const Json::exception& error) {
    std::string message = error.what();
    if (const size_t end = message.find("] "); message.starts_with("[json.") && end != std::string::npos) {
        message.erase(0, end + 2);
    }
    return message;
}

// Checks what the library would take differently from the text: it stops reading at a NUL
// byte as if the text ended there, and it keeps as many levels as it is given. A text that
// passes has at most MAX_JSON_DEPTH levels in every valid prefix, which is all the library
// builds before it meets an error.
void check_bytes_and_depth(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // This check runs before the string test, so a NUL inside a string literal is refused as
        // well.
        if (c == '\0') throw JsonError("NUL byte at offset " + std::to_string(i));
        // Brackets inside strings do not count toward depth. The character after a backslash is
        // skipped, so \" does not end the string.
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) {
                throw JsonDepthError("nesting deeper than " + std::to_string(max_depth) + " levels at offset " +
                                     std::to_string(i));
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

}  // namespace

Json parse_json(std::string_view text, int max_depth) {
    // A negative max_depth becomes 0, so any array or object raises JsonDepthError. A max_depth
    // above MAX_JSON_DEPTH is lowered to it.
    check_bytes_and_depth(text, std::clamp(max_depth, 0, MAX_JSON_DEPTH));
    try {
        // The parse uses iterators over the whole view rather than a C string, so reading does not
        // stop early; NUL was already refused above.
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& error) {
        // Syntax errors, and numbers beyond the floating-point range (out_of_range).
        throw JsonError(reader_message(error));
    }
}

std::string json_line(const Json& value, bool ascii_only) {
    std::string out;
    // The spaced form, for example {"ok": true, "n": [1, 2]}.
    write(out, value, ", ", ": ", ascii_only);
    return out;
}

std::string json_compact(const Json& value, bool ascii_only) {
    std::string out;
    // The compact form gives {"ok":true,"n":[1,2]}.
    write(out, value, ",", ":", ascii_only);
    return out;
}

std::string json_quote(std::string_view text) {
    std::string out;
    // Non-ASCII characters always stay as themselves in a quoted literal.
    write_string(out, text, false);
    return out;
}

}  // namespace parlomo
