// The service as a user meets it: the real "parlomo daemon" in a profile of its own (HOME
// and XDG_* in a scratch directory), reached by "parlomo status|toggle|quit" and by raw
// clients on its socket.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "history/linux_history.h"
#include "support/executable_profile.h"

namespace parlomo::testing {
namespace {

namespace fs = std::filesystem;

const std::string FRESH_STATUS =
    "{\"ok\": true, \"recording\": false, \"finalizing\": false, \"status\": \"ready\", \"status_code\": \"ready\", "
    "\"status_detail\": \"\", \"model_status\": \"ready\", \"model_progress\": 100, \"model_status_detail\": \"\", "
    "\"model_engine\": \"cloud\", \"device\": \"CLOUD\", \"engine\": \"cloud\", \"application_role\": \"client\", "
    "\"server_state\": \"stopped\", \"server_endpoint\": \"\", \"language\": \"fr-FR\", \"elapsed_ms\": 0}\n";

// The service makes its runtime directory itself.
struct Profile : ExecutableProfile {
    Profile() : ExecutableProfile("parlomo-svc-exe") {
        env.push_back("PARLOMO_DISABLE_AUTO_UPDATE=1");
        env.push_back("PATH=/usr/bin:/bin");
    }
};

TEST(ServiceExecutable, status_prints_the_seventeen_keys_of_a_fresh_service_and_quit_stops_it) {
    Profile p;
    process::Child daemon = p.start_daemon();

    auto status = p.parlomo({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, FRESH_STATUS);
    EXPECT_EQ(fs::status(p.run).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(p.socket).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    auto quit = p.parlomo({"quit"});
    EXPECT_EQ(quit.status, 0) << quit.err;
    EXPECT_EQ(quit.out, "{\"ok\": true, \"status_code\": \"stopped\"}\n");
    auto exit = daemon.wait_for(std::chrono::seconds(5));
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 0);
    EXPECT_FALSE(p.socket_exists());
    EXPECT_EQ(p.log_count("linux daemon started"), 1u);
    EXPECT_EQ(p.log_count("linux daemon stopped"), 1u);
    EXPECT_EQ(p.log_text().find("command failed"), std::string::npos);
}

TEST(ServiceExecutable, a_second_daemon_is_refused_and_a_killed_ones_socket_is_replaced) {
    Profile p;
    process::Child first = p.start_daemon();

    auto second = p.parlomo({"daemon"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "Parlomo: Un service Parlomo Linux est déjà démarré.\n");
    EXPECT_EQ(p.log_count("command failed: Un service Parlomo Linux est déjà démarré."), 1u);
    EXPECT_EQ(p.parlomo({"status"}).status, 0);

    // A service ended by a signal leaves its socket behind; the next start removes it.
    first.send_signal(SIGKILL);
    first.wait();
    ASSERT_TRUE(p.socket_exists());
    EXPECT_NE(p.parlomo({"status"}).status, 0);
    process::Child third = p.start_daemon();
    EXPECT_EQ(p.parlomo({"status"}).out, FRESH_STATUS);
    EXPECT_EQ(p.parlomo({"quit"}).status, 0);
    EXPECT_TRUE(third.wait_for(std::chrono::seconds(5)));
}

TEST(ServiceExecutable, an_interrupt_runs_the_clean_up) {
    Profile p;
    process::Child daemon = p.start_daemon();
    daemon.send_signal(SIGINT);
    auto exit = daemon.wait_for(std::chrono::seconds(5));
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 1);
    EXPECT_FALSE(p.socket_exists());
    EXPECT_EQ(p.log_count("linux daemon stopped"), 1u);
    EXPECT_EQ(p.log_text().find("command failed"), std::string::npos);
    EXPECT_EQ(read_all(daemon.stderr_fd()).find("Parlomo: "), std::string::npos);
}

// How many times the thread `tid` of process `pid` has been switched out so far: each time it
// slept and woke up again counts.
long context_switches(pid_t pid, pid_t tid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    long total = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
    }
    return total;
}

TEST(ServiceExecutable, an_idle_service_sleeps_until_a_client_comes) {
    Profile p;
    process::Child daemon = p.start_daemon();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The main thread runs the accept loop: with no client, it must not wake at all.
    const long before = context_switches(daemon.pid(), daemon.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(context_switches(daemon.pid(), daemon.pid()), before);
    EXPECT_EQ(p.parlomo({"status"}).out, FRESH_STATUS);
    EXPECT_GT(context_switches(daemon.pid(), daemon.pid()), before);
    EXPECT_EQ(p.parlomo({"quit"}).status, 0);
    EXPECT_TRUE(daemon.wait_for(std::chrono::seconds(5)));
}

TEST(ServiceExecutable, misbehaving_clients_are_logged_and_never_stop_the_service) {
    Profile p;
    process::Child daemon = p.start_daemon();
    EXPECT_EQ(raw_exchange(p.socket, "restart\n"), "{\"ok\": false, \"error_code\": \"unknown-command\"}\n");
    EXPECT_EQ(raw_exchange(p.socket, ""), "");
    EXPECT_EQ(raw_exchange(p.socket, "\xc3\x28\n"), "");
    EXPECT_EQ(raw_exchange(p.socket, "", std::chrono::milliseconds(2300)), "");
    EXPECT_EQ(p.parlomo({"status"}).out, FRESH_STATUS);
    EXPECT_EQ(p.log_count("daemon connection dropped: "), 2u);
    EXPECT_EQ(p.parlomo({"quit"}).status, 0);
    EXPECT_TRUE(daemon.wait_for(std::chrono::seconds(5)));
}

TEST(ServiceExecutable, settings_are_normalised_and_reloaded_on_request) {
    Profile p;
    p.write_settings("{\"dictation_language\": \"en-US\", \"engine\": \"local\", \"application_role\": \"server\"}");
    process::Child daemon = p.start_daemon();
    Json status = Json::parse(p.parlomo({"status"}).out);
    EXPECT_EQ(status["language"], "en-US");
    EXPECT_EQ(status["engine"], "cloud");
    EXPECT_EQ(status["application_role"], "client");
    EXPECT_EQ(status["server_state"], "stopped");
    EXPECT_EQ(status["server_endpoint"], "");

    write_file(p.settings, "{\"dictation_language\": \"de-DE\"}");
    EXPECT_EQ(raw_exchange(p.socket, "reload-settings\n"),
              "{\"ok\": true, \"status\": \"ready\", \"status_code\": \"ready\"}\n");
    EXPECT_EQ(Json::parse(p.parlomo({"status"}).out)["language"], "de-DE");

    // A dictation that cannot run in this build fails cleanly and the service goes on.
    auto toggle = p.parlomo({"toggle"});
    EXPECT_EQ(toggle.out, "{\"ok\": true, \"status\": \"starting\", \"status_code\": \"starting\"}\n");
    Json after;
    for (int i = 0; i < 500; ++i) {
        after = Json::parse(p.parlomo({"status"}).out);
        if (after["recording"] == false) break;
    }
    EXPECT_EQ(after["status"], "error");
    EXPECT_NE(after["status_detail"], "");
    EXPECT_EQ(p.log_count("dictation failed: "), 1u);
    EXPECT_EQ(p.parlomo({"quit"}).status, 0);
    EXPECT_TRUE(daemon.wait_for(std::chrono::seconds(5)));
}

// A service killed while it wrote a recording leaves a partial file; killed between the
// finished recording and its history row, a recording that no row names. The next start
// removes both, and nothing else.
TEST(ServiceExecutable, a_start_removes_the_partial_and_unnamed_recordings_of_a_killed_service) {
    Profile p;
    const fs::path audio = p.dir / "data/parlomo/history-audio";
    fs::create_directories(audio);
    for (const char* name : {".parlomo-0123456789abcdef.wav.part", ".parlomo-x.wav.part", "kept.wav", "notes.wav.part",
                             "20261214-213000-0123456789abcdef.wav", "20261214-213001-fedcba9876543210.wav"}) {
        write_file(audio / name, "RIFF");
    }
    fs::create_directory(audio / ".parlomo-dir.wav.part");
    write_file(p.dir / "elsewhere.wav", "RIFF");
    fs::create_symlink(p.dir / "elsewhere.wav", audio / "20261214-213002-0123456789abcdef.wav");
    // The profile was restored from another account: most rows name its old directory.
    const char* const RESTORED[] = {"20261210-080000-00000000000000a1.wav", "20261210-080100-00000000000000a2.wav",
                                    "20261210-080200-00000000000000a3.wav"};
    history::HistoryStore history((p.dir / "data/parlomo/history.sqlite3").string());
    history.add("dictée", "fr-FR", 1, (audio / "20261214-213001-fedcba9876543210.wav").string());
    for (const char* name : RESTORED) {
        write_file(audio / name, "RIFF");
        history.add("ancienne dictée", "fr-FR", 1, std::string("/home/ancien/.local/share/parlomo/history-audio/") + name);
    }

    process::Child daemon = p.start_daemon();
    EXPECT_FALSE(fs::exists(audio / ".parlomo-0123456789abcdef.wav.part"));
    EXPECT_FALSE(fs::exists(audio / ".parlomo-x.wav.part"));
    EXPECT_FALSE(fs::exists(audio / "20261214-213000-0123456789abcdef.wav"));
    EXPECT_TRUE(fs::exists(audio / "20261214-213001-fedcba9876543210.wav"));
    for (const char* name : RESTORED) EXPECT_TRUE(fs::exists(audio / name)) << name;
    EXPECT_EQ(p.log_count("audio retention cleanup removed partial=2 unnamed=1"), 1u) << p.log_text();
    EXPECT_TRUE(fs::is_symlink(audio / "20261214-213002-0123456789abcdef.wav"));
    EXPECT_TRUE(fs::exists(p.dir / "elsewhere.wav"));
    EXPECT_TRUE(fs::exists(audio / "kept.wav"));
    EXPECT_TRUE(fs::exists(audio / "notes.wav.part"));
    EXPECT_TRUE(fs::is_directory(audio / ".parlomo-dir.wav.part"));
    EXPECT_EQ(p.parlomo({"quit"}).status, 0);
    EXPECT_TRUE(daemon.wait_for(std::chrono::seconds(10)));
}
}  // namespace
}  // namespace parlomo::testing
