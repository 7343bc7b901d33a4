// The service's integrated server is the real supervisor: its status reports the supervisor's
// state, a settings reload follows the role, and "quit" stops the server child and its group.
#include <gtest/gtest.h>

#include "server/integrated_server.h"
#include "service_harness.h"
#include "support/fake_parlomo_server.h"

namespace parlomo::testing {
namespace {

// A canned health reply: HTTP 200 with a JSON body saying the model is loaded.
const Json READY = {{"status", 200}, {"json", {{"status", "ok"}, {"model_loaded", true}}}};

// One CPU target whose provisioning only reports.
void scripted_provisioning(ServiceHarness& h) {
    // One CPU target whose ensure_premium only reports a status text, so nothing is downloaded;
    // the 50 ms poll interval keeps readiness checks short.
    h.options.integrated_server.provisioning.premium_targets = [] {
        return std::vector<PremiumTarget>{{"ctranslate2", "cpu", "CPU"}};
    };
    h.options.integrated_server.provisioning.ensure_premium = [](const auto&, const auto&, const StatusFn& on_status) {
        on_status("Téléchargement de Whisper 100 %");
    };
    h.options.integrated_server.poll_interval = 50ms;
}

TEST(ServiceIntegratedServer, quit_stops_the_server_child_and_its_whole_group_within_the_bound) {
    FakeParlomoServer fake(Json{{"answers", {READY}}, {"grandchild", true}});
    ServiceHarness h;
    scripted_provisioning(h);
    h.start();
    auto& server = h.daemon->integrated_server();
    server.configure(true, fake.port);
    server.ensure_started();
    EXPECT_EQ(h.request("status")["server_state"], "ready");
    EXPECT_EQ(h.request("status")["server_endpoint"], "") << "the service's role stays client";
    ASSERT_TRUE(fake.wait_event("grandchild"));
    // The group id of the server's process is kept to check, after quit, that the grandchild went
    // too.
    const int group = fake.events("start")[0]["pgid"];
    // The preparation texts went through the service's own status callback.
    EXPECT_EQ(h.log->count_starting("Préparation du serveur Premium…"), 1u);

    const auto quit = std::chrono::steady_clock::now();
    EXPECT_EQ(h.exchange("quit\n"), "{\"ok\": true, \"status_code\": \"stopped\"}\n");
    // quit must return within 7 s, even with a grandchild in the server's group.
    EXPECT_LT(std::chrono::steady_clock::now() - quit, 7s);
    EXPECT_EQ(h.join(), 0);
    EXPECT_TRUE(wait_group_gone(group, 1s)) << "no process of the server's group is left";
    EXPECT_EQ(server.state(), "stopped");
    EXPECT_TRUE(fake.wait_event("stdin-closed"));
    // The server saw its stdin close and no signal was recorded, so closing stdin was enough to
    // stop it.
    EXPECT_TRUE(fake.events("signal").empty());
}

TEST(ServiceIntegratedServer, a_settings_reload_in_the_client_role_stops_a_running_server) {
    FakeParlomoServer fake(Json{{"answers", {READY}}});
    ServiceHarness h;
    scripted_provisioning(h);
    h.start();
    auto& server = h.daemon->integrated_server();
    server.configure(true, fake.port);
    server.ensure_started();
    const int pid = fake.events("start")[0]["pid"];
    // Reloading settings while the service's role is client stops the integrated server that was
    // started by hand.
    EXPECT_EQ(h.request("reload-settings")["ok"], true);
    EXPECT_EQ(h.request("status")["server_state"], "stopped");
    EXPECT_TRUE(wait_group_gone(pid, 3s));
    h.stop();
}

}  // namespace
}  // namespace parlomo::testing
