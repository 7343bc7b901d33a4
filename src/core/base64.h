// Base64 of RFC 4648: the standard alphabet with "=" padding and no line breaks, as the
// WebSocket handshake key and the realtime audio messages carry it, and the URL-safe alphabet
// of signed tokens and their keys.
#pragma once

#include <string>
#include <string_view>

namespace parlomo {

std::string base64_encode(std::string_view bytes);

// The URL-safe alphabet ("-" and "_"), without "=" padding.
std::string base64url_encode(std::string_view bytes);

// Decodes URL-safe Base64 with or without its "=" padding: "=" is appended until the length
// is a multiple of four, then the text must be canonical Base64 in the URL-safe alphabet.
// Anything else (a character outside the alphabet, "=" before the end, a length of one more
// than a multiple of four, a last character whose unused bits are set) raises ValueError, so
// one byte string has exactly one unpadded text.
std::string base64url_decode(std::string_view text);
// Base64 decoded leniently: ASCII outside the alphabet is skipped, decoding stops at complete
// padding, and non-ASCII input or a wrong length/padding throws ValueError.
std::string decode_base64_lenient(std::string_view text);

}  // namespace parlomo
