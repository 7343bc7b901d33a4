// Opening the byte stream of a WebSocket connection: TLS with certificate and host-name
// verification for wss://, and plain TCP for ws:// only towards hosts whose every resolved
// address is loopback or private.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/stream.h"

namespace parlomo::net {

// One entry of a name resolution, as the system resolver returns it.
struct ResolvedAddress {
    int family = AF_UNSPEC;
    int socktype = SOCK_STREAM;
    int protocol = 0;
    sockaddr_storage address{};
    socklen_t length = 0;

    // The numeric host text, "%" and the zone included for a scoped IPv6 address.
    std::string numeric_host() const;
    // An entry for a numeric IP literal (a zone after "%" is resolved as the system would).
    static ResolvedAddress numeric(const std::string& ip, int port);
};

// Resolves an ASCII host name (IDNA form) or IP literal with the address family unspecified
// and the stream socket type. Failures are NetworkError.
using Resolver = std::function<std::vector<ResolvedAddress>(const std::string& host, int port)>;
std::vector<ResolvedAddress> system_resolve(const std::string& host, int port);

struct TransportOptions {
    Resolver resolver;  // empty: system_resolve
    // Bounds every send and receive on the returned stream (and the opening handshake as a
    // whole); tests shorten it.
    std::chrono::milliseconds stream_timeout = Stream::DEFAULT_TIMEOUT;
};

// Opens the stream for a parsed server address; `timeout` (seconds) bounds each connection
// attempt and, for wss, the TLS handshake. The plain path raises ConnectionError with a French
// message when the host does not resolve, resolves to a public address, or cannot be reached
// at any of its addresses (the resolver's or the last attempt's error nested as the cause).
// The TLS path passes the resolver's, the system's and the TLS layer's errors on unchanged.
// A host that the IDNA conversion refuses raises ValueError before any look-up.
std::unique_ptr<Stream> _open_websocket_transport(std::string_view scheme, std::string_view host, int port,
                                                  double timeout, const TransportOptions& options = {});

}  // namespace parlomo::net
