// Which WebSocket server addresses the system accepts. A server address is typed by the user
// (a remote transcription server) or fixed at build time (the cloud service); both go through
// the same parser, and every plain ws:// connection goes only where the private-address rule
// allows, so that a server key and the user's audio never cross a public network in clear.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace parlomo::net {

// A server address split for a connection.
struct ParsedServerUrl {
    std::string scheme;  // "ws" or "wss"
    std::string host;    // lower-cased, percent-decoded; IPv6 without brackets, zone kept as typed
    int port = 0;        // 1..65535: the explicit port, else 443 (wss) or 80 (ws)
    std::string path;    // request target: percent-encoded path ("/v1/realtime" when none) and query

    bool operator==(const ParsedServerUrl&) const = default;
};

// Splits a ws:// or wss:// address (no value counts as empty text). Raises ValueError with one
// of the French messages that tell the user the address is missing, unreadable or not ws/wss.
ParsedServerUrl _parse_server_websocket_url(std::optional<std::string_view> url);

// True when the numeric address (optionally followed by "%" and a zone, as the resolver prints
// scoped addresses) is loopback, private, carrier-grade NAT or link-local. Never raises: text
// that is no IP address counts as public.
bool _is_loopback_or_private_address(std::string_view value);

// A numeric IP literal: IPv4 dotted decimal without leading zeros, or IPv6 in any RFC 4291
// form. No zone; the bytes are in network order.
struct IpAddress {
    int family = 0;  // AF_INET or AF_INET6
    std::array<unsigned char, 16> bytes{};
};
std::optional<IpAddress> parse_ip_address(std::string_view text);

}  // namespace parlomo::net
