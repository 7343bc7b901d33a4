// The address rules on a server address from the settings: a parsed address or the rules'
// own error; IP classification of its host.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/errors.h"
#include "net/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    parlomo::net::parse_ip_address(text);
    parlomo::net::_is_loopback_or_private_address(text);
    try {
        const auto parsed = parlomo::net::_parse_server_websocket_url(text);
        parlomo::net::_is_loopback_or_private_address(parsed.host);
    } catch (const parlomo::Error&) {
    }
    return 0;
}
