// Reading the JSON that reaches the update subsystem from outside (the headers and claims of
// signed tokens), and the JSON integer rule of its claims.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.h"

namespace parlomo {

// Nesting deeper than this is refused: claims are at most two levels deep.
inline constexpr int MAX_UPDATE_JSON_DEPTH = 32;

// Strict UTF-8 (DecodeError otherwise) holding one JSON text, without a byte-order mark,
// nested at most MAX_UPDATE_JSON_DEPTH deep; anything else raises ValueError. `what` names
// the text in the message.
Json parse_update_json(std::string_view text, std::string_view what);

// A JSON number written without fraction or exponent (true, 1.0 and 1e3 are not integers).
bool is_json_integer(const Json& value);

// The value of a JSON integer, or none for anything else. An integer beyond the signed 64-bit
// range reads as the nearest end of that range, which lies beyond every bound that an update
// claim has, so it fails like any value out of range and is never wrapped.
std::optional<int64_t> json_integer(const Json& value);

}  // namespace parlomo
