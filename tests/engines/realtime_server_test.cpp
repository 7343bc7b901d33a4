/*
 * Runs the realtime server engines against a scripted WebSocket server process on loopback. It
 * checks what crosses the wire and which error each failure produces. ScriptedServer starts one
 * handler script and reads the lines it logs, such as CONNECT, MESSAGE or CLOSED followed by JSON,
 * and fast() shortens every wait. The remote engine is driven through start, send_audio and stop,
 * and the failure scripts share one parameterised body. The private wait is reached through a
 * subclass whose event queue the test fills by hand. The integrated engine is checked with a stub
 * supervisor that reports a ready server, and with a real supervisor that cannot start.
 */
#include "engines/realtime_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/errors.h"
#include "net/address.h"
#include "parlomo/build_config.h"
#include "support/failure_of.h"
#include "support/fixture_process.h"

using namespace parlomo;
using namespace std::chrono_literals;
using parlomo::testing::connect_header;
using parlomo::testing::failure_of;
using parlomo::testing::FixtureProcess;
using parlomo::testing::NOTHING_RAISED;

namespace {

// These are the exact user-facing texts the engines' errors must carry, and the tests compare them
// verbatim.
const std::string NO_CONNECTION = "Connexion au serveur indisponible.";
const std::string BAD_KEY = "Clé du serveur Parlomo manquante ou invalide.";
const std::string NO_ANSWER = "Le serveur de dictée n’a pas répondu à temps.";

// A realtime server on loopback running one script of tests/fixtures/realtime.
class ScriptedServer : public FixtureProcess {
public:
    // Hands the fixture's ws_server.py the full path of the handler script under the test source
    // directory.
    explicit ScriptedServer(const std::string& script)
        : FixtureProcess("ws_server.py",
                         {"--handler", std::string(PARLOMO_TEST_SOURCE_DIR) + "/fixtures/realtime/" + script + ".py"}) {}
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/v1/realtime"; }

    // The next line with this prefix, its JSON rest.
    Json next(const std::string& prefix) { return expect_json(prefix); }
    // The text of the client's next message.
    std::string next_message() { return expect_json("MESSAGE").get<std::string>(); }
    // Whether a line with this prefix comes within `wait` (other lines are skipped).
    bool sees(const std::string& prefix, std::chrono::milliseconds wait) {
        // Each read is bounded by the time still left. A missing line ends the search as a
        // non-match, and lines with other prefixes are skipped.
        auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
            auto line = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
            if (!line) return false;
            // Requiring a space after the prefix keeps a shorter prefix from matching a longer
            // word that starts the same way.
            if (line->starts_with(prefix + " ")) return true;
        }
        return false;
    }
};

// Short limits so that the time-out cases take a fraction of a second; the stream's read
// time-out is short too, so readers go through many quiet periods.
RealtimeOptions fast(std::chrono::milliseconds waits = 5000ms) {
    RealtimeOptions options;
    // All four protocol waits share one value, so a script times out at whichever step it stalls.
    // connect_timeout is given in seconds as a double.
    options.session_created = options.session_updated = options.committed = options.completed = waits;
    options.poll = 50ms;
    options.transport.stream_timeout = 300ms;
    options.connect_timeout = 5.0;
    return options;
}

// Pins the whole wire sequence: the handshake headers, a session update with live output because
// the flag is false, one append per block including the empty one, the commit, and then a 1000
// close caused by stop.
TEST(RemoteServerEngine, streams_a_dictation_and_returns_only_final_text) {
    ScriptedServer server("dictation");
    RemoteServerBridge engine(server.url(), "s3cr3t-key~!", false, fast());
    std::vector<std::string> streamed;
    engine.set_on_text([&](const std::string& text) { streamed.push_back(text); });
    EXPECT_EQ(engine.device(), "SERVER");
    EXPECT_EQ(engine.provider(), "server");

    engine.start("fr-FR");
    engine.send_audio(std::string("\x00\x01\xff", 3));
    engine.send_audio("");
    EXPECT_EQ(engine.stop(), "Bonjour tout le monde");
    EXPECT_TRUE(streamed.empty());  // server engines leave typing to the service

    Json connect = server.next("CONNECT");
    EXPECT_EQ(connect["path"], "/v1/realtime");
    EXPECT_EQ(connect_header(connect, "host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(connect_header(connect, "authorization"), "Bearer s3cr3t-key~!");
    EXPECT_EQ(connect_header(connect, "x-sorell-client"), "parlomo-linux");
    EXPECT_EQ(connect_header(connect, "x-sorell-version"), build::VERSION);
    EXPECT_EQ(server.next_message(), session_update_message("fr-FR", false));
    EXPECT_NE(session_update_message("fr-FR", false).find(R"("output_mode":"live")"), std::string::npos);
    EXPECT_EQ(server.next_message(), R"({"type":"input_audio_buffer.append","audio":"AAH/"})");
    EXPECT_EQ(server.next_message(), R"({"type":"input_audio_buffer.append","audio":""})");
    EXPECT_EQ(server.next_message(), R"({"type":"input_audio_buffer.commit"})");
    EXPECT_EQ(server.next("CLOSED")["code"], 1000);  // stop closes the connection

    // The engine is idle again and ready for another dictation on a new connection.
    EXPECT_EQ(failure_of<RuntimeError>([&] { engine.send_audio("x"); }), NO_CONNECTION);
    // A fresh start opens a second connection, showing that stop left the engine usable again.
    engine.start("en-US");
    EXPECT_EQ(server.next("CONNECT")["path"], "/v1/realtime");
    engine.close();
}

TEST(RemoteServerEngine, provisional_and_rejected_text_yield_nothing) {
    ScriptedServer server("drafts_only");
    RemoteServerBridge engine(server.url(), "key", true, fast());
    engine.start();
    EXPECT_EQ(engine.stop(), "");
}

// in_start marks scripts whose failure must come out of start itself. kind chooses which exception
// type failure_of must catch.
struct FailureCase {
    const char* script;
    bool in_start;
    enum { Runtime, Connection, Timeout } kind;
    std::string message;  // exact, or "~" and a part of it
};

class ScriptedServerFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ScriptedServerFailure, fails_the_waiting_operation_with_the_right_error) {
    const FailureCase& c = GetParam();
    ScriptedServer server(c.script);
    // Waits of 400 ms keep the time-out scripts to a fraction of a second.
    RemoteServerBridge engine(server.url(), "key", true, fast(400ms));
    auto body = [&] {
        engine.start("fr-FR");
        // This line is reached only if start returned. For in_start cases that is a failure, and
        // ASSERT ends the lambda there.
        ASSERT_FALSE(c.in_start) << "start succeeded";
        engine.send_audio(std::string(3200, '\0'));
        engine.send_audio(std::string(3200, '\0'));
        engine.stop();
    };
    std::string message;
    switch (c.kind) {
        case FailureCase::Runtime: message = failure_of<RuntimeError>(body); break;
        case FailureCase::Connection: message = failure_of<ConnectionError>(body); break;
        case FailureCase::Timeout: message = failure_of<TimeoutError>(body); break;
    }
    // A message starting with "~" is a fragment, so its rest is searched for instead of compared.
    if (c.message.starts_with("~")) {
        EXPECT_NE(message.find(c.message.substr(1)), std::string::npos) << message;
        EXPECT_EQ(message.find("wrong kind"), std::string::npos) << message;
    } else {
        EXPECT_EQ(message, c.message);
    }
    // The failed engine must accept close, and then accept it a second time.
    engine.close();
    engine.close();
}

// Each instance is named after its script.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptedServerFailure,
    ::testing::Values(
        FailureCase{"error_greeting", true, FailureCase::Runtime, "Accès refusé"},
        FailureCase{"error_during_audio", false, FailureCase::Runtime, "quota_exceeded"},
        FailureCase{"close_at_commit", false, FailureCase::Connection, "Le serveur a fermé la connexion."},
        // Without a close frame the reader's own failure is reported, not the closing text.
        FailureCase{"drop_at_commit", false, FailureCase::Runtime, "Le serveur a fermé la connexion WebSocket."},
        FailureCase{"not_json_at_commit", false, FailureCase::Runtime, "~parse error"},
        FailureCase{"no_answer_to_commit", false, FailureCase::Timeout, NO_ANSWER},
        // The committed wait drops the early completed event; the completed wait then times out.
        FailureCase{"completed_first", false, FailureCase::Timeout, NO_ANSWER}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.script); });

// start gives up after 600 ms but does not tear the connection down. Only close sends the 1000
// close frame.
TEST(RemoteServerEngine, silent_server_times_out_start_while_the_reader_keeps_the_connection) {
    ScriptedServer server("silent");
    RealtimeOptions options = fast(600ms);
    options.transport.stream_timeout = 100ms;  // several quiet read time-outs before giving up
    RemoteServerBridge engine(server.url(), "key", true, options);
    EXPECT_EQ(failure_of<TimeoutError>([&] { engine.start(); }), NO_ANSWER);
    server.next("CONNECT");
    EXPECT_FALSE(server.sees("CLOSED", 400ms)) << "the connection stays open until close";
    engine.close();
    EXPECT_EQ(server.next("CLOSED")["code"], 1000);
}

TEST(RemoteServerEngine, second_start_closes_the_first_connection) {
    ScriptedServer server("dictation");
    RemoteServerBridge engine(server.url(), "key", true, fast());
    // A second start without stop replaces the first connection. The loop reads until it has seen
    // both connects and at least one close.
    engine.start();
    engine.start();
    // The server may handle the first close and the second connection in either order.
    int connects = 0;
    std::vector<Json> closes;
    while (connects < 2 || closes.empty()) {
        auto line = server.read_line();
        // A missing line means the server went quiet before the expected events. The counts show
        // how far it got.
        ASSERT_TRUE(line.has_value()) << connects << " connections, " << closes.size() << " closed";
        if (line->starts_with("CONNECT ")) ++connects;
        if (line->starts_with("CLOSED ")) closes.push_back(Json::parse(line->substr(7)));
    }
    EXPECT_EQ(closes[0]["code"], 1000);  // closed by the client, with its close frame
    EXPECT_FALSE(server.sees("CLOSED", 200ms)) << "the second connection stays open";
}

// stop waits up to 30 s for a commit answer that never comes. Closing from another thread after
// 150 ms makes it fail with the closed-connection error instead.
TEST(RemoteServerEngine, close_from_another_thread_ends_a_waiting_stop) {
    ScriptedServer server("no_answer_to_commit");
    RemoteServerBridge engine(server.url(), "key", true, fast(30000ms));
    engine.start();
    std::thread service_main([&] {
        std::this_thread::sleep_for(150ms);
        engine.close();
    });
    EXPECT_EQ(failure_of<ConnectionError>([&] { engine.stop(); }), "Le serveur a fermé la connexion.");
    service_main.join();
    // After that close, a later stop finds no connection.
    EXPECT_EQ(failure_of<RuntimeError>([&] { engine.stop(); }), NO_CONNECTION);
}

TEST(RemoteServerEngine, refuses_a_bad_key_or_address_before_connecting) {
    ScriptedServer server("silent");
    // Empty, spaced, tabbed, non-ASCII and 4097-byte keys are all refused before any connection is
    // opened, as the check that follows confirms.
    for (const std::string& key : {std::string(), std::string("with space"), std::string("tab\tkey"),
                                   std::string("clé"), std::string(4097, 'k')}) {
        RemoteServerBridge engine(server.url(), key, true, fast());
        EXPECT_EQ(failure_of<ValueError>([&] { engine.start(); }), BAD_KEY) << key;
    }
    EXPECT_FALSE(server.sees("CONNECT", 200ms));

    // A bad address is reported as such, before the key is looked at.
    std::string address_error = failure_of<ValueError>([] { net::_parse_server_websocket_url("http://127.0.0.1/"); });
    RemoteServerBridge bad_address("http://127.0.0.1/", "", true, fast());
    EXPECT_EQ(failure_of<ValueError>([&] { bad_address.start(); }), address_error);

    // A 4096-byte key of '~' passes validation, and ensure_loaded throws nothing for it.
    RemoteServerBridge longest(server.url(), std::string(4096, '~'), true, fast());
    EXPECT_EQ(failure_of<ValueError>([&] { longest.ensure_loaded(); }), NOTHING_RAISED);
    RemoteServerBridge shortest(server.url(), "abc", true, fast(300ms));
    // A three-character key is accepted, so start reaches the silent server and times out after
    // 300 ms. The handshake shows the key sent as a bearer token.
    EXPECT_EQ(failure_of<TimeoutError>([&] { shortest.start(); }), NO_ANSWER);
    EXPECT_EQ(connect_header(server.next("CONNECT"), "authorization"), "Bearer abc");
}

TEST(RealtimeEngine, without_a_connection_refuses_audio_and_stop_and_closes_quietly) {
    // No start is ever made, so nothing connects to port 9. send_audio and stop fail with the
    // no-connection text, close is repeatable, and preconnect returns quietly.
    RemoteServerBridge engine("ws://127.0.0.1:9/v1/realtime", "key");
    EXPECT_EQ(failure_of<RuntimeError>([&] { engine.send_audio("abc"); }), NO_CONNECTION);
    EXPECT_EQ(failure_of<RuntimeError>([&] { engine.stop(); }), NO_CONNECTION);
    engine.close();
    engine.close();
    engine.preconnect();  // offered by every engine, does nothing here
}

// Exposes the wait on the event queue of a connection that the test feeds itself.
class QueueEngine : public RemoteServerBridge {
public:
    // Attaches the test's own connection with a callback that does nothing. _wait then reads
    // events that the test puts in that connection's queue.
    QueueEngine() : RemoteServerBridge("ws://127.0.0.1:9/v1/realtime", "key", true, fast()) {
        _attach(connection, [](const std::shared_ptr<RealtimeConnection>&) {});
    }
    using RealtimeServerBridge::_wait;
    // Default member initialisers run after the base is built but before the constructor body. The
    // connection therefore already exists when _attach receives it.
    std::shared_ptr<RealtimeConnection> connection = std::make_shared<RealtimeConnection>();
};

TEST(RealtimeEngine, wait_takes_the_accepted_event_and_fails_on_error_closed_or_deadline) {
    struct Row {
        std::vector<EngineEvent> queued;
        std::chrono::milliseconds timeout;
        std::string outcome;  // "accepted <payload>", or the error kind and message
    };
    const EngineEvent wanted{"session.updated", Json{{"n", 1}}};
    const EngineEvent other{"response.other", Json::object()};
    // _wait skips other event types and returns at the first wanted one, even when an error
    // follows it. An error before it becomes a RuntimeError with the server text, and CLOSED
    // becomes a ConnectionError. A zero deadline times out even with the wanted event already
    // queued.
    for (const Row& row : std::vector<Row>{
             {{other, wanted}, 1000ms, R"(accepted {"n":1})"},
             {{wanted, EngineEvent::error("late")}, 1000ms, R"(accepted {"n":1})"},
             {{other, EngineEvent::error("quota dépassé"), wanted}, 1000ms, "RuntimeError quota dépassé"},
             {{EngineEvent::closed()}, 1000ms, "ConnectionError Le serveur a fermé la connexion."},
             {{wanted}, 0ms, "TimeoutError " + NO_ANSWER},
             {{other}, 100ms, "TimeoutError " + NO_ANSWER},
         }) {
        QueueEngine engine;
        for (const auto& event : row.queued) engine.connection->events->put(event);
        std::string outcome;
        try {
            // The accepted event's payload is serialised compactly so that one string comparison
            // covers both outcomes.
            outcome = "accepted " + json_compact(engine._wait({"session.updated"}, row.timeout).payload);
        } catch (const Error& error) {
            outcome = std::string(error.type_name()) + " " + error.what();
        }
        EXPECT_EQ(outcome, row.outcome);
    }
}

// A supervisor whose server "runs" on the test's loopback server.
class FakeSupervisor : public IntegratedServerProcess {
public:
    // 8765 is only the configured port. _public_host is set directly, and ensure_started then
    // reports a ready server on the test's port with a CUDA device and a bearer token, under the
    // base's operation lock.
    FakeSupervisor(int server_port, std::string host) : IntegratedServerProcess(8765), _server_port(server_port) {
        _public_host = std::move(host);
    }
    void ensure_started() override {
        std::lock_guard guard(_operation_lock);
        _state = "ready";
        _device = "CUDA";
        _port = _server_port;
        _token = "integrated-token";
    }

private:
    int _server_port;
};

TEST(IntegratedServerEngine, connects_on_loopback_with_the_supervisor_key_naming_its_host) {
    ScriptedServer server("dictation");
    const std::string port = std::to_string(server.port());
    struct Row { std::string public_host; std::string host_line; };
    for (const Row& row : std::vector<Row>{{"0.0.0.0", "127.0.0.1"}, {"", "127.0.0.1"}, {"::", "127.0.0.1"},
                                           {"*", "127.0.0.1"}, {"+", "127.0.0.1"}, {"192.168.1.20", "192.168.1.20"},
                                           {"studio.local", "studio.local"}, {"::1", "[::1]"},
                                           {"10.0.0.1%eth0", "10.0.0.1"}}) {
        auto supervisor = std::make_shared<FakeSupervisor>(server.port(), row.public_host);
        IntegratedServerBridge engine(supervisor, true, fast());
        EXPECT_EQ(engine.device(), "SERVER");
        engine.start("de-DE");
        // device() reports SERVER until start has asked the supervisor, and then reports the
        // supervisor's device.
        EXPECT_EQ(engine.device(), "CUDA");
        EXPECT_EQ(engine.provider(), "server");
        Json connect = server.next("CONNECT");
        EXPECT_EQ(connect_header(connect, "host"), row.host_line + ":" + port) << row.public_host;
        EXPECT_EQ(connect_header(connect, "authorization"), "Bearer integrated-token");
        EXPECT_EQ(connect_header(connect, "x-sorell-client"), "parlomo-linux-local");
        // The true passed to this bridge asks for corrected output, so session.update differs from
        // the remote test's live one.
        EXPECT_EQ(server.next_message(), session_update_message("de-DE", true));
        engine.close();
    }
}

TEST(IntegratedServerEngine, a_supervisor_that_cannot_start_fails_the_start_without_a_connection) {
    IntegratedServerOptions options;
    // Provisioning is stubbed with no premium targets and an install step that does nothing, so an
    // enabled supervisor finds no compatible target.
    options.provisioning.premium_targets = [] { return std::vector<PremiumTarget>{}; };
    options.provisioning.ensure_premium = [](const auto&, const auto&, const auto&) {};
    auto supervisor = std::make_shared<IntegratedServerProcess>(8765, nullptr, options);
    EXPECT_EQ(supervisor->state(), "stopped");
    EXPECT_EQ(supervisor->device(), "SERVER");
    EXPECT_EQ(supervisor->provider(), "auto");
    EXPECT_EQ(supervisor->public_host(), "0.0.0.0");
    IntegratedServerBridge engine(supervisor);
    // While disabled, the supervisor makes start fail with the not-active text and no connection
    // is left behind.
    EXPECT_EQ(failure_of<RuntimeError>([&] { engine.start(); }), "Le mode Serveur n’est plus actif.");
    EXPECT_EQ(failure_of<RuntimeError>([&] { engine.stop(); }), NO_CONNECTION);

    // Port 0 is outside 1–65535, so it is refused and the supervisor stays disabled.
    EXPECT_EQ(failure_of<ValueError>([&] { supervisor->configure(true, 0); }),
              "Le port du serveur doit être compris entre 1 et 65535.");
    EXPECT_FALSE(supervisor->enabled());
    supervisor->configure(true, 9000);
    EXPECT_EQ(supervisor->port(), 9000);
    // Once enabled on 9000, start fails for lack of a target. The supervisor records the error
    // state and the same detail, and the engine's device stays SERVER.
    EXPECT_EQ(failure_of<RuntimeError>([&] { engine.start(); }), "Aucune cible Premium compatible.");
    EXPECT_EQ(engine.device(), "SERVER");
    EXPECT_EQ(supervisor->state(), "error");
    EXPECT_EQ(supervisor->detail(), "Aucune cible Premium compatible.");
    // stop resets the state to stopped, empties the detail and clears the enabled flag.
    supervisor->stop();
    EXPECT_EQ(supervisor->state(), "stopped");
    EXPECT_EQ(supervisor->detail(), "");
    EXPECT_FALSE(supervisor->enabled());
}

}  // namespace
