#include "core/json.h"

#include <cstdio>

#include "core/unicode.h"

namespace parlomo {
namespace {

void write_string(std::string& out, std::string_view raw) {
    // Strings from outside may hold broken UTF-8; write U+FFFD rather than invalid JSON.
    std::string fixed;
    if (!unicode::is_valid_utf8(raw)) {
        fixed = unicode::to_utf8(unicode::to_utf32(raw));
        raw = fixed;
    }
    out += '"';
    for (char ch : raw) {
        auto c = static_cast<unsigned char>(ch);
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

void write(std::string& out, const Json& value, const char* item_sep, const char* key_sep) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += item_sep;
                first = false;
                write_string(out, it.key());
                out += key_sep;
                write(out, it.value(), item_sep, key_sep);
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
                write(out, item, item_sep, key_sep);
            }
            out += ']';
            break;
        }
        case Json::value_t::string:
            write_string(out, value.get_ref<const std::string&>());
            break;
        default:
            out += value.dump();
    }
}

}  // namespace

std::string json_line(const Json& value) {
    std::string out;
    write(out, value, ", ", ": ");
    return out;
}

std::string json_compact(const Json& value) {
    std::string out;
    write(out, value, ",", ":");
    return out;
}

std::string json_quote(std::string_view text) {
    std::string out;
    write_string(out, text);
    return out;
}

}  // namespace parlomo
