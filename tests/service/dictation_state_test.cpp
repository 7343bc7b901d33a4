// "toggle" and the dictation thread: starting, dictating, finalizing, restart-pending, the
// end of a dictation, and the failures that leave the service idle with a fresh engine.
#include <gtest/gtest.h>

#include <system_error>

#include "core/errors.h"
#include "service_harness.h"

namespace parlomo::testing {
namespace {

// The toggle reply carries the same word in status and status_code, alongside ok.
Json reply_with(const std::string& status) {
    Json reply = Json::object();
    reply["ok"] = true;
    reply["status"] = status;
    reply["status_code"] = status;
    return reply;
}

TEST(Dictation, toggle_walks_through_starting_dictating_finalizing_and_restart_pending) {
    ServiceHarness h;
    // Holding start and stop keeps the dictation in starting and then in finalizing long enough
    // for each state to be observed.
    h.engines->set_script([](FakeEngine& engine) {
        engine.hold("start");
        engine.hold("stop");
    });
    h.start();
    auto engine = h.engines->latest();

    // toggle answers starting at once, even though the engine's start is still held.
    EXPECT_EQ(h.request("toggle"), reply_with("starting"));
    Json status = h.request("status");
    EXPECT_EQ(status["recording"], true);
    EXPECT_EQ(status["finalizing"], false);
    EXPECT_EQ(status["status"], "starting");
    EXPECT_GE(status["elapsed_ms"].get<long long>(), 0);
    EXPECT_LT(status["elapsed_ms"].get<long long>(), 5000);

    ASSERT_TRUE(engine->wait_for_call("start"));
    engine->release("start");
    EXPECT_EQ(h.wait_status_code("dictating")["status"], "dictating");
    ASSERT_TRUE(engine->wait_for_call("send_audio"));
    // With no settings written, the engine is started with fr-FR, and the preconnect call follows
    // it.
    EXPECT_EQ(engine->calls()[1], "start fr-FR");
    EXPECT_EQ(engine->calls()[2], "preconnect");

    EXPECT_EQ(h.request("toggle"), reply_with("finalizing"));
    status = h.request("status");
    EXPECT_EQ(status["recording"], true);
    EXPECT_EQ(status["finalizing"], true);
    ASSERT_TRUE(engine->wait_for_call("stop"));
    // By the time stop is called, the audio source has already been finished.
    EXPECT_TRUE(h.sources->latest()->finished());

    long long before_restart = h.request("status")["elapsed_ms"];
    EXPECT_EQ(h.request("toggle"), reply_with("restart-pending"));
    // A second toggle while finalizing answers the same and queues nothing more; the start count
    // of 2 checked below proves it.
    EXPECT_EQ(h.request("toggle"), reply_with("restart-pending"));
    status = h.request("status");
    EXPECT_EQ(status["status"], "restart-pending");
    // While the restart waits, elapsed_ms still counts on the first dictation's clock.
    EXPECT_GE(status["elapsed_ms"].get<long long>(), before_restart);

    // The queued dictation starts when this one ends, with its own clock.
    std::this_thread::sleep_for(30ms);
    long long finishing = h.request("status")["elapsed_ms"];
    // start is held again before stop is released, so the queued dictation stops in starting where
    // its fresh clock can be compared with finishing.
    engine->hold("start");
    engine->release("stop");
    ASSERT_TRUE(engine->wait_for_call("start", 2));
    status = h.request("status");
    EXPECT_EQ(status["status"], "starting");
    EXPECT_EQ(status["recording"], true);
    EXPECT_EQ(status["finalizing"], false);
    EXPECT_LT(status["elapsed_ms"].get<long long>(), finishing);
    EXPECT_EQ(h.log->count_starting("restart queued during finalization"), 1u);
    // The restarted dictation opens a second audio source.
    EXPECT_EQ(h.sources->made().size(), 2u);

    engine->release("start");
    h.wait_status_code("dictating");
    EXPECT_EQ(h.request("toggle"), reply_with("finalizing"));
    status = h.wait_status_code("ready");
    EXPECT_EQ(status["recording"], false);
    EXPECT_EQ(status["finalizing"], false);
    EXPECT_EQ(status["elapsed_ms"], 0);
    EXPECT_EQ(status["status_detail"], "");
    // Exactly one restart, and the same engine throughout: nothing failed.
    EXPECT_EQ(engine->count("start"), 2u);
    EXPECT_EQ(h.engines->size(), 1u);
    EXPECT_EQ(engine->count("close"), 0u);
    EXPECT_GT(engine->audio_bytes(), 0u);
}

TEST(Dictation, quit_during_finalisation_drops_the_queued_restart) {
    ServiceHarness h;
    h.engines->set_script([](FakeEngine& engine) { engine.hold("stop"); });
    h.start();
    auto engine = h.engines->latest();
    h.request("toggle");
    h.wait_status_code("dictating");
    EXPECT_EQ(h.request("toggle"), reply_with("finalizing"));
    EXPECT_EQ(h.request("toggle"), reply_with("restart-pending"));
    // quit answers stopped and the server joins with 0 even while stop is still held.
    EXPECT_EQ(h.exchange("quit\n"), "{\"ok\": true, \"status_code\": \"stopped\"}\n");
    EXPECT_EQ(h.join(), 0);

    engine->release("stop");
    h.wait_status([](const Json& s) { return s["recording"] == false; });
    std::this_thread::sleep_for(50ms);
    // The daemon still answers status directly after its server loop has ended; the restart never
    // ran, since start was called once.
    EXPECT_EQ(h.daemon->command("status")["recording"], false);
    EXPECT_EQ(engine->count("start"), 1u);
    EXPECT_EQ(h.log->count_starting("restart queued during finalization"), 0u);
}

TEST(Dictation, a_failure_ends_with_error_its_message_and_a_fresh_engine) {
    struct Row {
        const char* name;
        std::function<void(ServiceHarness&)> before_toggle;
        std::string detail;
        // Optional step run after the toggle; nullptr means the row needs none.
        std::function<void(ServiceHarness&)> after_toggle = nullptr;
    };
    const std::vector<Row> rows = {
        {"engine start fails with French text",
         [](ServiceHarness& h) {
             h.engines->latest()->fail("start", [] { throw RuntimeError("Échec du serveur « test »"); });
         },
         "Échec du serveur « test »"},
        {"engine error with a blank message",
         [](ServiceHarness& h) { h.engines->latest()->fail("start", [] { throw TimeoutError("  "); }); },
         "TimeoutError"},
        {"audio stream ends",
         [](ServiceHarness& h) { h.engines->latest()->hold("start"); },
         "La capture du microphone s'est arrêtée.",
         [](ServiceHarness& h) {
             ASSERT_TRUE(h.engines->latest()->wait_for_call("start"));
             h.sources->latest()->end_stream();
             h.engines->latest()->release("start");
         }},
        {"sending audio fails",
         [](ServiceHarness& h) {
             h.engines->latest()->fail("send_audio", [] { throw ConnectionError("Connexion WebSocket fermée."); });
         },
         "Connexion WebSocket fermée."},
        {"no microphone",
         [](ServiceHarness& h) { h.sources->fail_open(std::make_exception_ptr(RuntimeError("Pas de micro."))); },
         "Pas de micro."},
    };
    // Each row gets its own harness, so no engine or source carries over from one case to the
    // next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ServiceHarness h;
        h.start();
        auto first = h.engines->latest();
        row.before_toggle(h);
        EXPECT_EQ(h.request("toggle"), reply_with("starting"));
        if (row.after_toggle) row.after_toggle(h);
        Json status = h.wait_status_code("error");
        EXPECT_EQ(status["status_detail"], row.detail);
        EXPECT_EQ(status["recording"], false);
        EXPECT_EQ(status["finalizing"], false);
        EXPECT_EQ(status["elapsed_ms"], 0);
        EXPECT_EQ(h.log->count_starting("dictation failed: " + row.detail), 1u);
        // The failed engine was closed and replaced by one that has not been used.
        EXPECT_EQ(first->count("close"), 1u);
        ASSERT_EQ(h.engines->size(), 2u);
        EXPECT_EQ(h.daemon->bridge(), h.engines->latest());
        EXPECT_TRUE(h.engines->latest()->calls().empty());
        // With no microphone no source may have been made; when there is one, it must have been
        // aborted.
        if (auto source = h.sources->latest()) {
            EXPECT_TRUE(source->aborted());
        }
        // Replies carry French text as UTF-8, not escapes.
        auto raw = h.exchange("status\n");
        ASSERT_TRUE(raw);
        EXPECT_NE(raw->find("\"status_detail\": \"" + row.detail + "\""), std::string::npos) << *raw;

        // The next toggle clears the detail.
        h.sources->fail_open(nullptr);
        h.engines->latest()->hold("start");
        EXPECT_EQ(h.request("toggle"), reply_with("starting"));
        EXPECT_EQ(h.request("status")["status_detail"], "");
        h.engines->latest()->release("start");
        h.wait_status_code("dictating");
        h.request("toggle");
        EXPECT_EQ(h.wait_status_code("ready")["status_detail"], "");
    }
}

TEST(Dictation, a_restart_that_cannot_start_its_thread_leaves_the_service_idle) {
    ServiceHarness h;
    std::atomic<int> threads{0};
    std::atomic<bool> refuse{false};
    // Every thread the service starts goes through this hook; once refuse is set, creating a
    // thread throws EAGAIN as std::system_error, as std::thread does when it cannot start one.
    h.options.start_thread = [&](std::function<void()> body) {
        ++threads;
        if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread(std::move(body)).detach();
    };
    h.engines->set_script([](FakeEngine& engine) { engine.hold("stop"); });
    h.start();
    auto engine = h.engines->latest();
    h.request("toggle");
    h.wait_status_code("dictating");
    h.request("toggle");
    EXPECT_EQ(h.request("toggle"), reply_with("restart-pending"));
    // Only the restart queued during finalization hits the refusal, because the first dictation's
    // thread is already running.
    refuse = true;
    engine->release("stop");
    Json status = h.wait_status_code("error");
    EXPECT_EQ(status["recording"], false);
    EXPECT_EQ(status["elapsed_ms"], 0);
    EXPECT_NE(status["status_detail"].get<std::string>().find("Impossible de démarrer"), std::string::npos);
    // The service itself goes on.
    refuse = false;
    // After the failed restart, the service accepts a new toggle once threads can be created
    // again.
    EXPECT_EQ(h.request("toggle"), reply_with("starting"));
}

}  // namespace
}  // namespace parlomo::testing
