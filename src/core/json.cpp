#include "core/json.h"

#include <cstdio>

#include "core/unicode.h"

namespace parlomo {
namespace {

void write_code_point_escape(std::string& out, char32_t point) {
    char buf[16];
    if (point > 0xFFFF) {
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

void write(std::string& out, const Json& value, const char* item_sep, const char* key_sep, bool ascii_only) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += item_sep;
                first = false;
                write_string(out, it.key(), ascii_only);
                out += key_sep;
                write(out, it.value(), item_sep, key_sep, ascii_only);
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
                write(out, item, item_sep, key_sep, ascii_only);
            }
            out += ']';
            break;
        }
        case Json::value_t::string:
            write_string(out, value.get_ref<const std::string&>(), ascii_only);
            break;
        default:
            out += value.dump();
    }
}

}  // namespace

std::string json_line(const Json& value) {
    std::string out;
    write(out, value, ", ", ": ", false);
    return out;
}

std::string json_compact(const Json& value, bool ascii_only) {
    std::string out;
    write(out, value, ",", ":", ascii_only);
    return out;
}

std::string json_quote(std::string_view text) {
    std::string out;
    write_string(out, text, false);
    return out;
}

}  // namespace parlomo
