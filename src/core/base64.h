// Base64 of RFC 4648, standard alphabet with "=" padding and no line breaks, as the WebSocket
// handshake key and the realtime audio messages carry it.
#pragma once

#include <string>
#include <string_view>

namespace parlomo {

std::string base64_encode(std::string_view bytes);

}  // namespace parlomo
