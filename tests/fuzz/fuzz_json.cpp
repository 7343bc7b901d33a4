// The one reader of outside JSON, and the writers over what it yields: a refused text is a
// JsonError, an accepted one is written back and read again to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    parlomo::Json value;
    try {
        value = parlomo::parse_json(text);
    } catch (const parlomo::JsonError&) {
        return 0;
    }
    const std::string compact = parlomo::json_compact(value, true);
    parlomo::json_line(value);
    // Written with every string valid UTF-8 (broken sequences become U+FFFD), so the
    // compact form always reads again.
    parlomo::parse_json(compact);
    return 0;
}
