/*
 * Parses JSON that reaches the update subsystem from outside, turning every kind of failure into a
 * ValueError that names the text, and reads claim integers so that one too large for int64_t
 * saturates instead of wrapping.
 */
#include "update/update_json.h"

#include <limits>

#include "core/errors.h"
#include "core/unicode.h"

namespace parlomo {

Json parse_update_json(std::string_view text, std::string_view what) {
    unicode::require_utf8(text, what);
    // Checked after require_utf8, because a leading byte-order mark is itself valid UTF-8 and
    // would pass that check.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") throw ValueError("invalid JSON in " + std::string(what) + ": byte-order mark");
    try {
        return parse_json(text, MAX_UPDATE_JSON_DEPTH);
    } catch (const JsonDepthError&) {
        throw ValueError("invalid JSON in " + std::string(what) + ": nested too deeply");
    } catch (const JsonError& error) {
        throw ValueError("invalid JSON in " + std::string(what) + ": " + unicode::without_controls(error.what()));
    }
}

bool is_json_integer(const Json& value) { return value.is_number_integer(); }

std::optional<int64_t> json_integer(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto unsigned_value = value.get<uint64_t>();
        // The unsigned case is tested first so that a value such as 9223372036854775808 returns
        // 9223372036854775807 instead of wrapping through get<int64_t>.
        if (unsigned_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return std::numeric_limits<int64_t>::max();
        }
        return static_cast<int64_t>(unsigned_value);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

}  // namespace parlomo
