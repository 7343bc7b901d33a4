// Settings as the service sees them (normalised, reloaded on request), the engine rebuilt
// only when a deciding setting changed, and the engine preparation at start.
#include <gtest/gtest.h>

#include <system_error>

#include "core/errors.h"
#include "service/model_status.h"
#include "service_harness.h"

namespace parlomo::testing {
namespace {

// The settings file below asks for the local engine and the server role. The status still reports
// cloud and client, and no server endpoint, so the test requires normalisation to override those
// requests.
TEST(Settings, normalisation_shows_in_status_and_the_file_is_left_alone) {
    ServiceHarness h;
    const std::string text =
        "{\"dictation_language\": \"en-US\", \"engine\": \"local\", \"application_role\": \"server\", "
        "\"server_port\": \"9000\", \"extra\": 1}";
    h.write_settings(text);
    h.start();
    Json status = h.request("status");
    EXPECT_EQ(status["language"], "en-US");
    EXPECT_EQ(status["engine"], "cloud");
    EXPECT_EQ(status["model_engine"], "cloud");
    EXPECT_EQ(status["application_role"], "client");
    EXPECT_EQ(status["server_state"], "stopped");
    EXPECT_EQ(status["server_endpoint"], "");
    // The port is written as the string "9000" but must come out as the number 9000 in the
    // normalised settings.
    EXPECT_EQ(h.daemon->settings().server_port, 9000);
    // Normalising must not write back. The file keeps its exact text, including the unknown
    // "extra" key.
    EXPECT_EQ(read_file(h.options.settings_file), text);
}

TEST(Settings, reload_rebuilds_the_engine_only_when_a_deciding_setting_changed) {
    struct Row {
        const char* file;
        bool rebuild;
        const char* initial = nullptr;  // the settings file the service starts with
    };
    // Rows marked for a rebuild change a deciding setting: final correction, server port, URL or
    // token. Language, microphone and timeout changes keep the engine, and so do engine or role
    // requests, because normalisation overrides them. Malformed text normalises like an empty
    // file, so it rebuilds only when the starting file had a server URL to lose.
    const std::vector<Row> rows = {
        {"{}", false},
        {"{\"premium_final_correction\": false}", true},
        {"{\"server_port\": 9000}", true},
        {"{\"server_url\": \"wss://example.org/v1/realtime\"}", true},
        {"{\"server_token\": \"secret\"}", true},
        {"{\"dictation_language\": \"de-DE\", \"microphone\": \"usb\", \"silence_timeout_ms\": 0}", false},
        {"{\"engine\": \"local\", \"application_role\": \"server\"}", false},
        {"not json at all", false},
        {"not json at all", true, "{\"server_url\": \"wss://example.org/v1/realtime\"}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        ServiceHarness h;
        if (row.initial) h.write_settings(row.initial);
        h.start();
        // Waiting for "ready" and then for the first engine's preconnect settles the start-up, so
        // every later call or close comes from the reload.
        h.wait_status([](const Json& s) { return s["model_status"] == "ready"; });
        auto first = h.engines->latest();
        ASSERT_TRUE(first->wait_for_call("preconnect"));
        // Left at 99 unless the factory builds another engine. Since 99 can never equal 0, a
        // missing rebuild cannot pass the check below.
        size_t closes_when_second_was_built = 99;
        // The script runs each time the factory builds an engine. It records how often the first
        // engine had been closed at that moment, which proves the old engine is closed only after
        // its successor exists.
        h.engines->set_script([&](FakeEngine&) { closes_when_second_was_built = first->count("close"); });

        h.write_settings(row.file);
        Json reply = h.request("reload-settings");
        EXPECT_EQ(reply, Json::parse("{\"ok\": true, \"status\": \"ready\", \"status_code\": \"ready\"}"));

        // The third argument turns off throwing, so "not json at all" still yields a value to
        // normalise as the expected settings.
        Settings expected = normalize_settings(Json::parse(row.file, nullptr, false));
        EXPECT_EQ(h.daemon->settings(), expected);
        Json status = h.request("status");
        EXPECT_EQ(status["language"], expected.dictation_language);
        EXPECT_EQ(status["engine"], "cloud");
        EXPECT_EQ(status["application_role"], "client");
        EXPECT_EQ(status["server_state"], "stopped");
        EXPECT_EQ(status["model_status"], "ready");
        EXPECT_EQ(status["model_progress"], 100);
        if (row.rebuild) {
            ASSERT_EQ(h.engines->size(), 2u);
            EXPECT_EQ(closes_when_second_was_built, 0u);
            EXPECT_EQ(first->count("close"), 1u);
            EXPECT_EQ(h.daemon->bridge(), h.engines->latest());
            EXPECT_EQ(h.engines->latest()->final_correction, expected.premium_final_correction);
            // The new engine connects at the next dictation, not now.
            EXPECT_TRUE(h.engines->latest()->calls().empty());
        } else {
            EXPECT_EQ(h.engines->size(), 1u);
            EXPECT_EQ(first->count("close"), 0u);
        }
        // Reloading the same file again changes nothing more.
        h.request("reload-settings");
        EXPECT_EQ(h.engines->size(), row.rebuild ? 2u : 1u);
    }
}

TEST(Settings, reload_during_a_dictation_waits_for_its_end_and_applies_before_a_restart) {
    ServiceHarness h;
    // Holding "stop" keeps the dictation from finishing until it is released below. This leaves a
    // window in which reloads must be deferred.
    h.engines->set_script([](FakeEngine& engine) { engine.hold("stop"); });
    h.start();
    auto first = h.engines->latest();
    h.request("toggle");
    h.wait_status_code("dictating");

    h.write_settings("{\"dictation_language\": \"de-DE\", \"premium_final_correction\": false}");
    Json reply = h.request("reload-settings");
    // A reload during a dictation replies with the current status and applies nothing yet. A
    // second request changes nothing either.
    EXPECT_EQ(reply["status"], "dictating");
    EXPECT_EQ(h.request("reload-settings")["status"], "dictating");
    // fr-FR is the language the service started with. It still shows because the reload is
    // postponed.
    EXPECT_EQ(h.request("status")["language"], "fr-FR");
    EXPECT_EQ(h.engines->size(), 1u);

    // The first toggle stops the dictation, whose stop is held. The second toggle, during that
    // finish, queues a new dictation, reported as restart-pending.
    h.request("toggle");
    EXPECT_EQ(h.request("toggle")["status"], "restart-pending");
    // Engines built from here on hold "start", so the queued dictation's first call can be checked
    // before it goes on.
    h.engines->set_script([](FakeEngine& engine) { engine.hold("start"); });
    first->release("stop");

    // One reload at the end, before the queued dictation, which uses the new engine. The status
    // is asked once that engine exists: one asked just before could predate the reload.
    h.wait_status([&](const Json&) { return h.engines->size() == 2; });
    ASSERT_EQ(h.engines->size(), 2u);
    ASSERT_EQ(h.request("status")["language"], "de-DE");
    auto second = h.engines->latest();
    ASSERT_TRUE(second->wait_for_call("start"));
    // The queued dictation starts with the reloaded language, so the reload ran before it.
    EXPECT_EQ(second->calls().front(), "start de-DE");
    EXPECT_FALSE(second->final_correction);
    // Two reload requests still close the first engine only once.
    EXPECT_EQ(first->count("close"), 1u);
    EXPECT_EQ(h.engines->size(), 2u);
    second->release("start");
    h.wait_status_code("dictating");
    h.request("toggle");
    h.wait_status_code("ready");
    EXPECT_EQ(h.engines->size(), 2u);
}

TEST(Preparation, one_worker_at_a_time_and_a_new_one_once_it_has_finished) {
    ServiceHarness h;
    // Holding "preconnect" keeps the first worker busy, so a second start can be tried while it
    // runs.
    h.engines->set_script([](FakeEngine& engine) { engine.hold("preconnect"); });
    // build() without start(): no serve loop runs, so the test starts the preparation worker by
    // hand.
    auto& daemon = h.build();
    auto engine = h.engines->latest();

    EXPECT_TRUE(daemon._start_model_prefetch());
    ASSERT_TRUE(engine->wait_for_call("preconnect"));
    // The model is declared ready before the pre-connection returns.
    EXPECT_EQ(daemon.command("status")["model_status"], "ready");
    // A second start is refused while a worker runs, and no second preconnect is made.
    EXPECT_FALSE(daemon._start_model_prefetch());
    EXPECT_EQ(engine->count("preconnect"), 1u);

    engine->release("preconnect");
    auto deadline = std::chrono::steady_clock::now() + 5s;
    bool restarted = false;
    // The worker clears its busy mark only after the release, on its own thread, so starting is
    // retried for up to five seconds.
    while (!(restarted = daemon._start_model_prefetch()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(restarted);
    EXPECT_TRUE(engine->wait_for_call("preconnect", 2));
}

TEST(Preparation, failed_preconnect_is_deferred_and_the_model_stays_ready) {
    ServiceHarness h;
    h.engines->set_script([](FakeEngine& engine) {
        // The pre-connection throws ConnectionError each time it is called.
        engine.fail("preconnect", [] { throw ConnectionError("Le serveur a fermé la connexion."); });
    });
    h.start();
    ASSERT_TRUE(h.log->wait_for("cloud preconnect deferred: "));
    // The deferred line starts with the exception's type name. It is logged once, and the model
    // status is untouched.
    EXPECT_EQ(h.log->count_starting("cloud preconnect deferred: ConnectionError"), 1u);
    Json status = h.request("status");
    EXPECT_EQ(status["model_status"], "ready");
    EXPECT_EQ(status["model_progress"], 100);
}

TEST(Preparation, a_worker_that_fails_or_cannot_start_never_blocks_the_next_one) {
    ServiceHarness h;
    bool refuse = true;
    // The thread starter throws a system error while refuse is set, standing for a system that
    // cannot create threads.
    h.options.start_thread = [&refuse](std::function<void()> body) {
        if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread(std::move(body)).detach();
    };
    auto& daemon = h.build();
    // The thread-start failure must surface as RuntimeError. It must not leave a worker marked as
    // running, or the later starts would be refused.
    EXPECT_THROW(daemon._start_model_prefetch(), RuntimeError);

    // A worker whose pre-connection fails, while the log cannot even say so.
    refuse = false;
    h.engines->latest()->fail("preconnect", [] { throw RuntimeError("x"); });
    // The worker's failure cannot even be logged, yet it must still clear its busy mark.
    h.log->set_failing(true);
    EXPECT_TRUE(daemon._start_model_prefetch());
    auto deadline = std::chrono::steady_clock::now() + 5s;
    bool again = false;
    while (!(again = daemon._start_model_prefetch()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(again);
    h.engines->latest()->wait_for_call("preconnect", 2);
    h.log->set_failing(false);
}

TEST(ModelStatus, preparation_texts_become_the_model_state) {
    struct Row {
        const char* text;
        const char* status;
        int progress;
        const char* engine;
    };
    // Each row starts from a ready cloud state at 100. 150% is capped at 100, 1234% is not taken
    // as progress, and 5.5 is cut to 5. "Échec" in any case, with or without the accent, means an
    // error.
    const std::vector<Row> rows = {
        {"Téléchargement du modèle 42 %", "downloading", 42, "cloud"},
        {"Téléchargement 42%", "downloading", 42, "cloud"},
        {"chargement 150%", "downloading", 100, "cloud"},
        {"fichier 1234%", "preparing", -1, "cloud"},
        {"avance 5.5%", "downloading", 5, "cloud"},
        {"\xD9\xA4\xD9\xA2%", "downloading", 42, "cloud"},  // Arabic-Indic digits
        {"ÉCHEC à 40 %", "error", -1, "cloud"},
        {"Echec du serveur", "error", -1, "cloud"},
        {"Préparation du moteur local", "preparing", -1, "local"},
        {"modèle base 10 %", "downloading", 10, "local"},
        {"Démarrage", "preparing", -1, "cloud"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        service::ModelState state = service::apply_preparation_text({"ready", 100, "", "cloud"}, row.text);
        EXPECT_EQ(state.status, row.status);
        EXPECT_EQ(state.progress, row.progress);
        // The detail is always the text as given.
        EXPECT_EQ(state.detail, row.text);
        EXPECT_EQ(state.engine, row.engine);
    }
    // "local" sticks once seen.
    auto state = service::apply_preparation_text({"ready", 100, "", "local"}, "Démarrage");
    EXPECT_EQ(state.engine, "local");
}

TEST(ModelStatus, the_supervisor_callback_logs_the_text_and_sets_the_status_fields) {
    ServiceHarness h;
    auto& daemon = h.build();
    // The callback is called directly, with no serve loop running.
    daemon._on_model_status("Téléchargement du moteur local 7 %");
    EXPECT_EQ(h.log->lines().back(), "Téléchargement du moteur local 7 %");
    Json status = daemon.command("status");
    EXPECT_EQ(status["model_status"], "downloading");
    EXPECT_EQ(status["model_progress"], 7);
    EXPECT_EQ(status["model_status_detail"], "Téléchargement du moteur local 7 %");
    // The local engine is recognised from the text itself.
    EXPECT_EQ(status["model_engine"], "local");

    // A text that cannot be logged still reaches the status.
    h.log->set_failing(true);
    // "échec" sets the error status even though its log line is dropped.
    daemon._on_model_status("échec");
    h.log->set_failing(false);
    EXPECT_EQ(daemon.command("status")["model_status"], "error");
}

}  // namespace
}  // namespace parlomo::testing
