// The one JSON writer of the system. Answers on the control socket and log measurements use
// the spaced one-line form ({"ok": true, "status": "ready"}); wire messages use the compact
// form. Both write non-ASCII characters as themselves and escape only what JSON requires;
// the compact form can instead write them as \u escapes for peers that want ASCII only.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace parlomo {

using Json = nlohmann::ordered_json;

// One line, separators ", " and ": ", keys in insertion order.
std::string json_line(const Json& value);
// One line, separators "," and ":". With `ascii_only`, every non-ASCII character is a \u
// escape (a surrogate pair beyond U+FFFF).
std::string json_compact(const Json& value, bool ascii_only = false);
// A JSON string literal (quotes included) with the escapes above.
std::string json_quote(std::string_view text);

}  // namespace parlomo
