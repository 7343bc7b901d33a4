// Starting the integrated server: provisioning, launch and readiness target by target, the
// states that follow, and the starts that a reconfiguration or a stop cancels.
#include <signal.h>

#include <thread>

#include "core/private_files.h"
#include "supervisor_support.h"

namespace parlomo::testing {
namespace {

// The fake answers "loading" and then "ready", so exactly two readiness requests reach it. A ready
// server with a live child makes ensure_started do nothing; after the child is killed, the next
// call starts over and launches again.
TEST(ServerStart, reaches_ready_on_the_first_target_and_reuses_a_ready_child) {
    FakeParlomoServer fake(Json{{"answers", {loading_answer(), ready_answer()}}});
    FakeProvisioning provisioning;
    auto log = std::make_shared<LogLines>();
    StatusTexts statuses;
    IntegratedServerProcess server(fake.port, statuses.callback(), options_for(fake, provisioning, log));
    // configure enables the supervisor but starts nothing, so the state stays "stopped" until
    // ensure_started.
    server.configure(true, fake.port);
    EXPECT_EQ(server.state(), "stopped");

    server.ensure_started();
    EXPECT_EQ(server.state(), "ready");
    EXPECT_EQ(server.detail(), "");
    EXPECT_EQ(server.provider(), "cpu");
    EXPECT_EQ(server.device(), "CPU");
    EXPECT_EQ(server.public_host(), "0.0.0.0");
    // token() is the stored key without its newline.
    EXPECT_EQ(server.token() + "\n", read_file(fake.data / "integrated-server-token.txt"));
    // PREPARING comes first, then the provisioning's own progress text.
    EXPECT_EQ(statuses.texts(), (std::vector<std::string>{PREPARING, "Vérification de Whisper 100 %"}));
    EXPECT_EQ(provisioning.calls(),
              (std::vector<std::string>{"targets", "ensure ctranslate2 " + fake.data.string()}));
    const std::string ready_line = "integrated server ready endpoint=ws://192.168.1.20:" + std::to_string(fake.port) +
                                   "/v1/realtime provider=cpu";
    EXPECT_EQ(log->starting("integrated server ready"), std::vector<std::string>{ready_line});
    EXPECT_EQ(fake.events("request").size(), 2u);

    // Ready with a live child: nothing more happens.
    server.ensure_started();
    EXPECT_EQ(statuses.texts().size(), 2u);
    EXPECT_EQ(log->starting("integrated server ready").size(), 1u);
    EXPECT_EQ(fake.events("start").size(), 1u);

    // The child ended meanwhile: the next start begins again from the first target.
    const int pid = fake.events("start")[0]["pid"];
    ::kill(pid, SIGKILL);
    // The process group must be gone, so the next ensure_started sees a dead child.
    ASSERT_TRUE(wait_group_gone(pid, 5s));
    server.ensure_started();
    EXPECT_EQ(server.state(), "ready");
    EXPECT_EQ(fake.events("start").size(), 2u);
    // The restart adds the same two status texts again.
    EXPECT_EQ(statuses.texts().size(), 4u);
    server.stop();
}

// Before configure(true, ...) and after stop(), ensure_started throws NOT_ACTIVE without
// provisioning anything or sending a status.
TEST(ServerStart, a_disabled_supervisor_refuses_and_changes_nothing) {
    FakeParlomoServer fake;
    FakeProvisioning provisioning;
    auto log = std::make_shared<LogLines>();
    StatusTexts statuses;
    IntegratedServerProcess server(fake.port, statuses.callback(), options_for(fake, provisioning, log));
    EXPECT_EQ(failure_of<RuntimeError>([&] { server.ensure_started(); }), NOT_ACTIVE);
    server.configure(true, fake.port);
    server.stop();
    EXPECT_EQ(failure_of<RuntimeError>([&] { server.ensure_started(); }), NOT_ACTIVE);
    EXPECT_EQ(server.state(), "stopped");
    EXPECT_TRUE(provisioning.calls().empty());
    EXPECT_TRUE(statuses.texts().empty());
}

// The first child prints two error lines and exits after 0.1 s with code 3 while only ever
// answering "loading", so the cuda target fails. The fallback log line carries those error lines
// joined by " · ".
TEST(ServerStart, falls_back_target_by_target_and_reports_every_failure) {
    // The first child dies with two error lines; the fake is made ready for the second.
    FakeParlomoServer fake(Json{{"stderr", {"CUDA driver too old", "cannot load model"}},
                                {"exit_after", 0.1},
                                {"exit_code", 3},
                                {"answers", {loading_answer()}}});
    FakeProvisioning provisioning;
    provisioning.targets = {CUDA, CPU};
    // Runs during the second target's provisioning and makes the fake answer "ready" before the
    // cpu launch.
    provisioning.during[2] = [&](const StatusFn&) { fake.set_scenario(Json{{"answers", {ready_answer()}}}); };
    auto log = std::make_shared<LogLines>();
    IntegratedServerProcess server(fake.port, nullptr, options_for(fake, provisioning, log));
    server.configure(true, fake.port);
    server.ensure_started();
    EXPECT_EQ(server.state(), "ready");
    EXPECT_EQ(server.provider(), "cpu");
    EXPECT_EQ(server.device(), "CPU");
    ASSERT_EQ(fake.events("start").size(), 2u);
    // The failed child's process group is gone.
    EXPECT_FALSE(process_group_alive(fake.events("start")[0]["pid"]));
    const auto lines = log->lines();
    auto at = [&](const std::string& prefix) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    ASSERT_NE(at("integrated server provider fallback"), lines.end());
    EXPECT_EQ(*at("integrated server provider fallback"),
              "integrated server provider fallback from=cuda error=CUDA driver too old · cannot load model");
    // The fallback line is logged before the ready line.
    EXPECT_LT(at("integrated server provider fallback"), at("integrated server ready"));
    server.stop();

    // Every target failing: the failures joined, in the order tried, each message as it is
    // (an empty one too: the provider names the failure).
    FakeProvisioning failing;
    failing.targets = {CUDA, CPU};
    failing.during[1] = [](const StatusFn&) { throw IOError("téléchargement interrompu"); };
    failing.during[2] = [](const StatusFn&) { throw ValueError(""); };
    auto log2 = std::make_shared<LogLines>();
    IntegratedServerProcess second(fake.port, nullptr, options_for(fake, failing, log2));
    second.configure(true, fake.port);
    const std::string joined = "cuda: téléchargement interrompu ; cpu: ";
    EXPECT_EQ(failure_of<RuntimeError>([&] { second.ensure_started(); }), joined);
    EXPECT_EQ(second.state(), "error");
    EXPECT_EQ(second.detail(), joined);
    EXPECT_EQ(log2->starting("integrated server provider fallback"),
              (std::vector<std::string>{"integrated server provider fallback from=cuda error=téléchargement interrompu",
                                        "integrated server provider fallback from=cpu error="}));
    // The count is still the two starts from the first half: a failed provisioning launches
    // nothing.
    EXPECT_EQ(fake.events("start").size(), 2u) << "nothing launched for a target whose provisioning failed";
}

// An empty target list throws and leaves "error" with the same message.
TEST(ServerStart, no_target_or_a_failed_target_list_ends_in_error) {
    FakeParlomoServer fake;
    FakeProvisioning provisioning;
    provisioning.targets = {};
    auto log = std::make_shared<LogLines>();
    IntegratedServerProcess server(fake.port, nullptr, options_for(fake, provisioning, log));
    server.configure(true, fake.port);
    EXPECT_EQ(failure_of<RuntimeError>([&] { server.ensure_started(); }), "Aucune cible Premium compatible.");
    EXPECT_EQ(server.state(), "error");
    EXPECT_EQ(server.detail(), "Aucune cible Premium compatible.");

    // A list that cannot be made leaves "error" with its message, never "preparing".
    provisioning.targets_call = []() -> std::vector<PremiumTarget> { throw DecodeError("sortie GPU illisible"); };
    // The target list's own exception type passes through unchanged, and its message becomes the
    // detail.
    EXPECT_EQ(failure_of<DecodeError>([&] { server.ensure_started(); }), "sortie GPU illisible");
    EXPECT_EQ(server.state(), "error");
    EXPECT_EQ(server.detail(), "sortie GPU illisible");
    EXPECT_TRUE(fake.events("start").empty());
}

TEST(ServerStart, a_status_callback_that_raises_fails_that_target_only) {
    FakeParlomoServer fake(Json{{"answers", {ready_answer()}}});
    FakeProvisioning provisioning;
    provisioning.targets = {CUDA, CPU};
    auto log = std::make_shared<LogLines>();
    StatusTexts statuses;
    int raised = 0;
    // Throws only on the first PREPARING, which belongs to the cuda target, so only that target
    // fails.
    statuses.on_text = [&](const std::string& text) {
        if (text == PREPARING && raised++ == 0) throw RuntimeError("tableau de bord fermé");
    };
    IntegratedServerProcess server(fake.port, statuses.callback(), options_for(fake, provisioning, log));
    server.configure(true, fake.port);
    server.ensure_started();
    EXPECT_EQ(server.provider(), "cpu");
    EXPECT_EQ(log->starting("integrated server provider fallback"),
              std::vector<std::string>{"integrated server provider fallback from=cuda error=tableau de bord fermé"});
    EXPECT_EQ(fake.events("start").size(), 1u);
    server.stop();
}

// A stop that arrives mid-provisioning makes the next status call throw NOT_ACTIVE. That exception
// leaves ensure_started unchanged, the state ends "stopped", and no fallback to another target is
// tried.
TEST(ServerStart, a_stop_during_provisioning_ends_the_start_at_its_next_status_text) {
    FakeParlomoServer fake;
    FakeProvisioning provisioning;
    auto log = std::make_shared<LogLines>();
    IntegratedServerProcess server(fake.port, nullptr, options_for(fake, provisioning, log));
    std::string progress_error;
    provisioning.during[1] = [&](const StatusFn& on_status) {
        // Joining the thread makes the stop complete before on_status runs.
        std::thread([&] { server.stop(); }).join();  // the service's thread, while a download runs
        try {
            on_status("Téléchargement de Whisper 40 %");
        } catch (const RuntimeError& error) {
            progress_error = error.what();
            throw;
        }
    };
    server.configure(true, fake.port);
    EXPECT_EQ(failure_of<RuntimeError>([&] { server.ensure_started(); }), NOT_ACTIVE);
    EXPECT_EQ(progress_error, NOT_ACTIVE);
    EXPECT_EQ(server.state(), "stopped");
    EXPECT_TRUE(fake.events("start").empty());
    EXPECT_TRUE(log->starting("integrated server provider fallback").empty());
}

// A two-second poll interval keeps the readiness wait in its pause when the port changes. Ending
// within 1.5 s shows the pause is cut short, and the pgid check shows the spawned grandchild is
// gone too.
TEST(ServerStart, a_new_port_during_the_readiness_wait_ends_the_start_at_once_and_leaves_no_child) {
    FakeParlomoServer fake(Json{{"answers", {loading_answer()}}, {"grandchild", true}});
    FakeProvisioning provisioning;
    auto log = std::make_shared<LogLines>();
    auto options = options_for(fake, provisioning, log);
    options.poll_interval = 2s;  // the wait is in its pause when the change comes
    IntegratedServerProcess server(fake.port, nullptr, options);
    server.configure(true, fake.port);
    std::string outcome;
    std::chrono::steady_clock::time_point ended;
    std::thread start([&] {
        outcome = failure_of<RuntimeError>([&] { server.ensure_started(); });
        ended = std::chrono::steady_clock::now();
    });
    // The first readiness request and the grandchild must both exist before the reconfiguration.
    ASSERT_TRUE(fake.wait_event("request"));
    ASSERT_TRUE(fake.wait_event("grandchild"));
    const auto changed = std::chrono::steady_clock::now();
    server.configure(true, fake.port + 1);
    start.join();
    EXPECT_EQ(outcome, CHANGED);
    EXPECT_LT(ended - changed, 1500ms);
    EXPECT_EQ(server.state(), "stopped");
    EXPECT_EQ(server.process(), nullptr);
    // The child saw its stdin closed as part of the teardown.
    EXPECT_TRUE(fake.wait_event("stdin-closed"));
    EXPECT_TRUE(wait_group_gone(fake.events("start")[0]["pgid"], 3s)) << "the child and its group are gone";
    EXPECT_TRUE(log->starting("integrated server provider fallback").empty());
}

// The fake echoes its first input line to both streams, and the key is masked as "***" in what is
// logged. A later error reply containing the key is masked the same way in the detail and the log.
TEST(ServerStart, the_access_key_never_reaches_the_log) {
    FakeParlomoServer fake(Json{{"echo_token", true}, {"answers", {ready_answer()}}});
    FakeProvisioning provisioning;
    auto log = std::make_shared<LogLines>();
    IntegratedServerProcess server(fake.port, nullptr, options_for(fake, provisioning, log));
    server.configure(true, fake.port);
    server.ensure_started();
    ASSERT_TRUE(log->wait_for("integrated server error: received"));
    ASSERT_TRUE(log->wait_for("integrated server: received"));
    // Only the stdout copy is compared exactly; it shows the key replaced by "***".
    EXPECT_EQ(log->starting("integrated server: received"), std::vector<std::string>{"integrated server: received SERVER-TOKEN ***"});
    const std::string key = server.token();
    server.stop();

    // The key in the child's error reply is masked too, in the detail and the log.
    Json refusal = Json::object();
    refusal["json"] = Json{{"error", "jeton " + key + " refusé"}};
    fake.set_scenario(Json{{"answers", Json::array({refusal})}});
    EXPECT_EQ(failure_of<RuntimeError>([&] {
                  // configure enables the server again after the stop above.
                  server.configure(true, fake.port);
                  server.ensure_started();
              }),
              "cpu: jeton *** refusé");
    // The key appears nowhere in the whole log.
    EXPECT_EQ(log->joined().find(key), std::string::npos) << log->joined();
    EXPECT_EQ(server.detail().find(key), std::string::npos);
}

}  // namespace
}  // namespace parlomo::testing
