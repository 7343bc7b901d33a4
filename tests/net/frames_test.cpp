/*
 * Tests RawWebSocket framing against scripted peers. Each RawPeer test builds a JSON script that
 * starts with HANDSHAKE and lists frames, raw bytes, expected client frames, and a final hold,
 * close or wait_eof; the peer then reports the client's frames as JSON. FixtureProcess runs
 * ws_server.py or raw_peer.py for the tests that need a separate listener, with TLS through a
 * TestCA. receive flattens each receive_text outcome to one string, so a table can list messages,
 * the close and errors side by side.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/sha256.h"
#include "net/websocket.h"
#include "peers.h"
#include "support/test_ca.h"

using namespace std::chrono_literals;
using parlomo::ConnectionError;
using parlomo::IOError;
using parlomo::Json;
using parlomo::sha256_hex;
using parlomo::TimeoutError;
using parlomo::ValueError;
using parlomo::net::RawWebSocket;
using parlomo::net::testing::RawPeer;
using parlomo::net::testing::steps;
using parlomo::net::testing::stream_timeout;
using parlomo::testing::FixtureProcess;
using parlomo::testing::TestCA;

namespace {

// The largest message size in bytes; the tests use it both for received frames and for send_text.
const size_t LIMIT = RawWebSocket::_MAX_MESSAGE_BYTES;

// What one receive_text call gave: the text, "<none>" for the close, or "<Type>: message".
std::string receive(RawWebSocket& ws) {
    // DecodeError messages are left out, so a row only names that error's type; other errors keep
    // their text.
    try {
        auto text = ws.receive_text();
        return text ? *text : "<none>";
    } catch (const std::exception& e) {
        return "<" + parlomo::error_type_name(e) + ">: " + (dynamic_cast<const parlomo::DecodeError*>(&e) ? "" : e.what());
    }
}

// Two lower-case hex digits per byte, the form of the payload_hex values the peer reports.
std::string hex_of(std::string_view data) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) out += {hex[c >> 4], hex[c & 15]};
    return out;
}

std::string repeat(const std::string& unit, size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (size_t i = 0; i < times; ++i) out += unit;
    return out;
}

const Json HANDSHAKE = Json::parse(R"([{"op": "handshake"}])");

}  // namespace

// What a conformant server never sends, and what it may: one row per behaviour, the server's
// frames after the handshake, then what successive receive_text calls give and which frames
// (pongs) the client sent back meanwhile.
TEST(Frames, conformance_of_received_frames) {
    struct Row {
        const char* what;
        Json frames;
        std::vector<std::string> received;
        std::vector<std::string> pongs = {};  // payloads (hex) of the pongs the client sent
    };
    // One byte more than LIMIT, announced as a length with no payload following.
    const std::string over = std::to_string(LIMIT + 1);
    // Control frames between fragments leave the message whole: a ping is answered with a pong
    // carrying its payload, and a pong is skipped. Masked server frames, reserved bits and longer
    // length forms are tolerated. Exactly LIMIT bytes are accepted, LIMIT plus one are refused,
    // and UTF-8 is judged on the whole message. A binary message fails only once it is complete,
    // and the next text is still read.
    const std::vector<Row> rows = {
        {"fragments with a ping between them",
         Json::parse(R"([{"opcode": 1, "fin": false, "text": "Hel"}, {"opcode": 9, "text": "p!"},
                         {"opcode": 0, "text": "lo"}])"),
         {"Hello"},
         {"7021"}},
        {"pong between fragments is skipped",
         Json::parse(R"([{"opcode": 1, "fin": false, "text": "a"}, {"opcode": 10, "text": "x"}, {"opcode": 0, "text": "b"}])"),
         {"ab"}},
        {"masked server frame", Json::parse(R"([{"opcode": 1, "mask": true, "text": "masqué"}])"), {"masqué"}},
        {"reserved bits", Json::parse(R"([{"opcode": 1, "rsv": 7, "text": "rsv"}])"), {"rsv"}},
        {"longer length form than needed", Json::parse(R"([{"opcode": 1, "form": 64, "text": "long"}])"), {"long"}},
        {"two frames in one write",
         Json::parse(R"([{"op": "send", "hex": "81036f6e658103747776"}])"), {"one", "twv"}},
        {"empty text", Json::parse(R"([{"opcode": 1, "text": ""}])"), {""}},
        {"unknown data opcode", Json::parse(R"([{"opcode": 3, "text": "?"}])"), {"<RuntimeError>: Opcode WebSocket invalide."}},
        {"unknown control opcode", Json::parse(R"([{"opcode": 11, "text": "?"}])"), {"<RuntimeError>: Opcode WebSocket invalide."}},
        {"continuation with nothing open", Json::parse(R"([{"opcode": 0, "text": "?"}])"),
         {"<RuntimeError>: Opcode WebSocket invalide."}},
        {"text while a message is open",
         Json::parse(R"([{"opcode": 1, "fin": false, "text": "a"}, {"opcode": 1, "text": "b"}])"),
         {"<RuntimeError>: Fragment WebSocket inattendu."}},
        // No payload follows: the frame must be refused on its announced length alone.
        {"over-long frame", Json::parse(R"([{"opcode": 1, "length": )" + over + R"(, "form": 64}])"),
         {"<RuntimeError>: Trame WebSocket trop volumineuse."}},
        {"over-long ping", Json::parse(R"([{"opcode": 9, "length": )" + over + R"(, "form": 64}])"),
         {"<RuntimeError>: Trame WebSocket trop volumineuse."}},
        {"64-bit length with the top bit set", Json::parse(R"([{"op": "send", "hex": "81ff8000000000000001"}])"),
         {"<RuntimeError>: Trame WebSocket trop volumineuse."}},
        {"largest message in one frame",
         Json::parse(R"([{"opcode": 1, "repeat": "abcdefgh", "times": )" + std::to_string(LIMIT / 8) + "}]"),
         {"<sha256>" + sha256_hex(repeat("abcdefgh", LIMIT / 8))}},
        {"fragments past the message limit",
         Json::parse(R"([{"opcode": 1, "fin": false, "repeat": "a", "times": )" + std::to_string(LIMIT) +
                     R"(}, {"opcode": 0, "text": "b"}])"),
         {"<RuntimeError>: Message WebSocket trop volumineux."}},
        {"invalid UTF-8", Json::parse(R"([{"opcode": 1, "hex": "c328"}])"), {"<DecodeError>: "}},
        {"invalid UTF-8 split across fragments is valid once whole",
         Json::parse(R"([{"opcode": 1, "fin": false, "hex": "c3"}, {"opcode": 0, "hex": "a9"}])"), {"é"}},
        {"binary message fails once complete",
         Json::parse(R"([{"opcode": 2, "fin": false, "hex": "00"}, {"opcode": 9, "hex": "01"}, {"opcode": 0, "hex": "02"},
                         {"opcode": 1, "text": "next"}])"),
         {"<RuntimeError>: Le serveur a envoyé une trame binaire inattendue.", "next"},
         {"01"}},
        {"close between fragments drops the message",
         Json::parse(R"([{"opcode": 1, "fin": false, "text": "lost"}, {"opcode": 8, "hex": "03e8"}])"), {"<none>"}},
        {"stream ends inside a frame", Json::parse(R"([{"op": "send", "hex": "810a6869"}, {"op": "close"}])"),
         {"<ConnectionError>: Le serveur a fermé la connexion WebSocket."}},
    };
    // Steps without an op become frame steps. One expect_frame per expected pong makes the peer
    // report each client frame, and hold keeps the stream open, so closed becomes true only
    // through a close frame.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Json script = HANDSHAKE;
        for (auto step : row.frames) {
            if (!step.contains("op")) step["op"] = "frame";
            script.push_back(step);
        }
        for (size_t i = 0; i < row.pongs.size(); ++i) script.push_back({{"op", "expect_frame"}});
        script.push_back({{"op", "hold"}});
        RawPeer peer(script);
        auto ws = RawWebSocket::connect_url(peer.url(), "k");
        for (const auto& expected : row.received) {
            std::string got = receive(*ws);
            // The large message is compared by hash so that a failure prints a short value.
            if (expected.rfind("<sha256>", 0) == 0) got = "<sha256>" + sha256_hex(got);
            EXPECT_EQ(got, expected);
        }
        for (const auto& payload : row.pongs) {
            auto frame = peer.expect_json("FRAME");
            EXPECT_EQ(frame["opcode"], 10);
            EXPECT_EQ(frame["masked"], true);
            EXPECT_EQ(frame["payload_hex"], payload);
        }
        // closed must be set exactly when the last result was the close.
        EXPECT_EQ(ws->closed.load(), row.received.back() == "<none>");
    }
}

TEST(Frames, client_frames_are_masked_unfragmented_and_in_the_shortest_form) {
    // The expected codes follow the WebSocket length forms: up to 125 bytes fit the 7-bit field,
    // 126 marks a 16-bit length up to 65535, and 127 marks a 64-bit length.
    const std::vector<std::pair<size_t, int>> sizes = {{0, 0}, {125, 125}, {126, 126}, {65535, 126}, {65536, 127}, {LIMIT, 127}};
    Json script = HANDSHAKE;
    // One expect_frame per size plus one for the close frame; wait_eof then reports how many bytes
    // followed it.
    for (size_t i = 0; i < sizes.size() + 1; ++i) script.push_back({{"op", "expect_frame"}});
    script.push_back({{"op", "wait_eof"}});
    RawPeer peer(script);
    auto ws = RawWebSocket::connect_url(peer.url(), "k");
    std::set<std::string> keys;
    for (auto [size, code] : sizes) {
        SCOPED_TRACE(size);
        // Two-byte characters where they fit: the limit counts UTF-8 bytes, not characters.
        std::string text = size % 2 == 0 ? repeat("é", size / 2) : repeat("a", size);
        ws->send_text(text);
        auto frame = peer.expect_json("FRAME", 10s);
        EXPECT_EQ(frame["fin"], true);
        EXPECT_EQ(frame["rsv"], 0);
        EXPECT_EQ(frame["opcode"], 1);
        EXPECT_EQ(frame["masked"], true);
        EXPECT_EQ(frame["code"], code);
        EXPECT_EQ(frame["length"], size);
        EXPECT_EQ(frame["sha256"], sha256_hex(text));
        keys.insert(frame["key_hex"].get<std::string>());
    }
    EXPECT_EQ(keys.size(), sizes.size());  // a fresh masking key for every frame

    // LIMIT/2 two-byte characters plus "a" is one byte over LIMIT when LIMIT is even. The inner
    // catch checks the message and rethrows so that EXPECT_THROW still sees the ValueError.
    EXPECT_THROW(
        try { ws->send_text(repeat("é", LIMIT / 2) + "a"); } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "Message WebSocket trop volumineux.");
            throw;
        },
        ValueError);
    // A second close sends nothing more: the peer sees one close frame and then end of stream with
    // 0 further bytes.
    ws->close();
    ws->close();
    auto close_frame = peer.expect_json("FRAME");
    EXPECT_EQ(close_frame["opcode"], 8);
    EXPECT_EQ(close_frame["payload_hex"], "03e8");
    EXPECT_EQ(peer.expect_json("EOF")["bytes"], 0);  // one close frame, and nothing of the refused message
    EXPECT_TRUE(ws->closed);
    EXPECT_THROW(ws->send_text("late"), ConnectionError);
}

TEST(Frames, after_the_server_close_nothing_more_is_sent) {
    RawPeer peer(steps(HANDSHAKE, Json::parse(R"([{"op": "frame", "opcode": 8, "hex": "03e8"}, {"op": "wait_eof"}])")));
    auto ws = RawWebSocket::connect_url(peer.url(), "k");
    EXPECT_EQ(ws->receive_text(), std::nullopt);
    EXPECT_TRUE(ws->closed);
    try {
        ws->send_text("refused");
        FAIL();
    } catch (const ConnectionError& e) {
        EXPECT_STREQ(e.what(), "Connexion WebSocket fermée.");
    }
    // After the server's close, close only shuts the stream down and sends no close frame back.
    ws->close();
    EXPECT_EQ(peer.expect_json("EOF")["bytes"], 0);  // no close frame in answer
}

TEST(Frames, close_after_the_peer_dropped_the_connection_still_closes) {
    RawPeer peer(steps(HANDSHAKE, Json::parse(R"([{"op": "close"}])")));
    auto ws = RawWebSocket::connect_url(peer.url(), "k");
    // Waits for the peer's report so the connection is already dropped when receive_text runs.
    ASSERT_TRUE(peer.read_line().has_value());  // DONE: the peer is gone
    // Reading the dropped stream raises ConnectionError, yet close must still succeed and mark
    // both the socket and its connection closed.
    EXPECT_THROW(ws->receive_text(), ConnectionError);
    EXPECT_NO_THROW(ws->close());
    EXPECT_TRUE(ws->closed);
    EXPECT_TRUE(ws->connection->is_closed());
}

// A read time-out in the middle of a frame or of a fragmented message: the next call picks up
// where the stream is, instead of reading payload bytes as a frame header.
TEST(Frames, receive_resumes_a_frame_or_message_cut_by_a_time_out) {
    // Each split frame is cut at split_at bytes with a 0.5 s pause, longer than the 150 ms read
    // time-out. Offset 1 falls inside the 2-byte header, offset 5 inside the 8-byte extended
    // length starting at byte 2, and offset 9 inside the payload after 2 header bytes and the
    // 4-byte mask key. The fragmented message also has a sleep and a split ping between its parts.
    RawPeer peer(steps(HANDSHAKE, Json::parse(R"([
        {"op": "frame", "opcode": 1, "text": "resumed after the header's first byte", "split_at": 1, "pause": 0.5},
        {"op": "frame", "opcode": 1, "text": "resumed inside the extended length", "form": 64, "split_at": 5, "pause": 0.5},
        {"op": "frame", "opcode": 1, "mask": true, "text": "resumed inside the payload", "split_at": 9, "pause": 0.5},
        {"op": "frame", "opcode": 1, "fin": false, "text": "first half, "},
        {"op": "sleep", "seconds": 0.5},
        {"op": "frame", "opcode": 9, "text": "ping", "split_at": 1, "pause": 0.5},
        {"op": "frame", "opcode": 0, "text": "second half"},
        {"op": "expect_frame"},
        {"op": "hold"}])")));
    // stream_timeout(150ms) makes each read give up well before every 0.5 s pause.
    auto ws = RawWebSocket::connect_url(peer.url(), "k", 10.0, std::nullopt, "parlomo-linux", stream_timeout(150ms));
    std::vector<std::string> messages;
    int timeouts = 0;
    // The cap of 40 time-outs, about 6 s of reads, ends the loop if the messages never come.
    while (messages.size() < 4 && timeouts < 40) {
        try {
            messages.push_back(ws->receive_text().value_or("<none>"));
        } catch (const TimeoutError&) {
            ++timeouts;
        }
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"resumed after the header's first byte", "resumed inside the extended length",
                                                   "resumed inside the payload", "first half, second half"}));
    // At least five time-outs: one per pause in the three split frames, one for the sleep and one
    // for the split ping.
    EXPECT_GE(timeouts, 5);
    // The ping read in two parts still got a pong carrying its payload.
    EXPECT_EQ(peer.expect_json("FRAME")["payload_hex"], hex_of("ping"));
}

namespace {

// Members are destroyed in reverse order, so the server stops before the trust scope and the CA it
// relies on go away.
struct Served {
    std::unique_ptr<TestCA> ca;
    std::unique_ptr<TestCA::TrustScope> trust;
    std::unique_ptr<FixtureProcess> server;
    std::string url;
};

// ws_server.py echoing over ws:// or wss://.
Served echo_server(bool tls) {
    Served s;
    std::vector<std::string> args;
    if (tls) {
        s.ca = std::make_unique<TestCA>();
        s.trust = std::make_unique<TestCA::TrustScope>(s.ca->ca_file());
        auto cert = s.ca->issue("server", {"DNS:localhost", "IP:127.0.0.1"});
        args = {"--tls", cert.cert_file, cert.key_file};
    }
    s.server = std::make_unique<FixtureProcess>("ws_server.py", args);
    s.url = std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(s.server->port()) + "/";
    return s;
}

}  // namespace

class Concurrency : public ::testing::TestWithParam<bool> {};

// One reader thread while two threads write, on one connection: every message comes back
// whole, and the frames never interleave.
TEST_P(Concurrency, reader_and_writers_share_one_connection) {
    auto served = echo_server(GetParam());
    auto ws = RawWebSocket::connect_url(served.url, "k");
    // Each message is distinct and over 9000 bytes, so it uses the 16-bit length form, and a lost,
    // duplicated or mixed frame changes the set of messages received.
    const int per_writer = 150;
    // The reader starts before the writers and reads exactly the 300 messages they send.
    auto reader = std::async(std::launch::async, [&] {
        std::multiset<std::string> got;
        for (int i = 0; i < 2 * per_writer; ++i) got.insert(ws->receive_text().value_or("<none>"));
        return got;
    });
    auto writer = [&](char tag) {
        for (int i = 0; i < per_writer; ++i) ws->send_text(std::string(1, tag) + std::to_string(i) + std::string(9000 + i, tag));
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
    std::multiset<std::string> expected;
    for (char tag : {'a', 'b'}) {
        for (int i = 0; i < per_writer; ++i) expected.insert(std::string(1, tag) + std::to_string(i) + std::string(9000 + i, tag));
    }
    // Multiset equality ignores the order between the two writers but catches any corrupted
    // message.
    EXPECT_TRUE(reader.get() == expected);
    ws->close();
}

// The peer never answers the close frame, so only the shutdown can wake the reader.
TEST_P(Concurrency, close_wakes_a_blocked_reader) {
    bool tls = GetParam();
    TestCA ca;
    auto trust = ca.trust();
    auto cert = ca.issue("server", {"IP:127.0.0.1"});
    std::vector<std::string> args;
    if (tls) args = {"--tls", cert.cert_file, cert.key_file};
    args.push_back(R"([{"op": "handshake"}, {"op": "hold"}])");
    FixtureProcess peer("raw_peer.py", args);
    auto ws = RawWebSocket::connect_url(std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(peer.port()) + "/", "k");
    auto reader = std::async(std::launch::async, [&] { return receive(*ws); });
    // Still pending after 200 ms shows that the reader is really waiting on the socket.
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);  // really blocked
    ws->close();
    ASSERT_EQ(reader.wait_for(3s), std::future_status::ready);
    std::string outcome = reader.get();
    // Either error is accepted, depending on how the shutdown reaches the blocked read.
    EXPECT_TRUE(outcome.rfind("<ConnectionError>", 0) == 0 || outcome.rfind("<IOError>", 0) == 0) << outcome;
    EXPECT_TRUE(ws->closed);
    // The peer first reports the upgrade request, then DONE once it sees the stream end.
    peer.expect_json("REQUEST");
    EXPECT_EQ(peer.read_line(), "DONE");  // the peer saw the end of the stream
}

// Names the two instances "ws" and "wss" after the transport they run on.
INSTANTIATE_TEST_SUITE_P(Transports, Concurrency, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("wss") : std::string("ws"); });
