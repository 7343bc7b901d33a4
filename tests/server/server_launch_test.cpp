// Launching the server child: the executable checked and started as it is, the bind host,
// the environment, the key on the first input line, a new session, nothing else inherited.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "supervisor_support.h"

namespace parlomo::testing {
namespace {

// Fixture around a fake server executable, fake provisioning and a captured log. The
// IntegratedServerProcess is built on the first server() call and destroyed in TearDown.
class Launch : public ::testing::Test {
protected:
    IntegratedServerProcess& server() {
        // Built with no status callback and with options derived from the fake, the provisioning
        // and the log.
        if (!_server) _server = std::make_unique<IntegratedServerProcess>(fake.port, nullptr, options_for(fake, provisioning, log));
        return *_server;
    }
    // Launches, returns the start event, and stops the child again.
    Json launch(const std::string& provider = "cpu", LaunchedServer* launched = nullptr) {
        // Counting earlier token-line events lets the wait below look for this launch's line
        // rather than an older one.
        const size_t before = fake.events("token-line").size();
        LaunchedServer result = server()._spawn_process(provider, fake.port);
        EXPECT_TRUE(fake.wait_event("token-line", before + 1));
        Json start = fake.events("start").back();
        // The received first input line is merged into the start event, so tests can check both
        // from one Json.
        start["token-line"] = fake.events("token-line").back()["line"];
        if (launched) *launched = result;
        // The child is stopped before returning, so no launch outlives its test; the three
        // durations are handed to _stop_process.
        IntegratedServerProcess::_stop_process(result.process, {1000ms, 1000ms, 500ms});
        return start;
    }
    void TearDown() override { _server.reset(); }

    FakeParlomoServer fake;
    FakeProvisioning provisioning;
    std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
    std::unique_ptr<IntegratedServerProcess> _server;
};

TEST_F(Launch, the_bind_host_decides_what_the_child_is_told) {
    struct Row { std::optional<std::string> configured; std::string host; bool plaintext; };
    for (const Row& row : std::vector<Row>{
             {std::nullopt, "0.0.0.0", true}, {"", "0.0.0.0", true}, {"  ", "0.0.0.0", true},
             {" 192.168.1.20 ", "192.168.1.20", true}, {"10.0.0.7%eth0", "10.0.0.7", true},
             {"::", "::", true}, {"*", "*", true}, {"+", "+", true},
             {"127.0.0.1", "127.0.0.1", false}, {"localhost", "localhost", false}, {"::1", "::1", false},
         }) {
        // The plaintext flag is given as unset, so an inherited value cannot decide the contains
        // check.
        ScopedEnvironment env({{"PARLOMO_SERVER_HOST", row.configured}, {"PARLOMO_ALLOW_PLAINTEXT_LAN", std::nullopt}});
        LaunchedServer launched;
        Json start = launch("cpu", &launched);
        EXPECT_EQ(launched.public_host, row.host);
        EXPECT_EQ(start["env"]["PARLOMO_SERVER_HOST"], row.host);
        EXPECT_EQ(start["env"].contains("PARLOMO_ALLOW_PLAINTEXT_LAN"), row.plaintext) << row.host;
        if (row.plaintext) {
            EXPECT_EQ(start["env"]["PARLOMO_ALLOW_PLAINTEXT_LAN"], "1");
        }
    }
    // A loopback host leaves an inherited flag as it is.
    ScopedEnvironment env({{"PARLOMO_SERVER_HOST", "::1"}, {"PARLOMO_ALLOW_PLAINTEXT_LAN", "inherited"}});
    // For a loopback host, the inherited value passes through unchanged, neither replaced by "1"
    // nor removed.
    EXPECT_EQ(launch()["env"]["PARLOMO_ALLOW_PLAINTEXT_LAN"], "inherited");
}

// The key file exists afterwards while no child was started, so the key is created before the host
// is checked. The refused hosts are a second loopback address, an upper-case name, a public
// address, a link-local address and a .local name.
TEST_F(Launch, refuses_a_bind_host_outside_the_private_network_after_the_key_exists) {
    for (const std::string refused : {"127.0.0.2", "LOCALHOST", "8.8.8.8", "fe80::1", "studio.local"}) {
        ScopedEnvironment env({{"PARLOMO_SERVER_HOST", refused}});
        EXPECT_EQ(failure_of<RuntimeError>([&] { server()._spawn_process("cpu", fake.port); }),
                  "Le serveur intégré refuse une écoute ws:// hors réseau privé.")
            << refused;
    }
    EXPECT_TRUE(std::filesystem::exists(fake.data / "integrated-server-token.txt"));
    EXPECT_TRUE(fake.events("start").empty());
}

// The child's environment keeps unrelated variables, drops PARLOMO_SERVER_TOKEN and the two
// secret-looking ones, and overwrites the port, provider, log file and watchdog values. The key
// travels only as the first stdin line.
TEST_F(Launch, the_child_gets_a_clean_environment_the_key_on_its_first_line_and_a_session_of_its_own) {
    ScopedEnvironment env({{"PARLOMO_SERVER_HOST", std::nullopt},
                           {"GITHUB_TOKEN", "ghp_secret"},
                           {"DB_PASSWORD", "hunter2"},
                           {"PARLOMO_SERVER_TOKEN", "environment-key-0123456789"},
                           {"PARLOMO_SERVER_PORT", "1"},
                           {"PARLOMO_WHISPER_PROVIDER", "metal"},
                           {"PARLOMO_SERVER_LOG_FILE", "/tmp/x.log"},
                           {"KEPT_VARIABLE", "kept value"}});
    Json start = launch("cuda");
    const Json& child_env = start["env"];
    // The line is "SERVER-TOKEN ", the environment key as given, and a newline.
    EXPECT_EQ(start["token-line"], "SERVER-TOKEN environment-key-0123456789\n");
    for (const char* absent : {"GITHUB_TOKEN", "DB_PASSWORD", "PARLOMO_SERVER_TOKEN"}) {
        EXPECT_FALSE(child_env.contains(absent)) << absent;
    }
    // The key must appear in no value at all, not only under the names checked above.
    EXPECT_EQ(child_env.dump().find("environment-key-0123456789"), std::string::npos);
    EXPECT_EQ(child_env["KEPT_VARIABLE"], "kept value");
    // The inherited port of 1 is replaced by the port passed to _spawn_process.
    EXPECT_EQ(child_env["PARLOMO_SERVER_PORT"], std::to_string(fake.port));
    // The provider passed to launch wins over the inherited "metal".
    EXPECT_EQ(child_env["PARLOMO_WHISPER_PROVIDER"], "cuda");
    EXPECT_EQ(child_env["PARLOMO_SERVER_LOG_FILE"], "off");
    EXPECT_EQ(child_env["PARLOMO_PARENT_WATCHDOG_STDIN"], "1");
    EXPECT_EQ(child_env["PARLOMO_WHISPER_RUNTIME"], (fake.data / "runtime" / "whisper-ctranslate2").string());
    EXPECT_EQ(child_env["PARLOMO_WHISPER_MODEL"], (fake.data / "models" / "whisper-ctranslate2").string());

    // argv holds only the resolved executable path, with no arguments.
    EXPECT_EQ(start["argv"], Json::array({fake.executable.string()}));
    // sid and pgid equal pid, so the child leads a new session and process group.
    EXPECT_EQ(start["sid"], start["pid"]);
    EXPECT_EQ(start["pgid"], start["pid"]);
    EXPECT_EQ(start["cwd"], std::filesystem::current_path().string());
    // Only descriptors 0, 1 and 2 are inherited; 3 is opened by the child itself while listing.
    EXPECT_EQ(start["fds"], Json::array({0, 1, 2, 3})) << "3 is the child's own listing";
}

TEST_F(Launch, starts_exactly_the_file_it_checked) {
    // A relative name is anchored in the current directory, never looked up on PATH.
    const auto here = std::filesystem::current_path();
    // With fake.bin as the current directory and PATH pointing elsewhere, the relative name can
    // only match by anchoring here, and argv shows the absolute path.
    std::filesystem::current_path(fake.bin);
    {
        ScopedEnvironment env({{"PARLOMO_INTEGRATED_SERVER_RUNTIME", "parlomo-server"}, {"PATH", "/usr/bin:/bin"}});
        EXPECT_EQ(launch()["argv"], Json::array({fake.executable.string()}));
    }
    std::filesystem::current_path(here);
    // The key is removed, so the refusals below can show that none is made before the checks.
    std::filesystem::remove(fake.data / "integrated-server-token.txt");

    struct Row { std::function<void()> arrange; std::string outcome; };
    const std::filesystem::path other = fake.dir / "other";
    // The refusals cover a missing path, a directory where the executable should be, and a regular
    // file without execute permission.
    for (const Row& row : std::vector<Row>{
             {[&] { ::setenv("PARLOMO_INTEGRATED_SERVER_RUNTIME", (fake.dir / "missing").c_str(), 1); },
              "Serveur Parlomo embarqué absent. Réinstallez l’application."},
             {[&] {
                  std::filesystem::create_directories(other / "parlomo-server");
                  ::setenv("PARLOMO_INTEGRATED_SERVER_RUNTIME", other.c_str(), 1);
              },
              "Serveur Parlomo embarqué absent. Réinstallez l’application."},
             {[&] {
                  ::chmod(fake.executable.c_str(), 0644);
                  ::setenv("PARLOMO_INTEGRATED_SERVER_RUNTIME", fake.bin.c_str(), 1);
              },
              "Serveur Parlomo non exécutable : " + fake.executable.string()},
         }) {
        row.arrange();
        EXPECT_EQ(failure_of<RuntimeError>([&] { server()._spawn_process("cpu", fake.port); }), row.outcome);
    }
    // Each refused launch raises before the key file is created.
    EXPECT_FALSE(std::filesystem::exists(fake.data / "integrated-server-token.txt")) << "no key before the checks pass";
}

// The shell closes its stdin and sleeps, so the pipe has no reader and the write must raise
// IOError with EPIPE. Once the parent has closed its own end, the same call raises RuntimeError
// instead.
TEST_F(Launch, control_lines_need_a_live_input) {
    process::Options options;
    options.argv = {"/bin/sh", "-c", "exec 0<&- ; exec sleep 5"};
    options.in = process::Stdio::Pipe;
    options.new_session = true;
    auto child = ServerChild::start(options);
    // This gives the shell time to close descriptor 0 before the write.
    std::this_thread::sleep_for(300ms);
    try {
        server()._write_control_line(child, "SERVER-TOKEN k");
        ADD_FAILURE() << "the write succeeded";
    } catch (const IOError& error) {
        EXPECT_EQ(error.code(), EPIPE);
    }
    child->close_stdin();
    EXPECT_EQ(failure_of<RuntimeError>([&] { server()._write_control_line(child, "SERVER-TOKEN k"); }),
              "Canal privé du serveur Parlomo indisponible.");
    IntegratedServerProcess::_stop_process(child, {100ms, 500ms, 500ms});
    // poll reports the child as ended after the stop.
    EXPECT_TRUE(child->poll());
}

// _failure_detail returns the error lines kept from the current child, or the fallback when there
// are none; a new launch clears what the previous child left.
TEST_F(Launch, forgets_the_error_lines_of_the_previous_child) {
    fake.set_scenario(Json{{"stderr", {"old failure"}}});
    launch();
    // Waiting until the line is logged keeps the first detail check from racing the output reader.
    ASSERT_TRUE(log->wait_for("integrated server error: old failure"));
    EXPECT_EQ(server()._failure_detail("fallback"), "old failure");
    fake.set_scenario(Json::object());
    launch();
    EXPECT_EQ(server()._failure_detail("fallback"), "fallback");
}

// A child that floods both streams reaches the log at a bounded rate for the two together, with
// lines that count what was left out; its last error lines are kept all the same.
TEST_F(Launch, a_flooding_child_is_logged_at_a_bounded_rate_with_the_count_left_out) {
    // 10,000 lines on stdout and 10,000 on stderr.
    constexpr size_t FLOOD = 20000;
    fake.set_scenario(Json{{"stdout", {Json{{"text", "out\n"}, {"times", FLOOD / 2}, {"end", ""}}}},
                           {"stderr", {Json{{"text", "err\n"}, {"times", FLOOD / 2}, {"end", ""}}}}});
    const auto started = std::chrono::steady_clock::now();
    launch();
    // Log lines starting with SERVER_OUTPUT_SOURCE and ": " carry a count of omitted lines; summed
    // with the logged lines they must total FLOOD.
    const std::string report = std::string(SERVER_OUTPUT_SOURCE) + ": ";
    size_t logged = 0;
    size_t left_out = 0;
    // The whole log is rescanned every 10 ms for up to 20 s, with both counts reset on each pass,
    // until every line is accounted for.
    const auto deadline = started + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        logged = left_out = 0;
        for (const auto& line : log->lines()) {
            if (line == "integrated server: out" || line == "integrated server error: err") ++logged;
            if (line.rfind(report, 0) == 0) left_out += std::stoul(line.substr(report.size()));
        }
        if (logged + left_out == FLOOD) break;
        std::this_thread::sleep_for(10ms);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(logged + left_out, FLOOD);
    // At most 200 logged lines per elapsed second, plus one second of slack, for both streams
    // together.
    EXPECT_LE(logged, 200u * (static_cast<size_t>(seconds.count()) + 1));
    EXPECT_GT(left_out, 0u);
    // Although most lines never reached the log, the detail still holds three "err" lines joined
    // with " · ".
    EXPECT_EQ(server()._failure_detail("fallback"), "err · err · err");
}

}  // namespace
}  // namespace parlomo::testing
