/*
 * Checks the client side of the WebSocket opening handshake against scripted servers. raw_peer.py
 * replays a JSON list of steps on one connection and reports what it received, and ws_server.py
 * logs a CONNECT record with the path and headers of each connection. Each test opens a
 * RawWebSocket through connect or connect_url, then reads the fixture's JSON records to compare
 * the request lines, the Host value, the key handling and how each kind of server response is
 * judged. The resolver and stream time-out fields of TransportOptions let tests steer where a
 * connection goes and how long reads may wait.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/errors.h"
#include "net/address.h"
#include "net/websocket.h"
#include "parlomo/build_config.h"
#include "peers.h"
#include "support/test_ca.h"

using namespace std::chrono_literals;
using parlomo::ConnectionError;
using parlomo::Json;
using parlomo::RuntimeError;
using parlomo::TimeoutError;
using parlomo::ValueError;
using parlomo::net::_parse_server_websocket_url;
using parlomo::net::RawWebSocket;
using parlomo::net::ResolvedAddress;
using parlomo::net::TransportOptions;
using parlomo::net::testing::RawPeer;
using parlomo::net::testing::stream_timeout;
using parlomo::testing::FixtureProcess;
using parlomo::testing::TestCA;

namespace {

// The value of header `name` in a ws_server.py CONNECT record, or "<absent>".
std::string header(const Json& connect, const std::string& name) {
    // Headers are scanned in record order as [name, value] pairs with a case-sensitive name match,
    // so the first exactly matching pair is returned.
    for (const auto& pair : connect["headers"]) {
        if (pair[0].get<std::string>() == name) return pair[1].get<std::string>();
    }
    // The sentinel lets a test assert that a header was not sent without a missing header
    // throwing.
    return "<absent>";
}

// Describes the outcome of fn as one string so table rows can state expected failures as plain
// text: "ok" when nothing is thrown, else the error type name, a colon and the message.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        // Only std::exception and its subclasses are caught; anything else propagates out of the
        // test.
        return std::string(parlomo::error_type_name(e)) + ": " + e.what();
    }
    return "ok";
}

TransportOptions resolving_to_loopback(int port, int* calls = nullptr) {
    TransportOptions options;
    // The lambda copies port and the pointer, so the counter it points to must outlive every use
    // of the returned options.
    options.resolver = [port, calls](const std::string&, int) {
        if (calls) ++*calls;
        return std::vector<ResolvedAddress>{ResolvedAddress::numeric("127.0.0.1", port)};
    };
    return options;
}

}  // namespace

TEST(Handshake, request_has_exactly_the_expected_lines_in_order) {
    // The peer completes the handshake and then holds the connection open, so ws->closed can be
    // checked at the end.
    RawPeer peer(R"([{"op": "handshake"}, {"op": "hold"}])");
    auto ws = RawWebSocket::connect(peer.port(), "s3cret-key");
    auto lines = peer.expect_json("REQUEST")["lines"];
    // Any extra or missing header fails here, before the per-line checks index into the array.
    ASSERT_EQ(lines.size(), 9u);
    std::string port = std::to_string(peer.port());
    EXPECT_EQ(lines[0], "GET /v1/realtime HTTP/1.1");
    EXPECT_EQ(lines[1], "Host: 127.0.0.1:" + port);
    EXPECT_EQ(lines[2], "Upgrade: websocket");
    EXPECT_EQ(lines[3], "Connection: Upgrade");
    std::string key_line = lines[4];
    // rfind from position 0 is a prefix test.
    ASSERT_EQ(key_line.rfind("Sec-WebSocket-Key: ", 0), 0u);
    // The header name is followed by exactly 24 Base64 characters, which is 4 * ceil(16 / 3).
    EXPECT_EQ(key_line.size(), std::string("Sec-WebSocket-Key: ").size() + 24);
    EXPECT_EQ(key_line.substr(key_line.size() - 2), "==");  // 16 bytes in Base64
    EXPECT_EQ(lines[5], "Sec-WebSocket-Version: 13");
    EXPECT_EQ(lines[6], "Authorization: Bearer s3cret-key");
    EXPECT_EQ(lines[7], "X-Sorell-Client: parlomo-linux-local");
    EXPECT_EQ(lines[8], std::string("X-Sorell-Version: ") + parlomo::build::VERSION);
    EXPECT_FALSE(ws->closed);
}

TEST(Handshake, host_line_and_request_target) {
    FixtureProcess server("ws_server.py");
    int p = server.port();
    std::string port = std::to_string(p);
    struct Row {
        std::function<std::shared_ptr<RawWebSocket>()> open;
        std::string host;
        std::string path;
    };
    // The rows cover the default host, an IPv6 literal given with or without brackets (sent
    // bracketed), an empty override that falls back to the default, an override kept as written, a
    // non-ASCII override sent in IDNA form with a percent-encoded path, and a URL host lowercased.
    const std::vector<Row> rows = {
        {[&] { return RawWebSocket::connect(p, "k"); }, "127.0.0.1:" + port, "/v1/realtime"},
        {[&] { return RawWebSocket::connect(p, "k", "::1"); }, "[::1]:" + port, "/v1/realtime"},
        {[&] { return RawWebSocket::connect(p, "k", "[::1]"); }, "[::1]:" + port, "/v1/realtime"},
        {[&] { return RawWebSocket::connect(p, "k", ""); }, "127.0.0.1:" + port, "/v1/realtime"},
        {[&] { return RawWebSocket::connect(p, "k", "Dict.Example"); }, "Dict.Example:" + port, "/v1/realtime"},
        {[&] { return RawWebSocket::connect_url("ws://127.0.0.1:" + port + "/a b?q=é", "k", 10.0, "b\xC3\xBC" "cher.example"); },
         "xn--bcher-kva.example:" + port, "/a%20b?q=%C3%A9"},
        {[&] { return RawWebSocket::connect_url("ws://LOCALHOST:" + port, "k"); }, "localhost:" + port, "/v1/realtime"},
    };
    std::set<std::string> keys;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        auto ws = row.open();
        // Each row consumes exactly one CONNECT record, so rows and records stay paired in order.
        auto connect = server.expect_json("CONNECT");
        EXPECT_EQ(header(connect, "Host"), row.host);
        EXPECT_EQ(connect["path"], row.path);
        keys.insert(header(connect, "Sec-WebSocket-Key"));
        // Closed before the next row so the server logs connections one at a time.
        ws->close();
    }
    EXPECT_EQ(keys.size(), rows.size());  // a fresh key for every connection
}

TEST(Handshake, cloud_connection_sends_no_key_and_default_port_is_written) {
    // The cloud address is served on loopback through the resolver seam, whatever the build's
    // host and port are, with a certificate for its host from a test CA.
    auto cloud = _parse_server_websocket_url(parlomo::build::CLOUD_URL);
    TestCA ca;
    // Kept in a variable so the test CA stays trusted until the end of the test.
    auto trust = ca.trust();
    // The certificate lists the cloud host as an IP entry when it is numeric and as a DNS entry
    // otherwise; localhost is added for the defaulted connection at the end.
    bool ip_host = parlomo::net::parse_ip_address(cloud.host).has_value();
    auto cert = ca.issue("cloud", {(ip_host ? "IP:" : "DNS:") + cloud.host, "DNS:localhost"});
    FixtureProcess server("ws_server.py", {"--tls", cert.cert_file, cert.key_file});
    auto loopback = resolving_to_loopback(server.port());

    // An empty key is accepted here only because the URL equals the build's cloud URL, and then no
    // Authorization header is sent.
    auto ws = RawWebSocket::connect_url(parlomo::build::CLOUD_URL, "", 10.0, std::nullopt, "parlomo-linux", loopback);
    auto connect = server.expect_json("CONNECT");
    EXPECT_EQ(header(connect, "Authorization"), "<absent>");
    EXPECT_EQ(header(connect, "X-Sorell-Client"), "parlomo-linux");
    EXPECT_EQ(connect["path"], cloud.path);
    ws->close();

    // Not the cloud address as text: the key is required.
    EXPECT_EQ(error_of([&] {
                  // A trailing slash is enough to make the URL differ from the cloud URL as text,
                  // so the empty key is refused.
                  RawWebSocket::connect_url(std::string(parlomo::build::CLOUD_URL) + "/", "", 10.0, std::nullopt,
                                            "parlomo-linux", loopback);
              }),
              "ValueError: Clé du serveur Parlomo manquante ou invalide.");

    auto defaulted = RawWebSocket::connect_url("wss://localhost", "k", 10.0, std::nullopt, "parlomo-linux", loopback);
    EXPECT_EQ(header(server.expect_json("CONNECT"), "Host"), "localhost:443");
}

TEST(Handshake, key_must_be_printable_ascii_and_is_checked_before_connecting) {
    RawPeer peer(R"([{"op": "handshake"}, {"op": "wait_eof"}])");
    int calls = 0;
    auto counted = resolving_to_loopback(peer.port(), &calls);
    std::string url = "ws://peer.lan:" + std::to_string(peer.port()) + "/";
    // Rejected keys: empty, 4097 characters (one over the limit), an embedded space, a tab and a
    // non-ASCII character.
    for (const std::string& token : {std::string(), std::string(4097, '!'), std::string("a b"), std::string("a\tb"),
                                     std::string("cl\xC3\xA9")}) {
        EXPECT_EQ(error_of([&] { RawWebSocket::connect_url(url, token, 10.0, std::nullopt, "parlomo-linux", counted); }),
                  "ValueError: Clé du serveur Parlomo manquante ou invalide.");
    }
    // No rejected key reached the resolver, so key validation happens before any lookup or
    // connection.
    EXPECT_EQ(calls, 0);
    // 4096 printable characters is the longest key accepted.
    std::string longest(4096, '~');
    RawWebSocket::connect_url(url, longest, 10.0, std::nullopt, "parlomo-linux", counted)->close();
    auto lines = peer.expect_json("REQUEST")["lines"];
    EXPECT_EQ(lines[6], "Authorization: Bearer " + longest);
}

TEST(Handshake, unusable_host_override_closes_the_opened_connection) {
    // A 513-character override and one containing a space are both rejected, but only after the
    // TCP connection has been opened.
    for (const std::string& override_host : {std::string(513, 'h'), std::string("two words")}) {
        RawPeer peer(R"([{"op": "wait_eof"}])");
        EXPECT_EQ(error_of([&] { RawWebSocket::connect_url(peer.url(), "k", 10.0, override_host); }),
                  "ValueError: Adresse du serveur Parlomo illisible.");
        EXPECT_EQ(peer.expect_json("EOF")["bytes"], 0);  // opened, nothing sent, then closed
    }
}

TEST(Handshake, judges_the_server_response) {
    // Fixed lines of the response that raw_peer.py sends before a filler header "X-Pad: ...".
    const size_t fixed = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Accept: 0123456789012345678901234567\r\nX-Pad: \r\n\r\n")
                             .size();
    // One response variant: a label for SCOPED_TRACE, the options merged into raw_peer.py's
    // handshake step, and the expected error_of result.
    struct Row {
        const char* what;
        Json handshake;  // options of the handshake step
        std::string outcome;
    };
    // The rows treat {accept} as the correct accept value. For control characters, the status
    // "HTTP/1.1 4 ESC [2J LF 0 U+0085 4 reason" is reported as "HTTP 4 [2J 0 4": each control
    // character becomes a space and the reason text is dropped. Pad sizes make the full header,
    // blank line included, exactly fixed + pad bytes, so 65536 is accepted and 65537 is refused.
    const std::vector<Row> rows = {
        {"plain 101", Json::object(), "ok"},
        {"no reason text, other version", {{"status", "HTTP/2 101"}}, "ok"},
        {"refused", {{"status", "HTTP/1.1 401 Unauthorized"}}, "ConnectionError: Connexion WebSocket refusée (HTTP 401)."},
        {"no space in status", {{"status", "garbage"}}, "ConnectionError: Connexion WebSocket refusée (HTTP invalide)."},
        {"control characters in status", {{"status", "HTTP/1.1 4\u001b[2J\n0\u00854 reason"}},
         "ConnectionError: Connexion WebSocket refusée (HTTP 4 [2J 0 4)."},
        {"mixed case and listed tokens",
         {{"headers", {"upgrade: WebSocket", "CONNECTION: keep-alive, Upgrade", "Sec-WebSocket-Accept: {accept}"}}},
         "ok"},
        {"no upgrade line", {{"headers", {"Connection: Upgrade", "Sec-WebSocket-Accept: {accept}"}}},
         "ConnectionError: Réponse WebSocket incomplète."},
        {"upgrade to two protocols",
         {{"headers", {"Upgrade: websocket, h2c", "Connection: Upgrade", "Sec-WebSocket-Accept: {accept}"}}},
         "ConnectionError: Réponse WebSocket incomplète."},
        {"connection without upgrade", {{"headers", {"Upgrade: websocket", "Connection: keep-alive", "Sec-WebSocket-Accept: {accept}"}}},
         "ConnectionError: Réponse WebSocket incomplète."},
        {"wrong accept", {{"accept", "dGhlIHNhbXBsZSBub25jZQ=="}}, "ConnectionError: Réponse WebSocket non authentifiée."},
        {"non-ASCII accept", {{"accept", "\u00e9"}}, "ConnectionError: Réponse WebSocket non authentifiée."},
        {"later accept line wins (wrong)",
         {{"headers", {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Accept: {accept}", "Sec-WebSocket-Accept: x"}}},
         "ConnectionError: Réponse WebSocket non authentifiée."},
        {"later accept line wins (right)",
         {{"headers", {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Accept: x", "Sec-WebSocket-Accept: {accept}"}}},
         "ok"},
        {"header of exactly 65536 bytes", {{"pad", 65536 - fixed}}, "ok"},
        {"header one byte over", {{"pad", 65537 - fixed}}, "RuntimeError: En-tête WebSocket trop volumineux."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Json step = row.handshake;
        // The op is set last, so no row's options can override it.
        step["op"] = "handshake";
        RawPeer peer(Json::array({step, {{"op", "wait_eof"}}}));
        // close runs inside the lambda, so rows that succeed also end their connection before the
        // EOF check.
        EXPECT_EQ(error_of([&] {
                      auto ws = RawWebSocket::connect_url(peer.url(), "k");
                      ws->close();
                  }),
                  row.outcome);
        // Refused or not, the connection is closed afterwards.
        EXPECT_TRUE(peer.expect_json("EOF").is_object());
    }
}

TEST(Handshake, server_that_ends_the_stream_or_trickles_its_header_is_left) {
    // The peer reads the request, writes a few bytes and closes before the header is complete; the
    // client must report the early end instead of waiting.
    RawPeer closing(R"([{"op": "read_request"}, {"op": "send", "hex": "485454502f312e3120313031"}, {"op": "close"}])");
    EXPECT_EQ(error_of([&] { RawWebSocket::connect_url(closing.url(), "k"); }),
              "ConnectionError: Le serveur a fermé la négociation WebSocket.");

    // One byte every 50 ms keeps every single read short of the time-out; the handshake as a
    // whole still ends at it.
    RawPeer trickling(R"([{"op": "handshake", "trickle": 0.05}])");
    auto started = std::chrono::steady_clock::now();
    // stream_timeout replaces the whole TransportOptions, so this connection uses the default
    // resolver.
    EXPECT_THROW(RawWebSocket::connect_url(trickling.url(), "k", 10.0, std::nullopt, "parlomo-linux", stream_timeout(600ms)),
                 TimeoutError);
    auto took = std::chrono::steady_clock::now() - started;
    // The lower bound allows for clock jitter below 600 ms; the upper bound shows the trickle did
    // not reset the deadline on each byte.
    EXPECT_GE(took, 550ms);
    EXPECT_LT(took, 3s);
}

TEST(Handshake, frames_sent_with_the_response_are_read_first) {
    // "hi" as a text frame, then a ping, in the same write as the end of the header.
    RawPeer peer(R"([{"op": "handshake", "extra_hex": "8102686989017a"}, {"op": "expect_frame"}, {"op": "hold"}])");
    auto ws = RawWebSocket::connect_url(peer.url(), "k");
    // Bytes read past the end of the header are kept unchanged in buffered rather than dropped.
    EXPECT_EQ(ws->buffered, std::string("\x81\x02hi\x89\x01z"));
    EXPECT_EQ(ws->receive_text(), "hi");
    ws->send_text("after");
    auto frame = peer.expect_json("FRAME");
    // Opcode 1 is a text frame, matching the frame sent with send_text.
    EXPECT_EQ(frame["opcode"], 1);
}
