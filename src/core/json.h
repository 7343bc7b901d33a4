// The one JSON reader and writer of the system.
//
// Reading: every JSON text that comes from outside this process (a peer's messages, files of
// the profile or of the installation, another process's answers, tokens, manifests) goes
// through parse_json, never through Json::parse: it reads the whole byte range, refuses a
// NUL byte, nesting deeper than MAX_JSON_DEPTH and numbers beyond the floating-point range
// with one JsonError, so a hostile text can neither crash the process nor drive a
// recursion over the tree it yields.
//
// Writing: Answers on the control socket and log measurements use
// the spaced one-line form ({"ok": true, "status": "ready"}); wire messages use the compact
// form. Both write non-ASCII characters as themselves and escape only what JSON requires;
// the compact form can instead write them as \u escapes for peers that want ASCII only.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace parlomo {

using Json = nlohmann::ordered_json;

// Levels of arrays and objects that JSON from outside may nest; real documents use a handful.
inline constexpr int MAX_JSON_DEPTH = 256;

// JSON text that parse_json refuses; the message says why and where (without the library's
// own tag).
class JsonError : public ValueError {
public:
    using ValueError::ValueError;
    const char* type_name() const noexcept override { return "JsonError"; }
};

// Valid JSON nested deeper than MAX_JSON_DEPTH.
class JsonDepthError : public JsonError {
public:
    using JsonError::JsonError;
    const char* type_name() const noexcept override { return "JsonDepthError"; }
};

// Parses exactly `text`, all of it: one JSON value with nothing but white space around it.
// A reader that knows its documents are shallow passes a smaller `max_depth` (at most
// MAX_JSON_DEPTH): nesting beyond it raises JsonDepthError.
Json parse_json(std::string_view text, int max_depth = MAX_JSON_DEPTH);

// The writers recurse once per level; a tree deeper than a few times MAX_JSON_DEPTH (which
// nothing read through parse_json can be) raises ValueError instead of exhausting the stack.

// One line, separators ", " and ": ", keys in insertion order. With `ascii_only`, every
// non-ASCII character is a \u escape, as in the compact form.
std::string json_line(const Json& value, bool ascii_only = false);
// One line, separators "," and ":". With `ascii_only`, every non-ASCII character is a \u
// escape (a surrogate pair beyond U+FFFF).
std::string json_compact(const Json& value, bool ascii_only = false);
// A JSON string literal (quotes included) with the escapes above.
std::string json_quote(std::string_view text);

}  // namespace parlomo
