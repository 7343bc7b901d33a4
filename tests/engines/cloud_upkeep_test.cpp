// The cloud engine's connection upkeep: pre-connection, maintenance steps, pings, the idle
// limit and close, with shortened periods.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloud_test_support.h"

namespace parlomo::testing {
namespace {

const std::string PING = R"({"type":"session.ping"})";

CloudOptions upkeep(const ScriptedCloud& cloud, std::chrono::milliseconds period,
                    std::chrono::milliseconds idle_limit = 1h) {
    CloudOptions options = fast(cloud);
    options.maintenance_period = period;
    options.idle_limit = idle_limit;
    return options;
}

TEST(CloudUpkeep, first_preconnect_connects_at_once_and_keeps_pinging_one_persistent_connection) {
    ScriptedCloud cloud("persistent");
    // The first step does not wait for the period.
    auto engine = CloudBridge::create(true, upkeep(cloud, 10s));
    auto before = std::chrono::steady_clock::now();
    engine->preconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "preconnect waits for nothing";
    cloud.server.expect_json("CONNECT", 3s);
    EXPECT_EQ(cloud.server.expect_json("MESSAGE").get<std::string>(), PING);
    engine->close();

    ScriptedCloud kept("persistent");
    engine = CloudBridge::create(true, upkeep(kept, 100ms));
    engine->preconnect();
    engine->preconnect();  // one maintenance thread only
    int pings = 0;
    int connects = 0;
    // A second at least, and five steps' pings however long a loaded machine takes for them.
    const auto started = std::chrono::steady_clock::now();
    for (auto now = started; (now < started + 1s || pings < 5) && now < started + 10s;
         now = std::chrono::steady_clock::now()) {
        auto line = kept.server.read_line(100ms);
        if (!line) continue;
        if (line->starts_with("CONNECT ")) ++connects;
        if (line->starts_with("MESSAGE ") && Json::parse(line->substr(8)) == PING) ++pings;
    }
    const auto steps = (std::chrono::steady_clock::now() - started) / 100ms;
    EXPECT_EQ(connects, 1);
    EXPECT_GE(pings, 5);
    EXPECT_LE(pings, steps + 2);  // one per step

    // The dictation finds the connection ready and, while it runs, pings keep going between
    // the audio frames.
    EXPECT_EQ(dictate(*engine), transcript(1));
    EXPECT_EQ(kept.count("CONNECT", 200ms), 0);
    engine->close();
}

TEST(CloudUpkeep, without_persistence_each_idle_step_opens_a_new_connection_and_dictations_never_share_one) {
    ScriptedCloud cloud("fresh");
    CloudOptions options = upkeep(cloud, 100ms);
    options.reader_join = 0ms;  // earlier readers may still run while the next connection serves
    auto engine = CloudBridge::create(false, options);
    engine->preconnect();
    // A connection of its own at every 100 ms step; a loaded machine may stretch the steps.
    int connects = 0;
    for (auto until = std::chrono::steady_clock::now() + 10s; connects < 4 && std::chrono::steady_clock::now() < until;) {
        connects += cloud.count("CONNECT", 100ms);
    }
    EXPECT_GE(connects, 4);

    for (int i = 0; i < 5; ++i) {
        engine->start("fr-FR");
        for (int block = 0; block < 8; ++block) engine->send_audio("a");
        EXPECT_EQ(engine->stop(), transcript(1)) << "each dictation is the first of its connection";
        EXPECT_FALSE(engine->reusable());
    }
    engine->close();
    std::string update;
    while (update.find("session.update") == std::string::npos) update = cloud.next_message();
    EXPECT_NE(update.find(R"("output_mode":"live")"), std::string::npos) << update;
}

TEST(CloudUpkeep, after_the_idle_limit_the_connection_closes_until_the_next_start) {
    ScriptedCloud cloud("persistent");
    auto engine = CloudBridge::create(true, upkeep(cloud, 50ms, 400ms));
    engine->preconnect();
    cloud.server.expect_json("CONNECT");
    EXPECT_EQ(cloud.server.expect_json("CLOSED", 2s)["code"], 1000);
    // Later steps neither reopen nor ping.
    EXPECT_EQ(cloud.count("CONNECT", 300ms), 0);

    EXPECT_EQ(dictate(*engine), transcript(1));  // start connects again and counts as use
    EXPECT_EQ(cloud.count("CLOSED", 200ms), 0);
    EXPECT_EQ(cloud.server.expect_json("CLOSED", 2s)["code"], 1000);
    engine->close();
}

TEST(CloudUpkeep, during_a_dictation_steps_only_ping) {
    ScriptedCloud cloud("persistent");
    auto engine = CloudBridge::create(true, upkeep(cloud, 30ms, 100ms));
    engine->start();
    engine->preconnect();  // as the service does, just after start
    engine->send_audio("a");
    // Well past the idle limit: the dictation's connection stays, and is pinged.
    EXPECT_GE(cloud.count("MESSAGE", 500ms, "session.ping"), 5);
    EXPECT_EQ(cloud.count("CLOSED", 10ms), 0);
    for (int i = 0; i < 7; ++i) engine->send_audio("a");
    EXPECT_EQ(engine->stop(), transcript(1));
    engine->close();
    EXPECT_EQ(cloud.count("CONNECT", 100ms), 0);
}

TEST(CloudUpkeep, a_failed_step_is_retried_at_the_next_step) {
    ScriptedCloud cloud("persistent");
    CloudOptions options = upkeep(cloud, 50ms);
    auto lookups = std::make_shared<std::atomic<int>>(0);
    net::Resolver reach = options.transport.resolver;
    options.transport.resolver = [reach, lookups](const std::string& host, int port) {
        if (++*lookups <= 3) throw NetworkError("Nom d’hôte introuvable.");
        return reach(host, port);
    };
    auto engine = CloudBridge::create(true, options);
    engine->preconnect();
    cloud.server.expect_json("CONNECT", 3s);
    EXPECT_EQ(lookups->load(), 4);
    engine->close();
}

TEST(CloudUpkeep, close_ends_the_maintenance_and_nothing_reconnects_afterwards) {
    ScriptedCloud cloud("persistent");
    auto engine = CloudBridge::create(true, upkeep(cloud, 20ms));
    engine->preconnect();
    cloud.server.expect_json("CONNECT");
    engine->close();
    EXPECT_EQ(cloud.server.expect_json("CLOSED")["code"], 1000);
    engine->preconnect();  // starts nothing
    EXPECT_EQ(cloud.count("CONNECT", 300ms), 0);

    // Closed before any pre-connection: the maintenance that preconnect starts takes no step.
    auto unused = CloudBridge::create(true, upkeep(cloud, 20ms));
    unused->close();
    unused->preconnect();
    EXPECT_EQ(cloud.count("CONNECT", 300ms), 0);

    // Close racing with steps that are opening connections: whatever a step opened, nothing
    // stays open once close has returned.
    ScriptedCloud fresh("fresh");
    std::vector<std::shared_ptr<CloudBridge>> closed;  // alive, so that only close may close
    for (int round = 0; round < 10; ++round) {
        auto racing = CloudBridge::create(true, upkeep(fresh, 1ms));
        racing->preconnect();
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
        racing->close();
        closed.push_back(racing);
    }
    int connects = 0;
    int closes = 0;
    for (;;) {
        auto line = fresh.server.read_line(500ms);
        if (!line) break;
        if (line->starts_with("CONNECT ")) ++connects;
        if (line->starts_with("CLOSED ")) ++closes;
    }
    EXPECT_EQ(connects, closes);
}

}  // namespace
}  // namespace parlomo::testing
