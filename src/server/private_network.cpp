/*
 * Decides which IPv4 address other machines are told to use for the integrated server, and builds
 * its URLs. An address is accepted only inside a fixed table of private, shared and link-local
 * networks. integrated_server_advertised_host tries, in order, the PARLOMO_SERVER_HOST variable,
 * the source address of the system's route and the host name's resolved addresses. Each source is
 * reached through a HostProbes member, and system calls fill any member the caller left empty.
 */
#include "server/private_network.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "core/unicode.h"
#include "net/address.h"

namespace parlomo {
namespace {

const char* const NOT_PRIVATE_HOST =
    "Le serveur intégré ws:// exige une IPv4 privée locale (RFC1918, 100.64/10 ou lien-local).";
const char* const NO_PRIVATE_ADDRESS = "Aucune adresse IPv4 privée n'est disponible pour partager le serveur.";
const char* const BAD_PORT = "Le port du serveur doit être compris entre 1 et 65535.";

Ipv4Network network_from_cidr(const std::string& cidr) {
    const size_t slash = cidr.find('/');
    auto ip = net::parse_ip_address(std::string_view(cidr).substr(0, slash));
    if (!ip || ip->family != AF_INET) throw ValueError("bad network " + cidr);
    Ipv4Network network;
    network.cidr = cidr;
    network.prefix = std::stoi(cidr.substr(slash + 1));
    network.network = (std::uint32_t{ip->bytes[0]} << 24) | (std::uint32_t{ip->bytes[1]} << 16) |
                      (std::uint32_t{ip->bytes[2]} << 8) | std::uint32_t{ip->bytes[3]};
    return network;
}

// The text before an address's "%zone" suffix.
std::string_view without_zone(std::string_view value) { return value.substr(0, value.find('%')); }

class Socket {
public:
    explicit Socket(int fd) : _fd(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (_fd >= 0) ::close(_fd);
    }
    int get() const { return _fd; }

private:
    int _fd;
};

std::optional<std::string> system_route_probe() {
    Socket probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) throw_errno("socket");
    // Connecting a datagram socket sends nothing: the system only picks the route and the
    // source address it would use towards a documentation address (TEST-NET-1).
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
    // No route towards the target gives no address rather than an error; only a socket that cannot
    // be created raises.
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

std::string system_host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the buffer keeps its last byte zero, so a truncated name is still
    // terminated.
    if (::gethostname(name, sizeof name - 1) != 0) throw_errno("gethostname");
    return name;
}

std::vector<std::string> system_resolve_ipv4(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<std::string> out;
    // A failed lookup yields an empty list; the result is freed only when getaddrinfo produced
    // one.
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return out;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) out.emplace_back(text);
    }
    ::freeaddrinfo(found);
    return out;
}

}  // namespace

bool Ipv4Network::contains(std::uint32_t address) const {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == (network & mask);
}

const std::array<Ipv4Network, 5>& INTEGRATED_PLAINTEXT_IPV4_NETWORKS() {
    // Built on the first call; the language runs the initialisation of a function-local static
    // once, even when several threads call at the same moment.
    static const std::array<Ipv4Network, 5> networks = {
        network_from_cidr("10.0.0.0/8"),     network_from_cidr("172.16.0.0/12"),
        network_from_cidr("192.168.0.0/16"), network_from_cidr("100.64.0.0/10"),
        network_from_cidr("169.254.0.0/16"),
    };
    return networks;
}

bool is_integrated_private_ipv4(std::string_view value) {
    if (!unicode::is_valid_utf8(value)) return false;
    const std::string text = unicode::trim(without_zone(value));
    auto ip = net::parse_ip_address(text);
    if (!ip || ip->family != AF_INET) return false;
    const std::uint32_t address = (std::uint32_t{ip->bytes[0]} << 24) | (std::uint32_t{ip->bytes[1]} << 16) |
                                  (std::uint32_t{ip->bytes[2]} << 8) | std::uint32_t{ip->bytes[3]};
    for (const auto& network : INTEGRATED_PLAINTEXT_IPV4_NETWORKS()) {
        if (network.contains(address)) return true;
    }
    return false;
}

bool is_wildcard_server_host(std::string_view host) {
    // An empty host counts as a wildcard, so an unset or blank variable leads to detection.
    return host.empty() || host == "::" || host == "*" || host == "+" || host == "0.0.0.0";
}

HostProbes system_host_probes() {
    HostProbes probes;
    probes.env = process_environment();
    probes.route_probe = system_route_probe;
    probes.host_name = system_host_name;
    probes.resolve_ipv4 = system_resolve_ipv4;
    return probes;
}

std::string integrated_server_advertised_host(const HostProbes& given) {
    // Starts from the system probes and replaces only the members the caller set, so one probe can
    // be swapped on its own.
    HostProbes probes = system_host_probes();
    if (given.env) probes.env = given.env;
    if (given.route_probe) probes.route_probe = given.route_probe;
    if (given.host_name) probes.host_name = given.host_name;
    if (given.resolve_ipv4) probes.resolve_ipv4 = given.resolve_ipv4;

    const std::string configured = unicode::trim(probes.env("PARLOMO_SERVER_HOST").value_or(""));
    // A configured host other than a wildcard must itself be a private IPv4; there is no fallback
    // to detection when it is not.
    if (!is_wildcard_server_host(configured)) {
        if (!is_integrated_private_ipv4(configured)) throw RuntimeError(NOT_PRIVATE_HOST);
        // A zone suffix means nothing to another machine and would break the address.
        return unicode::trim(without_zone(configured));
    }

    // A route probe that raises, like a host name that cannot be read, ends the search with its
    // own error instead of falling through.
    if (auto routed = probes.route_probe()) {
        const std::string local = unicode::trim(*routed);
        if (!local.empty() && is_integrated_private_ipv4(local)) return local;
    }

    std::string name = unicode::trim(probes.host_name());
    if (name.empty()) name = "localhost";
    // The first private address among those resolved wins; a list with none leads to the error
    // below.
    for (const auto& address : probes.resolve_ipv4(name)) {
        const std::string candidate(without_zone(address));
        if (is_integrated_private_ipv4(candidate)) return candidate;
    }
    throw RuntimeError(NO_PRIVATE_ADDRESS);
}

std::string integrated_server_advertised_host() { return integrated_server_advertised_host(HostProbes{}); }

void require_server_port(int port) {
    if (port < 1 || port > 65535) throw ValueError(BAD_PORT);
}

std::string integrated_server_endpoint(int port, const HostProbes& probes) {
    // The port is checked before any probe runs, so a bad port raises ValueError without touching
    // the network.
    require_server_port(port);
    std::string host = integrated_server_advertised_host(probes);
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return "ws://" + host + ":" + std::to_string(port) + "/v1/realtime";
}

std::string integrated_server_endpoint(int port) { return integrated_server_endpoint(port, HostProbes{}); }

std::string integrated_server_request_host(std::string_view bind_host) {
    const std::string host(without_zone(bind_host));
    // A wildcard bind is reached locally through 127.0.0.1. An IPv6 literal loses its zone and is
    // bracketed, so "fe80::1%eth0" becomes "[fe80::1]".
    if (is_wildcard_server_host(host)) return "127.0.0.1";
    if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
    return host;
}

}  // namespace parlomo
