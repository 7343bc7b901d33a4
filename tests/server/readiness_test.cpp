// The health request as the child receives it and as its replies are judged, and the wait
// for readiness until the child is ready, fails, ends, outlasts its time or is cancelled.
#include <thread>

#include "server/health_check.h"
#include "supervisor_support.h"

namespace parlomo::testing {
namespace {

// The fake server started by hand, its health endpoint serving the given answers.
class HealthEndpoint {
public:
    // The fake is started directly as a ServerChild, not by the supervisor, with its port in the
    // environment, a piped input and a session of its own.
    explicit HealthEndpoint(const Json& answers) : fake(Json{{"answers", answers}}) {
        process::Options options;
        options.argv = {fake.executable.string()};
        options.env = process::environment_with({{"PARLOMO_SERVER_PORT", std::to_string(fake.port)}});
        options.in = process::Stdio::Pipe;
        options.new_session = true;
        child = ServerChild::start(options);
        child->write_stdin("SERVER-TOKEN k\n");
        // Up once it has answered a first request (the first answer of every list).
        for (int i = 0; i < 500 && fake.events("request").empty(); ++i) {
            try {
                request();
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    // Short stop waits keep each test's teardown quick.
    ~HealthEndpoint() { IntegratedServerProcess::_stop_process(child, {100ms, 100ms, 100ms}); }

    Json request(const std::string& public_host = "0.0.0.0",
                 std::chrono::milliseconds timeout = 2s) const {
        HealthRequest health;
        health.port = fake.port;
        health.token = "the-key";
        health.public_host = public_host;
        health.timeout = timeout;
        return request_server_health(health);
    }

    FakeParlomoServer fake;
    std::shared_ptr<ServerChild> child;
};

// HTTP gives no meaning to the order of different header fields; libcurl writes Host first.
TEST(HealthRequest, sends_its_headers_to_loopback_naming_the_bind_host) {
    // One closing answer for the constructor's probe, then one ready answer for each of the three
    // rows.
    Json answers = Json::array({Json{{"close", true}}});
    for (int i = 0; i < 3; ++i) answers.push_back(ready_answer());
    HealthEndpoint endpoint(answers);
    const std::string port = std::to_string(endpoint.fake.port);
    struct Row { std::string public_host; std::string host; };
    for (const Row& row : std::vector<Row>{{"0.0.0.0", "127.0.0.1"}, {"192.168.1.20", "192.168.1.20"}, {"::1", "[::1]"}}) {
        // Counting requests before and after proves that each call sends exactly one request, with
        // no retry.
        const size_t before = endpoint.fake.events("request").size();
        Json reply = endpoint.request(row.public_host);
        EXPECT_EQ(reply, (Json{{"status", "ok"}, {"model_loaded", true}}));
        auto requests = endpoint.fake.events("request");
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back()["method"], "GET");
        EXPECT_EQ(requests.back()["path"], "/health");
        // The header list is compared in order, with Host first and naming the loopback form of
        // the bind host.
        EXPECT_EQ(requests.back()["headers"],
                  (Json{"Host: " + row.host + ":" + port, "Accept-Encoding: identity", "Authorization: Bearer the-key",
                        "X-Sorell-Client: parlomo-linux-local", "X-Sorell-Version: 1.5.119"}));
    }
}

TEST(HealthRequest, judges_each_kind_of_reply) {
    // 101 header lines, one past the limit of 100 named in the expected message.
    const std::string header_flood = [] {
        std::string raw = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < 101; ++i) raw += "X-H" + std::to_string(i) + ": v\r\n";
        return raw + "Content-Length: 2\r\n\r\n{}";
    }();
    // Outcomes are compared by prefix; the timeout is shortened only for the delayed answer, 300
    // ms against a 2 s delay.
    struct Row { Json answer; std::string outcome; std::chrono::milliseconds timeout = 2s; };
    const std::vector<Row> rows = {
        {Json{{"status", 503}, {"json", {{"error", "chargement"}}}}, "RuntimeError santé HTTP 503"},
        {Json{{"json", {1, 2}}}, "RuntimeError réponse de santé invalide"},
        {Json{{"json", "ok"}}, "RuntimeError réponse de santé invalide"},
        {Json{{"body", "pas du JSON"}}, "ValueError"},
        {Json{{"body_b64", "/v8="}}, "DecodeError"},
        {Json{{"body_prefix", std::string(300, '[')}, {"body_bytes", 10}}, "ValueError"},
        {Json{{"raw", "bonjour\r\n"}}, "HttpProtocolError"},
        {Json{{"raw", header_flood}}, "HttpProtocolError got more than 100 header lines"},
        {Json{{"raw", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n"}}, "HttpProtocolError"},
        {Json{{"close", true}}, "ConnectionError"},
        {Json{{"delay", 2}, {"json", {{"status", "ok"}}}}, "TimeoutError", 300ms},
        // Only the first MiB of a body is read: here it holds the whole object.
        {Json{{"body_prefix", R"({"status": "ok"})"}, {"body_bytes", 3 << 20}}, "object {\"status\":\"ok\"}"},
        {Json{{"body_prefix", R"({"status": )"}, {"body_bytes", 3 << 20}}, "ValueError"},
    };
    Json answers = Json::array({Json{{"close", true}}});
    for (const auto& row : rows) answers.push_back(row.answer);
    HealthEndpoint endpoint(answers);
    for (const auto& row : rows) {
        std::string outcome;
        try {
            outcome = "object " + json_compact(endpoint.request("0.0.0.0", row.timeout));
        } catch (const Error& error) {
            outcome = error.type_name();
            const std::string text = error.what();
            // The error text is appended only when the expected outcome holds a space and is not
            // an "object" result, so rows like "ValueError" check only the type.
            if (row.outcome.find(' ') != std::string::npos && row.outcome.rfind("object", 0) != 0) outcome += " " + text;
        }
        EXPECT_EQ(outcome.substr(0, row.outcome.size()), row.outcome) << row.answer.dump().substr(0, 120);
    }
}

class Readiness : public ::testing::Test {
protected:
    // Starts with the fake following `scenario`; the outcome of ensure_started.
    std::string start_with(const Json& scenario, std::chrono::milliseconds ready_timeout = 10s) {
        // The scenario is set before the server is built, so the child follows it from its first
        // request.
        fake.set_scenario(scenario);
        auto options = options_for(fake, provisioning, log);
        options.ready_timeout = ready_timeout;
        server = std::make_unique<IntegratedServerProcess>(fake.port, nullptr, options);
        server->configure(true, fake.port);
        try {
            server->ensure_started();
            return "ready";
        } catch (const RuntimeError& error) {
            // Only a RuntimeError becomes an outcome; any other exception leaves the test failing.
            return error.what();
        }
    }
    void TearDown() override {
        if (server) server->stop();
    }
    FakeParlomoServer fake;
    FakeProvisioning provisioning;
    std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
    std::unique_ptr<IntegratedServerProcess> server;
};

TEST_F(Readiness, refused_connections_and_harmless_replies_are_retried_without_trace) {
    Json answers = Json::array();
    // Each of these error values is blank, null, false, zero or empty, and none counts as a
    // failure while loading.
    for (const Json& error : {Json("  "), Json(""), Json(nullptr), Json(false), Json(0), Json::array(), Json::object()}) {
        answers.push_back(Json{{"json", {{"status", "loading"}, {"error", error}}}});
    }
    answers.push_back(Json{{"status", 503}, {"json", {{"error", "pas encore"}}}});
    answers.push_back(Json{{"json", {1}}});
    answers.push_back(Json{{"body", "{"}});
    answers.push_back(Json{{"close", true}});
    answers.push_back(ready_answer());
    // listen_after 0.5 makes the first attempts meet refused connections before any answer is
    // served.
    EXPECT_EQ(start_with(Json{{"listen_after", 0.5}, {"answers", answers}}), "ready");
    // One request per answer: each harmless reply leads to exactly one retry.
    EXPECT_EQ(fake.events("request").size(), answers.size());
    EXPECT_EQ(server->detail(), "");
    // The retries leave nothing in the detail text and log no fallback.
    EXPECT_TRUE(log->starting("integrated server provider fallback").empty());
}

TEST_F(Readiness, only_status_ok_with_the_literal_true_counts_as_ready) {
    // A numeric 1, the string "true", "OK" in capitals or a missing status never count as ready,
    // so each case runs into the 500 ms limit.
    for (const Json& body : {Json{{"status", "ok"}, {"model_loaded", 1}}, Json{{"status", "ok"}, {"model_loaded", "true"}},
                             Json{{"status", "OK"}, {"model_loaded", true}}, Json{{"model_loaded", true}}}) {
        EXPECT_EQ(start_with(Json{{"answers", {Json{{"json", body}}}}}, 500ms),
                  "cpu: Le chargement du serveur Premium a expiré.")
            << body.dump();
        EXPECT_EQ(server->state(), "error");
        // Stopped here because the next start_with replaces the server.
        server->stop();
    }
}

TEST_F(Readiness, an_error_text_ends_the_wait_at_once_even_beside_a_ready_status) {
    // An error beside a ready status still wins, after one request, with its blanks trimmed; an
    // error that is not a string is shown as compact JSON.
    EXPECT_EQ(start_with(Json{{"answers", {Json{{"json", {{"status", "ok"}, {"model_loaded", true},
                                                            {"error", "  CUDA out of memory \n"}}}}}}}),
              "cpu: CUDA out of memory");
    EXPECT_EQ(fake.events("request").size(), 1u);
    EXPECT_EQ(start_with(Json{{"answers", {Json{{"json", {{"error", {{"code", 7}}}}}}}}}), R"(cpu: {"code":7})");
}

TEST_F(Readiness, a_reply_that_is_not_http_fails_at_once) {
    // Unlike a broken body or a closed connection, a reply that is not HTTP is not retried.
    const std::string outcome = start_with(Json{{"answers", {Json{{"raw", "SSH-2.0-OpenSSH\r\n"}}}}});
    EXPECT_EQ(outcome.rfind("cpu: ", 0), 0u) << outcome;
    EXPECT_EQ(fake.events("request").size(), 1u);
}

TEST_F(Readiness, a_child_that_ends_fails_with_its_last_error_lines_or_its_status) {
    // The child writes two error lines, then ends with code 3 after 0.1 s; the message holds the
    // lines joined with " · ", not the code.
    EXPECT_EQ(start_with(Json{{"stderr", {"one", "two"}}, {"exit_after", 0.1}, {"exit_code", 3},
                              {"answers", {loading_answer()}}}),
              "cpu: one · two");
    server->stop();
    // The thread waits for the next request of the coming start, then kills the fake's recorded
    // pid with SIGKILL, so the message reports code -9.
    std::thread killer([&] {
        if (auto request = fake.wait_event("request", fake.events("request").size() + 1)) {
            ::kill(fake.events("start").back()["pid"].get<int>(), SIGKILL);
        }
    });
    EXPECT_EQ(start_with(Json{{"answers", {loading_answer()}}}), "cpu: Le serveur intégré s’est arrêté (code -9).");
    killer.join();
}

TEST_F(Readiness, a_stop_wakes_a_pausing_wait_at_once) {
    fake.set_scenario(Json{{"answers", {loading_answer()}}});
    auto options = options_for(fake, provisioning, log);
    // With a 5 s poll interval, a wait that only slept would make the stop take seconds.
    options.poll_interval = 5s;
    server = std::make_unique<IntegratedServerProcess>(fake.port, nullptr, options);
    server->configure(true, fake.port);
    std::string outcome;
    std::thread start([&] { outcome = failure_of<RuntimeError>([&] { server->ensure_started(); }); });
    // Waiting for the first request ensures ensure_started is inside its wait before stop is
    // called.
    ASSERT_TRUE(fake.wait_event("request"));
    const auto stopped = std::chrono::steady_clock::now();
    server->stop();
    start.join();
    // Well under the 5 s interval: the stop must wake the paused wait rather than let it sleep on.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
    EXPECT_EQ(outcome, NOT_ACTIVE);
    EXPECT_EQ(server->state(), "stopped");
}

}  // namespace
}  // namespace parlomo::testing
