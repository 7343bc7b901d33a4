// The cloud engine's dictations against a scripted cloud service on loopback over wss://.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloud_test_support.h"

namespace parlomo::testing {
namespace {

const std::string SESSION_UPDATE_FR =
    R"({"type":"session.update","session":{"audio":{"input":{"format":{"type":"audio/pcm","rate":16000},)"
    R"("turn_detection":null}},"transcription":{"language":"fr-FR","output_mode":"corrected","input_mode":"stream",)"
    R"("utterance_finals":true,"segment_finals":true}}})";

TEST(CloudEngine, streams_dictations_on_one_kept_connection_typing_each_appended_piece) {
    ScriptedCloud cloud("persistent");
    auto engine = CloudBridge::create(true, fast(cloud));
    EXPECT_EQ(engine->device(), "CLOUD");
    EXPECT_EQ(engine->provider(), "cloud");
    Pieces pieces;
    engine->set_on_text(pieces.callback());

    engine->start("fr-FR");
    engine->send_audio(std::string("\x00\x01\xff", 3));
    for (int i = 0; i < 7; ++i) engine->send_audio(std::string(320, '\0'));
    EXPECT_EQ(engine->stop(), transcript(1));
    EXPECT_EQ(pieces.taken(),
              (std::vector<std::string>{"Bonjour", " à tous", ".", " ceci est", " la dictée", " numéro 1."}));
    EXPECT_EQ(pieces.joined(), transcript(1));
    EXPECT_TRUE(engine->reusable());

    Json connect = cloud.server.expect_json("CONNECT");
    EXPECT_EQ(connect["path"], "/v1/realtime");
    EXPECT_EQ(connect_header(connect, "authorization"), "<absent>");  // the cloud connection carries no key
    EXPECT_EQ(connect_header(connect, "x-sorell-client"), "parlomo-linux");
    EXPECT_EQ(connect_header(connect, "x-sorell-version"), build::VERSION);
    EXPECT_EQ(cloud.next_message(), SESSION_UPDATE_FR);
    EXPECT_EQ(cloud.next_message(), R"({"type":"input_audio_buffer.append","audio":"AAH/"})");
    for (int i = 0; i < 7; ++i) cloud.next_message();
    EXPECT_EQ(cloud.next_message(), R"({"type":"input_audio_buffer.commit"})");

    // The next dictation keeps the connection: no new greeting, a new session update whose
    // non-ASCII characters are \u escapes (surrogate pairs beyond U+FFFF).
    pieces.clear();
    EXPECT_EQ(dictate(*engine, "é\U0001D11E"), transcript(2));
    EXPECT_EQ(pieces.joined(), transcript(2));
    std::string update = cloud.next_message();
    EXPECT_NE(update.find(R"("language":"\u00e9\ud834\udd1e")"), std::string::npos) << update;
    EXPECT_EQ(cloud.count("CONNECT", 200ms), 0);
    engine->close();
    EXPECT_EQ(cloud.server.expect_json("CLOSED")["code"], 1000);
}

TEST(CloudEngine, every_kind_of_delta_builds_the_transcript_and_only_appended_text_is_handed_out) {
    ScriptedCloud cloud("persistent");
    auto engine = CloudBridge::create(true, fast(cloud));
    Pieces pieces;
    engine->set_on_text(pieces.callback());
    // Drafts, a rejected final, empty and numeric deltas, final markers, an unmarked delta,
    // an unsolicited pong and events without or with unknown types.
    EXPECT_EQ(dictate(*engine, "x-kinds", 2), "un deux 42 trois quatre cinq six");
    EXPECT_EQ(pieces.taken(), (std::vector<std::string>{"un deux", " 42", " trois", " quatre", " cinq", " six"}));

    // Without a callback the deltas still make the transcript.
    engine->set_on_text(nullptr);
    EXPECT_EQ(dictate(*engine, "x-kinds", 2), "un deux 42 trois quatre cinq six");
    EXPECT_EQ(pieces.taken().size(), 6u);
}

TEST(CloudEngine, text_after_the_dictation_is_neither_typed_nor_carried_into_the_next) {
    ScriptedCloud cloud("persistent");
    auto engine = CloudBridge::create(true, fast(cloud));
    Pieces pieces;
    engine->set_on_text(pieces.callback());
    EXPECT_EQ(dictate(*engine, "x-late", 2), "à l’heure");
    std::this_thread::sleep_for(300ms);  // the late final delta arrives on the kept connection
    EXPECT_EQ(pieces.taken(), std::vector<std::string>{"à l’heure"});

    pieces.clear();
    EXPECT_EQ(dictate(*engine), transcript(2));
    EXPECT_EQ(pieces.joined(), transcript(2));
}

TEST(CloudEngine, an_error_event_between_dictations_fails_the_next_start) {
    ScriptedCloud cloud("persistent");
    auto engine = CloudBridge::create(true, fast(cloud));
    EXPECT_EQ(dictate(*engine, "x-error-after", 2), "");
    EXPECT_EQ(failure_of([&] { engine->start(); }), "RuntimeError: session_expired");
}

struct StopFailure {
    const char* language;
    std::string failure;  // exact, or "~" and a part of it
    bool connection_survives = false;  // an error event leaves the connection open
};

class CloudStopFailure : public ::testing::TestWithParam<StopFailure> {};

TEST_P(CloudStopFailure, fails_stop_with_the_reader_s_text_and_the_next_dictation_reconnects) {
    const StopFailure& c = GetParam();
    ScriptedCloud cloud("persistent");
    auto engine = CloudBridge::create(true, fast(cloud, 400ms));
    Pieces pieces;
    engine->set_on_text(pieces.callback());
    engine->start(c.language);
    engine->send_audio("a");
    engine->send_audio("b");
    std::string failure = failure_of([&] { engine->stop(); });
    if (c.failure.starts_with("~")) {
        EXPECT_NE(failure.find(c.failure.substr(1)), std::string::npos) << failure;
    } else {
        EXPECT_EQ(failure, c.failure);
    }
    // The service closes such an engine; still, a new dictation on it must not meet a broken
    // connection: one that its reader ended is replaced.
    if (std::string(c.language) != "x-silent") {
        EXPECT_EQ(dictate(*engine), transcript(c.connection_survives ? 2 : 1));
        EXPECT_EQ(cloud.count("CONNECT", 100ms), c.connection_survives ? 1 : 2);
    }
    engine->close();
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, CloudStopFailure,
    ::testing::Values(StopFailure{"x-close", "RuntimeError: " + CLOUD_CLOSED},
                      StopFailure{"x-drop", "RuntimeError: Le serveur a fermé la connexion WebSocket."},
                      StopFailure{"x-error", "RuntimeError: Quota dépassé", true},
                      StopFailure{"x-not-json", "~RuntimeError: parse error"},
                      StopFailure{"x-array", "RuntimeError: Événement du serveur cloud illisible."},
                      StopFailure{"x-type-null", "RuntimeError: Événement du serveur cloud illisible."},
                      StopFailure{"x-type-number", "RuntimeError: Événement du serveur cloud illisible."},
                      // stop's waits have a deadline: finalisation never hangs the service.
                      StopFailure{"x-silent", "TimeoutError: " + NO_ANSWER}),
    [](const ::testing::TestParamInfo<StopFailure>& info) {
        std::string name = info.param.language + 2;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

TEST(CloudEngine, an_event_nested_past_the_limit_fails_the_reader_and_the_next_dictation_reconnects) {
    ScriptedCloud cloud("persistent");
    auto engine = CloudBridge::create(true, fast(cloud));
    engine->start("x-nested");
    engine->send_audio("a");
    engine->send_audio("b");
    const std::string failure = failure_of([&] { engine->stop(); });
    EXPECT_EQ(failure.rfind("RuntimeError: nesting deeper than 256 levels", 0), 0u) << failure;
    EXPECT_EQ(dictate(*engine), transcript(1));
}

TEST(CloudEngine, a_close_in_the_middle_of_the_audio_fails_the_dictation_with_a_clear_message) {
    ScriptedCloud cloud("persistent");
    auto engine = CloudBridge::create(true, fast(cloud));
    engine->start("x-close-mid");
    engine->send_audio("a");
    engine->send_audio("b");
    cloud.server.expect_json("CLOSED");
    // Depending on whether the reader has closed the connection yet, the next frame or stop's
    // wait reports it.
    std::string failure = failure_of([&] {
        for (int i = 0; i < 50; ++i) {
            engine->send_audio("c");
            std::this_thread::sleep_for(10ms);
        }
        engine->stop();
    });
    EXPECT_TRUE(failure == "ConnectionError: Connexion WebSocket fermée." || failure == "RuntimeError: " + CLOUD_CLOSED)
        << failure;
    EXPECT_EQ(dictate(*engine), transcript(1));
}

// A cloud that takes nothing more, as behind a stalled network: once the connection's
// buffers are full a send runs out of time, and that says the cloud stopped answering, not
// that anything was closed.
TEST(CloudEngine, a_cloud_that_stops_taking_audio_is_reported_as_no_longer_answering) {
    ScriptedCloud cloud("persistent");
    auto engine = CloudBridge::create(true, fast(cloud));
    engine->start("x-stall");
    const std::string block(3200, '\0');
    std::string failure = failure_of([&] {
        for (int i = 0; i < 20000; ++i) engine->send_audio(block);
    });
    EXPECT_EQ(failure, "TimeoutError: Le service cloud ne répond plus.");
    engine->close();
}

TEST(CloudEngine, start_fails_without_a_greeting_and_never_reuses_that_connection) {
    // 1st connection persistent, closed by the server after its dictation; the 2nd never
    // greets; the 3rd is persistent again.
    ScriptedCloud cloud("flaky");
    auto engine = CloudBridge::create(true, fast(cloud, 400ms));
    EXPECT_EQ(dictate(*engine), transcript(1));
    cloud.server.expect_json("CLOSED");  // skips the first CONNECT line
    std::this_thread::sleep_for(100ms);  // the reader has seen the close frame

    EXPECT_EQ(failure_of([&] { engine->start(); }), "TimeoutError: " + NO_ANSWER);
    EXPECT_FALSE(engine->reusable());
    EXPECT_EQ(dictate(*engine), transcript(1));
    EXPECT_EQ(cloud.count("CONNECT", 100ms), 2);  // the silent one, then a new one
}

TEST(CloudEngine, start_fails_with_the_greeting_s_error) {
    ScriptedCloud cloud("../realtime/error_greeting");
    auto engine = CloudBridge::create(true, fast(cloud));
    EXPECT_EQ(failure_of([&] { engine->start(); }), "RuntimeError: Accès refusé");
}

TEST(CloudEngine, greeting_marks_the_connection_reusable_only_with_json_true) {
    EXPECT_TRUE(greeting_is_persistent(Json::parse(R"({"type":"session.created","session":{"persistent_sessions":true}})")));
    for (const char* greeting : {R"({"session":{"persistent_sessions":1}})", R"({"session":{"persistent_sessions":"true"}})",
                                 R"({"session":{"persistent_sessions":null}})", R"({"session":{"persistent_sessions":false}})",
                                 R"({"session":{"id":"s"}})", R"({"type":"session.created"})"}) {
        EXPECT_FALSE(greeting_is_persistent(Json::parse(greeting))) << greeting;
    }
    for (const char* greeting : {R"({"session":"x"})", R"({"session":null})", R"({"session":[true]})"}) {
        EXPECT_EQ(failure_of([&] { greeting_is_persistent(Json::parse(greeting)); }),
                  "RuntimeError: Accueil du serveur cloud illisible.")
            << greeting;
    }
}

TEST(CloudEngine, without_a_connection_stop_and_send_fail_and_close_does_nothing) {
    ScriptedCloud cloud("persistent");
    auto engine = CloudBridge::create(true, fast(cloud));
    engine->close();
    engine->close();
    EXPECT_EQ(failure_of([&] { engine->stop(); }), "RuntimeError: " + NO_CONNECTION);
    EXPECT_EQ(failure_of([&] { engine->send_audio("x"); }), "RuntimeError: " + NO_CONNECTION);
    EXPECT_EQ(cloud.count("CONNECT", 200ms), 0);
}

TEST(CloudEngine, a_failing_text_callback_ends_the_connection_and_the_dictation) {
    ScriptedCloud cloud("persistent");
    auto engine = CloudBridge::create(true, fast(cloud));
    engine->set_on_text([](const std::string&) { throw RuntimeError("xdotool a échoué"); });
    engine->start();
    engine->send_audio("a");
    EXPECT_EQ(cloud.server.expect_json("CLOSED")["code"], 1000);  // the reader closed the connection
    // The typing failure is the dictation's, whichever call meets the closed connection.
    EXPECT_EQ(failure_of([&] { engine->send_audio("b"); }), "RuntimeError: xdotool a échoué");
    EXPECT_EQ(failure_of([&] { engine->stop(); }), "RuntimeError: xdotool a échoué");
}

TEST(CloudEngine, closing_and_dropping_the_engine_while_a_dictation_and_the_maintenance_run) {
    ScriptedCloud cloud("persistent");
    CloudOptions options = fast(cloud);
    options.maintenance_period = 5ms;
    options.reader_join = 0ms;  // readers outlive close
    for (int round = 0; round < 5; ++round) {
        auto engine = CloudBridge::create(true, options);
        // The readers outlive this round, so the text they may still hand over goes to a sink
        // they share rather than to one on this round's stack.
        auto pieces = std::make_shared<Pieces>();
        engine->set_on_text([pieces](const std::string& piece) { pieces->callback()(piece); });
        engine->preconnect();
        std::atomic<bool> streaming{false};
        std::string failure;
        std::thread dictation([engine, &streaming, &failure] {
            failure = failure_of([&] {
                engine->start();
                streaming = true;
                for (;;) {
                    engine->send_audio(std::string(320, '\0'));
                    std::this_thread::sleep_for(1ms);
                }
            });
        });
        while (!streaming) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * round));
        engine->close();
        engine.reset();  // the dictation thread holds the last reference
        dictation.join();
        // Whichever operation meets the closed engine fails with an error, never a crash.
        EXPECT_NE(failure, NOTHING_RAISED);
    }
}

TEST(CloudEngine, an_engine_dropped_without_close_lets_its_maintenance_and_connection_go) {
    ScriptedCloud cloud("persistent");
    CloudOptions options = fast(cloud);
    options.maintenance_period = 5ms;
    auto engine = CloudBridge::create(true, options);
    engine->preconnect();
    cloud.server.expect_json("CONNECT");
    engine.reset();
    EXPECT_EQ(cloud.server.expect_json("CLOSED")["code"], 1000);
    EXPECT_EQ(cloud.count("CONNECT", 200ms), 0);
}

}  // namespace
}  // namespace parlomo::testing
