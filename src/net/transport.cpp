/*
 * Opens the stream for a WebSocket connection. The host is first converted to ASCII, then open_tls
 * or open_plain resolves it through the injected resolver or system_resolve and connects with a
 * deadline per attempt. The plain path refuses the host if any of its addresses is neither
 * loopback nor private, tries IPv4 before IPv6, and wraps the last failure in a French
 * ConnectionError. The TLS path keeps the first address that connects, sets up certificate and
 * host-name or IP verification, and drives the non-blocking handshake with poll. Both hand the
 * descriptor, and the session if any, to a Stream with the configured time-out.
 */
#include "net/transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include "core/errors.h"
#include "net/address.h"
#include "net/idna.h"

namespace parlomo::net {
namespace {

using Clock = Stream::Clock;

// A reader thread left to end on its own may still be closing its TLS session while the process
// exits; OpenSSL's exit-time clean-up would free the library's locks under it. The process is
// ending anyway, so the library is initialised without that clean-up, before anything else in
// this program can initialise it.
[[maybe_unused]] const int tls_library_ready = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);

// Closes a descriptor on every path that does not hand it on.
class Socket {
public:
    explicit Socket(int fd) : _fd(fd) {}
    ~Socket() {
        if (_fd >= 0) ::close(_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return _fd; }
    // Hands the descriptor on; the destructor then closes nothing.
    int release() {
        int fd = _fd;
        _fd = -1;
        return fd;
    }

private:
    int _fd;
};

Clock::duration seconds(double value) {
    // Zero, negative and NaN values all give zero, so the deadline is already past and the first
    // wait raises TimeoutError.
    if (!(value > 0)) return Clock::duration::zero();
    // Capped at 365 days so the conversion to the clock's integer ticks cannot overflow; for
    // example, 1e30 becomes 31 536 000 seconds.
    if (value > 86400.0 * 365) value = 86400.0 * 365;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

Socket open_socket(const ResolvedAddress& entry) {
    // Created non-blocking, so connect returns EINPROGRESS instead of blocking. Close-on-exec
    // keeps the socket out of child processes.
    int fd = ::socket(entry.family, entry.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, entry.protocol);
    if (fd < 0) throw_errno("socket");
    return Socket(fd);
}

// Connects within `timeout`; IOError (TimeoutError when the time runs out) otherwise.
void connect_within(const Socket& socket, const ResolvedAddress& entry, double timeout) {
    auto deadline = Clock::now() + seconds(timeout);
    int rc;
    do {
        rc = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&entry.address), entry.length);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return;
    if (errno != EINPROGRESS) throw_errno("connect");
    // Becoming writable only means the attempt has ended; SO_ERROR tells whether it succeeded, and
    // a value such as ECONNREFUSED is raised as a connect error.
    wait_until_ready(socket.get(), POLLOUT, deadline, "Délai de connexion dépassé.");
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) throw_errno("getsockopt");
    if (error != 0) throw_errno("connect", error);
}

std::vector<ResolvedAddress> resolve(const TransportOptions& options, const std::string& host, int port) {
    return options.resolver ? options.resolver(host, port) : system_resolve(host, port);
}

std::string refused_unresolved(std::string_view host) {
    return "Connexion ws:// refusée : " + std::string(host) +
           " n’a pas pu être résolu en adresse locale. Vérifiez le nom d’hôte ou utilisez wss://.";
}

std::unique_ptr<Stream> open_plain(std::string_view host, const std::string& ascii_host, int port, double timeout,
                                   const TransportOptions& options) {
    std::vector<ResolvedAddress> resolved;
    try {
        resolved = resolve(options, ascii_host, port);
    } catch (const IOError&) {
        // A resolution failure keeps the resolver's error as the nested cause.
        std::throw_with_nested(ConnectionError(refused_unresolved(host)));
    }
    std::vector<ResolvedAddress> candidates;
    for (const auto& entry : resolved) {
        // Only IPv4 and IPv6 entries count. If none remain after filtering, the host is treated as
        // unresolved.
        if (entry.family == AF_INET || entry.family == AF_INET6) candidates.push_back(entry);
    }
    if (candidates.empty()) throw ConnectionError(refused_unresolved(host));
    // One public address refuses the whole host: which address a connection would end up on
    // is not ours to choose once the name is given.
    for (const auto& entry : candidates) {
        std::string address = entry.numeric_host();
        // The check reads the numeric text, which includes the zone for a scoped IPv6 address.
        if (!_is_loopback_or_private_address(address)) {
            throw ConnectionError("Connexion ws:// refusée vers " + std::string(host) + " : " + address +
                                  " est une adresse publique, la clé et l’audio circuleraient en clair. "
                                  "Utilisez wss://.");
        }
    }
    // stable_sort keeps the resolver's order within each family while placing every IPv4 address
    // first. For example, [v6a, v4a, v6b, v4b] becomes [v4a, v4b, v6a, v6b].
    std::stable_sort(candidates.begin(), candidates.end(), [](const ResolvedAddress& a, const ResolvedAddress& b) {
        return (a.family == AF_INET ? 0 : 1) < (b.family == AF_INET ? 0 : 1);
    });
    std::exception_ptr last;
    for (const auto& entry : candidates) {
        Socket socket = open_socket(entry);
        try {
            connect_within(socket, entry, timeout);
        } catch (const IOError&) {
            // Only the latest failure is kept; earlier ones are dropped.
            last = std::current_exception();
            continue;
        }
        // release() hands the descriptor to the Stream; on the failure paths the Socket closes it
        // instead.
        auto stream = std::make_unique<Stream>(socket.release());
        stream->set_timeout(options.stream_timeout);
        return stream;
    }
    std::string message = "Connexion au serveur Parlomo impossible (" + std::string(host) + ":" +
                          std::to_string(port) + ").";
    try {
        // candidates is non-empty and every pass through the loop either returns or records its
        // failure, so `last` holds an exception here. Rethrowing and catching it lets
        // throw_with_nested attach it as the cause.
        std::rethrow_exception(last);
    } catch (...) {
        std::throw_with_nested(ConnectionError(message));
    }
}

// Frees a TLS object on every path that does not hand it on.
struct SslFree {
    // Lets one deleter type serve both unique_ptrs.
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

[[noreturn]] void tls_failure(SSL* ssl, const char* what) {
    throw TlsError(std::string("TLS: ") + what + ": " + tls_error_text(ssl, 0));
}

std::unique_ptr<Stream> open_tls(const std::string& ascii_host, int port, double timeout,
                                 const TransportOptions& options) {
    auto resolved = resolve(options, ascii_host, port);
    // Unlike the plain path, the resolver's own errors pass through unwrapped.
    if (resolved.empty()) throw NetworkError("getaddrinfo returned no address for " + ascii_host);
    std::optional<Socket> connected;
    std::exception_ptr last;
    // Addresses are tried in the resolver's order, without the plain path's IPv4-first sort; if
    // all fail, the last error is rethrown as is.
    for (const auto& entry : resolved) {
        try {
            Socket socket = open_socket(entry);
            connect_within(socket, entry, timeout);
            connected.emplace(socket.release());
            break;
        } catch (const IOError&) {
            last = std::current_exception();
        }
    }
    if (!connected) std::rethrow_exception(last);

    // Clears errors left by earlier calls on this thread, so a failure below reports its own
    // cause.
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, SslFree> context(SSL_CTX_new(TLS_client_method()));
    if (!context) tls_failure(nullptr, "context");
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    // With SSL_OP_IGNORE_UNEXPECTED_EOF, a peer that drops the connection without close_notify
    // ends the stream as a clean close, which read_some returns as 0.
    SSL_CTX_set_options(context.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes let write_all advance by whatever each SSL_write sent. A moving write buffer
    // relaxes OpenSSL's rule that a retried write must pass the same buffer address.
    SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A failed verification aborts the handshake; trusted certificates come from the system's
    // default locations.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(context.get()) != 1) tls_failure(nullptr, "trusted certificates");

    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
    if (!ssl) tls_failure(nullptr, "session");
    // An IP-address host is verified as an address and gets no server name indication.
    std::string address = ascii_host.substr(0, ascii_host.find('%'));
    if (auto ip = parse_ip_address(address)) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
        // The address is given as raw bytes: 4 for IPv4, 16 for IPv6.
        if (X509_VERIFY_PARAM_set1_ip(param, ip->bytes.data(), ip->family == AF_INET ? 4 : 16) != 1) {
            tls_failure(nullptr, "address check");
        }
    } else {
        // Wildcards match only whole labels, so "*.example.com" can match while "w*.example.com"
        // cannot.
        SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // The same ASCII name is sent for server name indication and used for the certificate name
        // check.
        if (SSL_set_tlsext_host_name(ssl.get(), ascii_host.c_str()) != 1 ||
            SSL_set1_host(ssl.get(), ascii_host.c_str()) != 1) {
            tls_failure(nullptr, "host name");
        }
    }
    // From here the session reads and writes through the MSG_NOSIGNAL BIO, while the descriptor
    // still belongs to `connected`.
    attach_socket(ssl.get(), connected->get());

    // One deadline covers the whole handshake, counted from after the connection succeeded.
    auto deadline = Clock::now() + seconds(timeout);
    for (;;) {
        ERR_clear_error();
        int rc = SSL_connect(ssl.get());
        if (rc == 1) break;
        int error = SSL_get_error(ssl.get(), rc);
        // errno is saved before any further call can change it.
        int saved_errno = errno;
        if (error == SSL_ERROR_WANT_READ) {
            wait_until_ready(connected->get(), POLLIN, deadline, "Délai de négociation TLS dépassé.");
        } else if (error == SSL_ERROR_WANT_WRITE) {
            wait_until_ready(connected->get(), POLLOUT, deadline, "Délai de négociation TLS dépassé.");
        } else if (error == SSL_ERROR_SYSCALL && saved_errno != 0) {
            throw_errno("TLS handshake", saved_errno);
        } else if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
            throw TlsError("TLS: handshake: the server closed the connection");
        } else {
            tls_failure(ssl.get(), "handshake");
        }
    }
    // Ownership moves to the Stream only after the handshake succeeds; any throw above frees the
    // session, context and descriptor. The context is freed on return as well, while the session
    // keeps its own reference to it.
    auto stream = std::make_unique<Stream>(connected->release(), ssl.release());
    stream->set_timeout(options.stream_timeout);
    return stream;
}

}  // namespace

std::string ResolvedAddress::numeric_host() const {
    char text[NI_MAXHOST];
    // An address that getnameinfo cannot format gives empty text.
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
        return {};
    }
    return text;
}

ResolvedAddress ResolvedAddress::numeric(const std::string& ip, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST prevents any name look-up; a name instead of an address raises ValueError.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(ip.c_str(), service.c_str(), &hints, &list);
    if (rc != 0 || list == nullptr) throw ValueError("not a numeric address: " + ip);
    ResolvedAddress entry;
    entry.family = list->ai_family;
    entry.socktype = list->ai_socktype;
    entry.protocol = list->ai_protocol;
    // Only the first result is kept.
    std::memcpy(&entry.address, list->ai_addr, list->ai_addrlen);
    entry.length = list->ai_addrlen;
    ::freeaddrinfo(list);
    return entry;
}

std::vector<ResolvedAddress> system_resolve(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // For EAI_SYSTEM the real cause is in errno, which becomes the error code. Other failures
        // carry code 0 and gai_strerror's text.
        int code = rc == EAI_SYSTEM ? errno : 0;
        throw NetworkError(host + ": " + (rc == EAI_SYSTEM ? std::strerror(code) : ::gai_strerror(rc)), code);
    }
    std::vector<ResolvedAddress> entries;
    for (addrinfo* item = list; item != nullptr; item = item->ai_next) {
        ResolvedAddress entry;
        entry.family = item->ai_family;
        entry.socktype = item->ai_socktype;
        entry.protocol = item->ai_protocol;
        // The copy is capped at the size of sockaddr_storage.
        std::memcpy(&entry.address, item->ai_addr, std::min<size_t>(item->ai_addrlen, sizeof entry.address));
        entry.length = item->ai_addrlen;
        entries.push_back(entry);
    }
    ::freeaddrinfo(list);
    return entries;
}

std::unique_ptr<Stream> _open_websocket_transport(std::string_view scheme, std::string_view host, int port,
                                                  double timeout, const TransportOptions& options) {
    // Converting before either path means a refused name raises ValueError with no look-up. The
    // plain path still gets the original text for its messages.
    std::string ascii_host = idna_ascii_host(host);
    if (scheme == "wss") return open_tls(ascii_host, port, timeout, options);
    return open_plain(host, ascii_host, port, timeout, options);
}

}  // namespace parlomo::net
