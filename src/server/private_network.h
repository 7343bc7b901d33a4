// Where the integrated server may be reached. Other machines speak to it over plain ws://,
// without TLS, so it is confined to private IPv4 networks: this module owns that rule, the
// address of this machine that other machines are told to use, and the server's WebSocket
// address for a port. Nothing is cached: every call reads the environment and probes again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.h"

namespace parlomo {

// One IPv4 network of the plain-text rule, from its CIDR text.
struct Ipv4Network {
    std::string cidr;
    std::uint32_t network = 0;  // host order
    int prefix = 0;

    bool contains(std::uint32_t address) const;
};

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 (RFC 1918), 100.64.0.0/10 (RFC 6598) and
// 169.254.0.0/16 (RFC 3927), in that order. Loopback is not among them.
const std::array<Ipv4Network, 5>& INTEGRATED_PLAINTEXT_IPV4_NETWORKS();

// True for a strict dotted-decimal IPv4 address (an address's "%zone" suffix cut off, blanks
// around it removed) inside one of the networks above. IPv6, the IPv4-mapped forms included,
// host names and anything unreadable give false. Never raises.
bool is_integrated_private_ipv4(std::string_view value);

// The values of PARLOMO_SERVER_HOST that name no particular address.
bool is_wildcard_server_host(std::string_view host);

// What the advertised address is found from. Each member may be replaced by a test.
struct HostProbes {
    EnvLookup env;  // empty: the process environment
    // The local address of a UDP socket connected to 192.0.2.1 port 9, or nullopt when no
    // route leads there. Failing to open the socket raises.
    std::function<std::optional<std::string>()> route_probe;
    // The machine's host name; a failure raises.
    std::function<std::string()> host_name;
    // The IPv4 stream addresses of a name through the system resolver, in its order; a name
    // that does not resolve gives none.
    std::function<std::vector<std::string>(const std::string& name)> resolve_ipv4;
};
HostProbes system_host_probes();

// The private IPv4 address of this machine to give out: PARLOMO_SERVER_HOST when it names
// one (without any "%zone" suffix), else the route's local address, else the first private
// address of the host name. RuntimeError when PARLOMO_SERVER_HOST names anything else, or
// when no private address is found.
std::string integrated_server_advertised_host(const HostProbes& probes);
std::string integrated_server_advertised_host();

// "ws://<host>:<port>/v1/realtime" for the advertised host (an IPv6 literal in brackets).
// ValueError for a port outside 1..65535 (before any probe); the host's errors unchanged.
std::string integrated_server_endpoint(int port, const HostProbes& probes);
std::string integrated_server_endpoint(int port);

// The port rule shared by the address and the supervisor's configuration.
void require_server_port(int port);

// The host part of a Host header for a server listening on `bind_host`: 127.0.0.1 for the
// wildcard values, an IPv6 literal in brackets, and never an address's "%zone" suffix.
std::string integrated_server_request_host(std::string_view bind_host);

}  // namespace parlomo
