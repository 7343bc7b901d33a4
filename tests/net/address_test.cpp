/*
 * Tests the server address rules. _parse_server_websocket_url splits a typed WebSocket URL into
 * scheme, host, port and path, or throws ValueError with one of three messages.
 * _is_loopback_or_private_address decides whether a literal address lies on a local network, and
 * idna_ascii_host makes a host ASCII. refusal folds either outcome of the parser into one string,
 * so each table row can expect an acceptance or a message.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/errors.h"
#include "net/address.h"
#include "net/idna.h"

using parlomo::ValueError;
using parlomo::net::_is_loopback_or_private_address;
using parlomo::net::_parse_server_websocket_url;
using parlomo::net::idna_ascii_host;
using parlomo::net::ParsedServerUrl;

namespace parlomo::net {
// Declared in the namespace of ParsedServerUrl so gtest finds it by argument-dependent lookup and
// prints the four fields on a failure.
void PrintTo(const ParsedServerUrl& url, std::ostream* out) {
    *out << "(" << url.scheme << ", " << url.host << ", " << url.port << ", " << url.path << ")";
}
}  // namespace parlomo::net

namespace {

// The exact messages the parser throws; the rows compare whole strings against them.
const std::string MISSING = "Adresse du serveur Parlomo manquante.";
const std::string UNREADABLE = "Adresse du serveur Parlomo illisible.";
std::string bad_scheme(const std::string& scheme) {
    return "Adresse du serveur Parlomo invalide (" + scheme + "://) : utilisez wss://.";
}

// An accepted address becomes "accepted:" followed by its four parts, and a ValueError becomes its
// message, so both cases compare as plain strings.
std::string refusal(std::optional<std::string_view> url) {
    try {
        auto parsed = _parse_server_websocket_url(url);
        return "accepted: " + parsed.scheme + " " + parsed.host + " " + std::to_string(parsed.port) + " " + parsed.path;
    } catch (const ValueError& e) {
        return e.what();
    }
}

}  // namespace

TEST(ServerAddress, splits_accepted_addresses) {
    struct Row {
        const char* url;
        ParsedServerUrl expected;
    };
    // Defaults shown here: port 443 for wss and 80 for ws, also when the port is 0 or empty, and
    // path /v1/realtime when none is given, with a bare query appended to it. Scheme and host are
    // lower-cased, spaces and non-ASCII path bytes are percent-encoded, existing escapes stay, and
    // the fragment and an empty query are dropped.
    const Row rows[] = {
        {"WSS://LocalHost", {"wss", "localhost", 443, "/v1/realtime"}},
        {"  ws://127.0.0.1:8080\n", {"ws", "127.0.0.1", 8080, "/v1/realtime"}},
        {"ws://127.0.0.1:0/", {"ws", "127.0.0.1", 80, "/"}},
        {"ws://127.0.0.1:/x", {"ws", "127.0.0.1", 80, "/x"}},
        {"ws://127.0.0.1/", {"ws", "127.0.0.1", 80, "/"}},
        {"ws://127.0.0.1?a=1", {"ws", "127.0.0.1", 80, "/v1/realtime?a=1"}},
        {"ws://h/p?a b=c d", {"ws", "h", 80, "/p?a%20b=c%20d"}},
        {"ws://h/caf\xC3\xA9/x%2Fy%", {"ws", "h", 80, "/caf%C3%A9/x%2Fy%"}},
        {"ws://h/a b|c?q=|^#", {"ws", "h", 80, "/a%20b%7Cc?q=%7C%5E"}},
        {"ws://h/p?", {"ws", "h", 80, "/p"}},
        {"ws://h:00080/", {"ws", "h", 80, "/"}},
        {"ws://[::1]:9000/x", {"ws", "::1", 9000, "/x"}},
        {"wss://[fe80::1%25eth0]:9443/", {"wss", "fe80::1%eth0", 9443, "/"}},
        {"wss://[FE80::1%25Eth0]/", {"wss", "fe80::1%Eth0", 443, "/"}},
        {"ws://my%2Dhost/", {"ws", "my-host", 80, "/"}},
        {"ws://My%41B/", {"ws", "myAB", 80, "/"}},  // lower-cased up to the first "%", then decoded
        {"ws://h\tos\nt/", {"ws", "host", 80, "/"}},
        {"ws://\xC3\x89T\xC3\x89.example/", {"ws", "\xC3\xA9t\xC3\xA9.example", 80, "/"}},
        {"ws://bad%ff%e2%82/", {"ws", "bad\xEF\xBF\xBD\xEF\xBF\xBD", 80, "/"}},
        {"wss://[v1.x]/", {"wss", "v1.x", 443, "/"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(_parse_server_websocket_url(row.url), row.expected);
    }
}

TEST(ServerAddress, refuses_with_the_reason_the_user_can_act_on) {
    struct Row {
        std::optional<std::string_view> url;
        std::string message;
    };
    // Whitespace alone counts as missing, and anything that cannot be split cleanly is unreadable.
    // Only an otherwise well-formed address with another scheme gets the scheme message, with the
    // scheme lower-cased. For a bare host:port the part before the colon is taken as the scheme,
    // and a bare name has an empty one.
    const Row rows[] = {
        {std::nullopt, MISSING},
        {"   \t ", MISSING},
        {"ws://h:65536/", UNREADABLE},
        {"ws://h:+80/", UNREADABLE},
        {"ws://h: 80/", UNREADABLE},
        {"ws://h:\xD9\xA8\xD9\xA0/", UNREADABLE},  // Arabic-Indic digits
        {"ws://[127.0.0.1]/", UNREADABLE},
        {"ws://[::1/", UNREADABLE},
        {"ws://::1]/", UNREADABLE},
        {"ws://x[::1]/", UNREADABLE},
        {"ws://[::1]x:80/", UNREADABLE},
        {"ws://[fe80::1%]/", UNREADABLE},
        {"ws://[v1.]/", UNREADABLE},
        {"ws://user@h/", UNREADABLE},
        {"ws://@h/", UNREADABLE},
        {"ws://user:pw@h/", UNREADABLE},
        {"ws://h/#frag", UNREADABLE},
        {"ws:127.0.0.1", UNREADABLE},
        {"ws:/127.0.0.1", UNREADABLE},
        {"ws://", UNREADABLE},
        {"ws://h\xEF\xBC\x8F" "evil/", UNREADABLE},  // fullwidth solidus becomes "/" under NFKC
        {"ws://h\xEF\xBC\x9A" "80/", UNREADABLE},    // fullwidth colon
        {"ws://h:99999/", UNREADABLE},               // the port is read before the scheme is judged
        {"ftp://h:99999/", UNREADABLE},
        {"ws://bad\xFF/", UNREADABLE},
        {"127.0.0.1:8080", bad_scheme("127.0.0.1")},
        {"localhost", bad_scheme("")},
        {"HTTPS://h/", bad_scheme("https")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.url.value_or("<none>")));
        EXPECT_EQ(refusal(row.url), row.message);
    }
    // A lone "#" with nothing after it is dropped and the address accepted, unlike "#frag" above.
    EXPECT_EQ(refusal("ws://h/#"), "accepted: ws h 80 /");
}

TEST(ServerAddress, private_rule_accepts_exactly_the_local_networks) {
    // The lists pin the edges of each range: 172.16 to 172.31, 100.64 to 100.127, fe80 through
    // febf but not fec0, and an IPv4-mapped address only when the mapped address is private.
    for (const char* address : {"10.1.2.3", "127.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.1.10", "100.64.0.1",
                                "100.127.255.255", "169.254.1.1", "::1", "fd12::1", "fc00::1", "fe80::1%eth0",
                                "febf::1", "::ffff:192.168.0.1", "0:0:0:0:0:0:0:1"}) {
        EXPECT_TRUE(_is_loopback_or_private_address(address)) << address;
    }
    for (const char* address : {"172.15.0.1", "172.32.0.1", "100.63.0.1", "100.128.0.1", "0.0.0.0", "::",
                                "255.255.255.255", "224.0.0.1", "fec0::1", "::ffff:8.8.8.8", "010.0.0.1", "localhost",
                                "", "8.8.8.8", "2001:db8::1", "::2", "1.2.3", "10.0.0.1 "}) {
        EXPECT_FALSE(_is_loopback_or_private_address(address)) << address;
    }
}

TEST(HostIdna, converts_non_ascii_labels_and_keeps_ascii_ones) {
    EXPECT_EQ(idna_ascii_host("b\xC3\xBC" "cher.Example"), "xn--bcher-kva.Example");
    EXPECT_EQ(idna_ascii_host("Stra\xC3\x9F" "e.de."), "strasse.de.");  // IDNA 2003 maps sharp s
    EXPECT_EQ(idna_ascii_host("\xE6\x97\xA5\xE6\x9C\xAC\xE3\x80\x82jp"), "xn--wgv71a.jp");  // ideographic full stop
    EXPECT_EQ(idna_ascii_host("MiXed.Case"), "MiXed.Case");
    EXPECT_EQ(idna_ascii_host("fe80::1%eth0"), "fe80::1%eth0");
    // 63 ASCII characters is the longest accepted label; 64 is refused below.
    EXPECT_EQ(idna_ascii_host(std::string(63, 'a') + ".b"), std::string(63, 'a') + ".b");
}

TEST(HostIdna, refuses_bad_labels_and_control_characters) {
    // Refused are empty labels, 64-character labels, C0, DEL, C1 and Unicode separator characters,
    // invalid UTF-8, and an xn-- prefix on a label that is not yet ASCII. The explicit length 8
    // keeps the embedded NUL in the string.
    const std::string hosts[] = {
        "a..b",
        ".a",
        std::string(64, 'a') + ".b",
        std::string(64, 'a'),
        "\xC3\xA9.." "b",
        std::string("exa\0mple", 8),
        "exa\nmple",
        "exa\rmple",
        "exa\x7Fmple",
        "exa\xC2\x85mple",      // NEL, a C1 control
        "exa\xE2\x80\xA8mple",  // line separator
        "bad\xFF",
        "xn--a\xC3\xA9",  // an ACE prefix before conversion is refused
    };
    for (const auto& host : hosts) {
        // Every refusal carries the same unreadable-address message, whatever the label problem.
        try {
            idna_ascii_host(host);
            ADD_FAILURE() << "accepted " << host;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), UNREADABLE);
        }
    }
}
