// The supervisor's fields, its operation guard, and how configure and stop follow the
// service's settings and stop a child step by step.
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "supervisor_support.h"

namespace parlomo::testing {
namespace {

// A supervisor built with only a port is disabled and stopped, has no child, and starts at
// operation generation 0 with an unset cancel event; the provider, device, token and public host
// start at the values checked here.
TEST(SupervisorState, a_new_supervisor_is_stopped_and_runs_nothing) {
    IntegratedServerProcess server(8765);
    EXPECT_EQ(server.state(), "stopped");
    EXPECT_EQ(server.detail(), "");
    EXPECT_FALSE(server.enabled());
    EXPECT_EQ(server.provider(), "auto");
    EXPECT_EQ(server.device(), "SERVER");
    EXPECT_EQ(server.token(), "");
    EXPECT_EQ(server.public_host(), "0.0.0.0");
    EXPECT_EQ(server.port(), 8765);
    EXPECT_EQ(server.process(), nullptr);
    EXPECT_EQ(server._operation_generation_value(), 0u);
    EXPECT_FALSE(server._operation_cancel_event()->is_set());
}

TEST(SupervisorState, invalidation_makes_every_earlier_operation_stale) {
    IntegratedServerProcess server(8765);
    server.configure(true, 8765);
    const auto generation = server._operation_generation_value();
    const auto event = server._operation_cancel_event();
    // The pair read just now is current, so this call returns without throwing.
    server._require_current_operation(generation, event);
    // A fresh event that is not the operation's own does not make it current.
    EXPECT_EQ(failure_of<IntegratedServerOperationCancelled>(
                  [&] { server._require_current_operation(generation, std::make_shared<OperationEvent>()); }),
              CHANGED);

    // Changing the port while enabled is one invalidation: it sets the old event, raises the
    // generation by one and hands out a fresh unset event, so the earlier pair fails with CHANGED.
    server.configure(true, 9000);  // another port: one invalidation
    EXPECT_TRUE(event->is_set());
    EXPECT_EQ(server._operation_generation_value(), generation + 1);
    EXPECT_NE(server._operation_cancel_event(), event);
    EXPECT_FALSE(server._operation_cancel_event()->is_set());
    EXPECT_EQ(failure_of<IntegratedServerOperationCancelled>([&] { server._require_current_operation(generation, event); }),
              CHANGED);
    // Repeating the same enabled port with the same settings leaves the generation as it is, so
    // operations already under way stay current.
    server.configure(true, 9000);  // same port, enabled: nothing changes
    EXPECT_EQ(server._operation_generation_value(), generation + 1);

    const auto later = server._operation_cancel_event();
    // After a stop and a fresh enable, the generation stands one above its value before the stop,
    // and the pair read before the stop is refused.
    server.stop();
    server.configure(true, 9000);  // enabled again, still stale
    EXPECT_EQ(server._operation_generation_value(), generation + 2);
    EXPECT_EQ(failure_of<IntegratedServerOperationCancelled>(
                  [&] { server._require_current_operation(generation + 1, later); }),
              CHANGED);
    // Once stopped, even the pair read just now fails, and the reason given is NOT_ACTIVE rather
    // than CHANGED.
    server.stop();
    EXPECT_EQ(failure_of<IntegratedServerOperationCancelled>(
                  [&] { server._require_current_operation(generation + 2, server._operation_cancel_event()); }),
              NOT_ACTIVE);
}

// The callback receives each text, and the operation is checked again after the callback returns,
// so a reconfigure made inside the callback surfaces at once as CHANGED.
TEST(SupervisorState, status_texts_go_out_only_for_a_current_operation) {
    StatusTexts statuses;
    IntegratedServerProcess server(8765, statuses.callback());
    server.configure(true, 8765);
    auto generation = server._operation_generation_value();
    auto event = server._operation_cancel_event();
    server._emit_for_operation(generation, event, "un");
    // A change made while the callback runs is noticed as soon as it returns.
    statuses.on_text = [&](const std::string&) { server.configure(true, 8766); };
    // StatusTexts records the text before it runs the hook, so "deux" is kept even though this
    // emit throws.
    EXPECT_EQ(failure_of<IntegratedServerOperationCancelled>([&] { server._emit_for_operation(generation, event, "deux"); }),
              CHANGED);
    statuses.on_text = nullptr;
    // A stale operation reports nothing.
    EXPECT_THROW(server._emit_for_operation(generation, event, "trois"), IntegratedServerOperationCancelled);
    EXPECT_EQ(statuses.texts(), (std::vector<std::string>{"un", "deux"}));

    // With no status callback, an emit for a current operation simply returns.
    IntegratedServerProcess silent(8765);
    silent.configure(true, 8765);
    silent._emit_for_operation(silent._operation_generation_value(), silent._operation_cancel_event(), "rien");
}

// The endpoint host comes from PARLOMO_SERVER_HOST through the host probes. Port 0 is accepted at
// construction, but the endpoint refuses it.
TEST(SupervisorState, endpoint_follows_the_port_and_fails_for_a_bad_one) {
    IntegratedServerOptions options;
    options.host_probes.env = fixed_environment({{"PARLOMO_SERVER_HOST", "10.1.2.3"}});
    IntegratedServerProcess server(0, nullptr, options);
    EXPECT_EQ(failure_of<ValueError>([&] { server.endpoint(); }), "Le port du serveur doit être compris entre 1 et 65535.");
    // configure stores the port even when disabling, so 65535 becomes usable for the endpoint.
    server.configure(false, 65535);
    EXPECT_EQ(server.endpoint(), "ws://10.1.2.3:65535/v1/realtime");
    for (int bad : {0, 65536, -1}) {
        EXPECT_EQ(failure_of<ValueError>([&] { server.configure(true, bad); }),
                  "Le port du serveur doit être compris entre 1 et 65535.");
    }
    // A refused port changes nothing: the supervisor stays disabled and keeps 65535.
    EXPECT_FALSE(server.enabled());
    EXPECT_EQ(server.port(), 65535);
    server.configure(true, 1);
    EXPECT_EQ(server.endpoint(), "ws://10.1.2.3:1/v1/realtime");
}

// Each running call builds a fresh supervisor on the fake's port with the given stop waits,
// enables it and starts the child. Assigning to server destroys any supervisor left from an
// earlier call.
class Stopping : public ::testing::Test {
protected:
    std::shared_ptr<ServerChild> running(const Json& scenario, StopWaits waits = {1000ms, 1000ms, 500ms}) {
        fake.set_scenario(scenario);
        auto options = options_for(fake, provisioning, log);
        options.stop_waits = waits;
        server = std::make_unique<IntegratedServerProcess>(fake.port, nullptr, options);
        server->configure(true, fake.port);
        server->ensure_started();
        return server->process();
    }
    // These are the signal numbers the fake child recorded as received, in order.
    std::vector<int> signals() const {
        std::vector<int> out;
        for (const auto& event : fake.events("signal")) out.push_back(event["signal"]);
        return out;
    }
    FakeParlomoServer fake;
    FakeProvisioning provisioning;
    std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
    std::unique_ptr<IntegratedServerProcess> server;
};

// Reconfiguring with the same port keeps the very same child, still ready and still running, since
// poll reports no exit.
TEST_F(Stopping, configure_keeps_the_child_on_the_same_port_and_stops_it_otherwise) {
    auto child = running(Json{{"answers", {ready_answer()}}});
    server->configure(true, fake.port);
    server->configure(true, fake.port);
    EXPECT_EQ(server->process(), child);
    EXPECT_EQ(server->state(), "ready");
    EXPECT_FALSE(child->poll());

    // A new port stops the child without starting another. This child ends once its input is
    // closed, so the first step of the stop is enough.
    server->configure(true, fake.port + 1);
    EXPECT_EQ(server->state(), "stopped");
    EXPECT_EQ(server->process(), nullptr);
    EXPECT_TRUE(child->poll());
    EXPECT_TRUE(fake.wait_event("stdin-closed"));
    EXPECT_TRUE(signals().empty()) << "a child that ends when its input closes gets no signal";
    EXPECT_EQ(fake.events("start").size(), 1u) << "no new child";

    // A second stop is harmless, and stopping also leaves the supervisor disabled.
    server->stop();
    server->stop();
    EXPECT_EQ(server->state(), "stopped");
    EXPECT_FALSE(server->enabled());
}

// With no premium targets, ensure_started throws and leaves state "error". Disabling then resets
// the state to stopped and clears the detail.
TEST_F(Stopping, disabling_clears_an_error) {
    FakeProvisioning none;
    none.targets = {};
    IntegratedServerProcess failing(fake.port, nullptr, options_for(fake, none, log));
    failing.configure(true, fake.port);
    EXPECT_THROW(failing.ensure_started(), RuntimeError);
    EXPECT_EQ(failing.state(), "error");
    failing.configure(false, fake.port);
    EXPECT_EQ(failing.state(), "stopped");
    EXPECT_EQ(failing.detail(), "");
}

// Each stop wait is 400ms. First stdin is closed, then SIGTERM follows after one wait, then
// SIGKILL to the group after another, so the third row takes at least 800ms. poll reports death by
// a signal as the negated signal number. SIGKILL cannot be caught, so the fake records only
// SIGTERM.
TEST_F(Stopping, escalates_from_closed_input_to_sigterm_to_sigkill_of_the_group) {
    const StopWaits waits{400ms, 400ms, 400ms};
    struct Row { Json scenario; std::vector<int> signals; int status; std::chrono::milliseconds at_least; };
    for (const Row& row : std::vector<Row>{
             {Json{{"grandchild", true}}, {}, 0, 0ms},
             {Json{{"grandchild", true}, {"on_stdin_close", "ignore"}}, {SIGTERM}, -SIGTERM, 400ms},
             {Json{{"grandchild", true}, {"on_stdin_close", "ignore"}, {"on_term", "ignore"}}, {SIGTERM}, -SIGKILL, 800ms},
         }) {
        Json scenario = row.scenario;
        scenario["answers"] = {ready_answer()};
        // Removing the event log keeps events from the previous row out of this row's checks.
        std::filesystem::remove(fake.bin / "events.jsonl");
        auto child = running(scenario, waits);
        ASSERT_TRUE(fake.wait_event("grandchild"));
        const int group = fake.events("start")[0]["pgid"];
        const auto began = std::chrono::steady_clock::now();
        server->stop();
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(child->poll(), row.status) << scenario.dump();
        EXPECT_EQ(signals(), row.signals) << scenario.dump();
        EXPECT_GE(took, row.at_least);
        // The grandchild shares the child's process group, so its disappearance shows the signals
        // reached the whole group.
        EXPECT_TRUE(wait_group_gone(group, 2s)) << "the grandchild went with its group";
    }
}

// The child exits on its own after 0.3s and leaves its grandchild running in the same group.
TEST_F(Stopping, the_group_a_dead_child_left_behind_is_stopped_before_the_child_is_reaped) {
    auto child = running(Json{{"grandchild", true}, {"answers", {ready_answer()}}, {"exit_after", 0.3}});
    ASSERT_TRUE(fake.wait_event("grandchild"));
    const int group = fake.events("start")[0]["pgid"];
    const pid_t pid = child->pid();
    ASSERT_TRUE(child->wait_for(5s));
    ASSERT_TRUE(child->poll());
    EXPECT_TRUE(process_group_alive(group));
    // Seen ended but not reaped: its id, and so its group's, cannot be handed to another.
    siginfo_t info{};
    // WNOWAIT looks at the exited child without reaping it, so the child is still a zombie here.
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, pid);
    server->stop();
    EXPECT_TRUE(wait_group_gone(group, 2s));
    // Reaped once the group was signalled, and never signalled again.
    EXPECT_NE(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    // Once reaped, the child refuses to signal its group, since the id could now belong to another
    // process.
    EXPECT_FALSE(child->signal_group(SIGKILL));
    EXPECT_TRUE(child->poll());
}

}  // namespace
}  // namespace parlomo::testing
