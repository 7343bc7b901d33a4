#include "update/update_json.h"

#include <limits>

#include "core/errors.h"
#include "core/unicode.h"

namespace parlomo {

Json parse_update_json(std::string_view text, std::string_view what) {
    unicode::require_utf8(text, what);
    if (text.substr(0, 3) == "\xEF\xBB\xBF") throw ValueError("invalid JSON in " + std::string(what) + ": byte-order mark");
    // The reader keeps its own stack, so depth costs no recursion; the limit keeps a hostile
    // text from building an unbounded tree.
    Json::parser_callback_t limit = [&what](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= MAX_UPDATE_JSON_DEPTH) {
            throw ValueError("invalid JSON in " + std::string(what) + ": nested too deeply");
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), limit);
    } catch (const Json::exception& error) {
        throw ValueError("invalid JSON in " + std::string(what) + ": " + unicode::without_controls(error.what()));
    }
}

bool is_json_integer(const Json& value) { return value.is_number_integer(); }

std::optional<int64_t> json_integer(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto unsigned_value = value.get<uint64_t>();
        if (unsigned_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return std::numeric_limits<int64_t>::max();
        }
        return static_cast<int64_t>(unsigned_value);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

}  // namespace parlomo
