#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "core/errors.h"
#include "net/address.h"
#include "net/transport.h"
#include "net/websocket.h"
#include "support/fixture_process.h"
#include "support/test_ca.h"

using namespace std::chrono_literals;
using parlomo::ConnectionError;
using parlomo::IOError;
using parlomo::NetworkError;
using parlomo::TimeoutError;
using parlomo::ValueError;
using parlomo::net::_open_websocket_transport;
using parlomo::net::RawWebSocket;
using parlomo::net::ResolvedAddress;
using parlomo::net::TlsError;
using parlomo::net::TransportOptions;
using parlomo::testing::FixtureProcess;
using parlomo::testing::TestCA;

namespace {

// A loopback listener that never accepts: the kernel completes connections into its queue, so
// a test can tell whether (and where) a connection was made without any server code.
class Listener {
public:
    // The address is zero-filled, so the port is 0 and the kernel picks a free one, which
    // getsockname reads back.
    explicit Listener(int family = AF_INET, int backlog = 16) {
        // SOCK_CLOEXEC closes the socket on exec, so fixture processes started later do not
        // inherit it.
        _fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        // Set for the chosen family and reused as the in/out size argument to getsockname.
        socklen_t length;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&address);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            length = sizeof *in6;
        }
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(_fd, backlog) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
        // The kernel stores the port in network byte order.
        _port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    ~Listener() { ::close(_fd); }
    int port() const { return _port; }
    // A zero poll time-out returns at once; a listening socket polls readable when a completed
    // connection is waiting in its queue.
    bool has_connection() const {
        pollfd p{_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

private:
    int _fd;
    int _port;
};

// A loopback port on which nothing listens.
int closed_port(int family = AF_INET) { return Listener(family).port(); }

// Binding ::1 with port 0 shows whether an IPv6 loopback is usable on this machine.
bool ipv6_loopback_available() {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The entries are copied into the lambda and returned as they are for any host and port asked.
TransportOptions resolving_to(std::vector<ResolvedAddress> entries, int* calls = nullptr) {
    TransportOptions options;
    options.resolver = [entries, calls](const std::string&, int) {
        if (calls) ++*calls;
        return entries;
    };
    return options;
}

// Unlike error_of, only the message is returned, without the error type.
template <typename Fn>
std::string message_of(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// The expected texts are rebuilt exactly, including the typographic apostrophe.
std::string public_refusal(const std::string& host, const std::string& address) {
    return "Connexion ws:// refusée vers " + host + " : " + address +
           " est une adresse publique, la clé et l’audio circuleraient en clair. Utilisez wss://.";
}

std::string unresolved(const std::string& host) {
    return "Connexion ws:// refusée : " + host +
           " n’a pas pu être résolu en adresse locale. Vérifiez le nom d’hôte ou utilisez wss://.";
}

}  // namespace

TEST(PlainTransport, refuses_a_host_with_any_public_address_before_connecting) {
    Listener local;
    struct Row {
        std::string host;
        std::vector<ResolvedAddress> resolved;  // empty: the system resolver, numeric hosts only
        std::string message;
    };
    const std::vector<Row> rows = {
        // The loopback entry would be tried first, yet one public entry refuses the host.
        {"mixed.example",
         {ResolvedAddress::numeric("127.0.0.1", local.port()), ResolvedAddress::numeric("2001:db8::1", 80)},
         public_refusal("mixed.example", "2001:db8::1")},
        // Public entries come after a loopback one, so that even a broken rule could only ever
        // reach the loopback listener (and the test would see it).
        {"public.example",
         {ResolvedAddress::numeric("127.0.0.1", local.port()), ResolvedAddress::numeric("203.0.113.7", 80)},
         public_refusal("public.example", "203.0.113.7")},
        {"mapped.example",
         {ResolvedAddress::numeric("127.0.0.1", local.port()), ResolvedAddress::numeric("::ffff:8.8.8.8", 80)},
         public_refusal("mapped.example", "::ffff:8.8.8.8")},
        {"0.0.0.0", {}, public_refusal("0.0.0.0", "0.0.0.0")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        TransportOptions options = row.resolved.empty() ? TransportOptions{} : resolving_to(row.resolved);
        // The inner handler checks the message and rethrows, so EXPECT_THROW still checks the
        // type.
        EXPECT_THROW(
            try { _open_websocket_transport("ws", row.host, 80, 0.5, options); } catch (const ConnectionError& e) {
                EXPECT_EQ(std::string(e.what()), row.message);
                throw;
            },
            ConnectionError);
    }
    // Each custom list put the listener's address first, yet no row reached it, so the refusal
    // happens before any connect.
    EXPECT_FALSE(local.has_connection());
    // Loopback and private addresses only: allowed, and the first IPv4 entry wins.
    _open_websocket_transport("ws", "lan.example", 80, 0.5,
                              resolving_to({ResolvedAddress::numeric("127.0.0.1", local.port()),
                                            ResolvedAddress::numeric("127.0.0.2", closed_port())}));
    EXPECT_TRUE(local.has_connection());
}

TEST(PlainTransport, tries_ipv4_first_then_resolver_order) {
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
    Listener v6(AF_INET6), v4(AF_INET);
    // The IPv6 entry is listed first, yet the IPv4 listener must receive the connection.
    auto options = resolving_to({ResolvedAddress::numeric("::1", v6.port()), ResolvedAddress::numeric("127.0.0.1", v4.port())});
    auto stream = _open_websocket_transport("ws", "localhost", 80, 1.0, options);
    EXPECT_TRUE(v4.has_connection());
    EXPECT_FALSE(v6.has_connection());
    EXPECT_FALSE(stream->tls());
    EXPECT_EQ(stream->timeout(), 10s);  // the stream time-out, whatever the connect time-out was
}

TEST(PlainTransport, reports_unreachable_and_unresolvable_hosts) {
    // Nothing listens: the message names host and port, IPv6 without brackets.
    if (ipv6_loopback_available()) {
        // The temporary Listener is closed as soon as its port is read, so connecting to that port
        // is refused.
        int port = closed_port(AF_INET6);
        try {
            _open_websocket_transport("ws", "::1", port, 1.0);
            FAIL();
        } catch (const ConnectionError& e) {
            EXPECT_EQ(std::string(e.what()), "Connexion au serveur Parlomo impossible (::1:" + std::to_string(port) + ").");
            try {
                // Rethrows the cause nested in e; if there is none, control reaches FAIL.
                std::rethrow_if_nested(e);
                FAIL() << "no cause";
            } catch (const IOError& cause) {
                EXPECT_EQ(cause.code(), ECONNREFUSED);
            }
        }
    }
    // A resolver failure becomes the "could not be resolved" refusal, naming the host as given.
    TransportOptions failing;
    // The resolver echoes the host it received, which lets the test see which form of the name was
    // looked up.
    failing.resolver = [](const std::string& host, int) -> std::vector<ResolvedAddress> {
        throw NetworkError(host + ": Name or service not known");
    };
    try {
        _open_websocket_transport("ws", "b\xC3\xBC" "cher.invalid", 80, 1.0, failing);
        FAIL();
    } catch (const ConnectionError& e) {
        EXPECT_EQ(std::string(e.what()), unresolved("b\xC3\xBC" "cher.invalid"));
        try {
            std::rethrow_if_nested(e);
            FAIL() << "no cause";
        } catch (const NetworkError& cause) {
            // The cause shows the resolver was given the IDNA form, while the refusal names the
            // host as the caller wrote it.
            EXPECT_EQ(std::string(cause.what()), "xn--bcher-kva.invalid: Name or service not known");
        }
    }
    // No IPv4 or IPv6 entry at all.
    ResolvedAddress unix_entry;
    // An entry of neither IPv4 nor IPv6 family is not usable and counts the same as an empty list.
    unix_entry.family = AF_UNIX;
    EXPECT_EQ(message_of([&] { _open_websocket_transport("ws", "odd.example", 80, 1.0, resolving_to({unix_entry})); }),
              unresolved("odd.example"));
    EXPECT_EQ(message_of([&] { _open_websocket_transport("ws", "none.example", 80, 1.0, resolving_to({})); }),
              unresolved("none.example"));
}

TEST(PlainTransport, scoped_link_local_address_keeps_its_zone) {
    // Numeric, so nothing is looked up or sent: the zone reaches the socket address.
    auto entries = parlomo::net::system_resolve("fe80::1%lo", 9000);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].numeric_host(), "fe80::1%lo");
    EXPECT_TRUE(parlomo::net::_is_loopback_or_private_address(entries[0].numeric_host()));
    // A nonzero scope id shows the zone in the numeric host was turned into the interface index.
    EXPECT_NE(reinterpret_cast<const sockaddr_in6*>(&entries[0].address)->sin6_scope_id, 0u);
}

TEST(PlainTransport, attempt_that_times_out_counts_like_a_refused_one) {
    // A listener whose one-place queue is full drops further handshakes, so connecting to it
    // times out instead of being refused.
    Listener full(AF_INET, 0);
    // Connects once to fill the single queue slot; the blocking connect succeeds because the slot
    // was free.
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto target = ResolvedAddress::numeric("127.0.0.1", full.port());
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&target.address), target.length), 0);
    Listener good;
    auto started = std::chrono::steady_clock::now();
    // With a 0.3 s connect time-out, the first entry hangs until it times out, then the second
    // entry is tried.
    auto stream = _open_websocket_transport(
        "ws", "lan.example", 80, 0.3,
        resolving_to({ResolvedAddress::numeric("127.0.0.1", full.port()), ResolvedAddress::numeric("127.0.0.1", good.port())}));
    // At least 250 ms elapsed, so the first attempt waited for its time-out rather than failing at
    // once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    EXPECT_TRUE(good.has_connection());
    ::close(filler);
}

TEST(PlainTransport, socket_that_cannot_be_made_ends_the_attempts) {
    ResolvedAddress impossible = ResolvedAddress::numeric("127.0.0.1", 80);
    impossible.protocol = IPPROTO_UDP;  // no stream socket speaks UDP
    try {
        // The first entry is refused, then making the socket for the second fails, and that
        // IOError escapes as it is instead of becoming a ConnectionError.
        _open_websocket_transport("ws", "lan.example", 80, 1.0,
                                  resolving_to({ResolvedAddress::numeric("127.0.0.1", closed_port()), impossible}));
        FAIL();
    } catch (const ConnectionError& e) {
        FAIL() << "the final message hides the socket error: " << e.what();
    } catch (const IOError& e) {
        EXPECT_EQ(e.code(), EPROTONOSUPPORT);
    }
}

TEST(Transport, host_with_a_control_character_or_bad_label_never_reaches_the_resolver) {
    int calls = 0;
    auto options = resolving_to({ResolvedAddress::numeric("127.0.0.1", closed_port())}, &calls);
    // Percent-encoded control characters in both schemes, including a CR LF pair that would start
    // a new header line, and an empty label between two dots.
    for (const char* url : {"ws://exa%00mple/", "ws://exa%0Ample/", "ws://exa%0d%0aX-Injected:%20yes/",
                            "wss://exa%7Fmple/", "wss://exa%C2%85mple/", "ws://a..b/", "wss://a..b/"}) {
        SCOPED_TRACE(url);
        try {
            RawWebSocket::connect_url(url, "key", 1.0, std::nullopt, "parlomo-linux", options);
            FAIL();
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "Adresse du serveur Parlomo illisible.");
        }
    }
    // None of the URLs reached the resolver, so the host is validated before lookup.
    EXPECT_EQ(calls, 0);
}

class TlsTransport : public ::testing::Test {
protected:
    TestCA ca;
    // Declared after ca, so it is built from an already constructed CA and destroyed before it.
    TestCA::TrustScope trust = ca.trust();
};

TEST_F(TlsTransport, verifies_names_with_sni_and_addresses_without) {
    auto cert = ca.issue("server", {"DNS:localhost", "IP:127.0.0.1"});
    FixtureProcess server("ws_server.py", {"--tls", cert.cert_file, cert.key_file});
    std::string port = std::to_string(server.port());

    auto by_name = RawWebSocket::connect_url("wss://localhost:" + port + "/", "key");
    EXPECT_TRUE(by_name->connection->tls());
    // A name host is sent as SNI.
    EXPECT_EQ(server.read_line(), "SNI localhost");
    by_name->send_text("named");
    EXPECT_EQ(by_name->receive_text(), "named");
    by_name->close();

    auto by_address = RawWebSocket::connect_url("wss://127.0.0.1:" + port + "/", "key");
    auto sni = server.read_line();
    while (sni && sni->rfind("SNI", 0) != 0) sni = server.read_line();
    // "SNI -" means the address host was sent without SNI, yet the IP entry of the certificate
    // still verified.
    EXPECT_EQ(sni, "SNI -");
    by_address->send_text("addressed");
    EXPECT_EQ(by_address->receive_text(), "addressed");
}

TEST_F(TlsTransport, refuses_servers_it_cannot_verify) {
    struct Row {
        const char* what;
        TestCA::Issued cert;
        std::string host;
    };
    // Each row fails verification differently: the wrong name, a DNS entry where the host is an
    // address, or a CA that is not trusted.
    const Row rows[] = {
        {"certificate for another name", ca.issue("other", {"DNS:other.example"}), "localhost"},
        {"name certificate for an address host", ca.issue("named", {"DNS:localhost"}), "127.0.0.1"},
        {"untrusted authority", ca.issue_untrusted("rogue-server", {"DNS:localhost", "IP:127.0.0.1"}), "localhost"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        FixtureProcess server("ws_server.py", {"--tls", row.cert.cert_file, row.cert.key_file});
        EXPECT_THROW(RawWebSocket::connect_url("wss://" + row.host + ":" + std::to_string(server.port()) + "/", "key"),
                     TlsError);
    }
}

TEST_F(TlsTransport, handshake_is_bounded_by_the_connect_timeout) {
    // The peer never replies, so the TLS handshake can only end by time-out.
    FixtureProcess silent("raw_peer.py", {R"([{"op": "hold"}])"});
    auto started = std::chrono::steady_clock::now();
    // 0.3 s is the connect time-out here, and it also bounds the TLS handshake.
    EXPECT_THROW(_open_websocket_transport("wss", "127.0.0.1", silent.port(), 0.3), TimeoutError);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(silent.read_line(3s).has_value());  // the peer saw the connection end ("DONE")
}
