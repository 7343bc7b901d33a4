// The service as a user meets it: the real "parlomo daemon" in a profile of its own (HOME
// and XDG_* in a scratch directory), reached by "parlomo status|toggle|quit" and by raw
// clients on its socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "history/linux_history.h"
#include "support/executable_profile.h"
#include "support/stopped_lock_holder.h"
#include "support/system_programs.h"

namespace parlomo::testing {
namespace {

namespace fs = std::filesystem;

const std::string FRESH_STATUS_REPLY =
    "{\"ok\": true, \"recording\": false, \"finalizing\": false, \"status\": \"ready\", \"status_code\": \"ready\", "
    "\"status_detail\": \"\", \"model_status\": \"ready\", \"model_progress\": 100, \"model_status_detail\": \"\", "
    "\"model_engine\": \"cloud\", \"device\": \"CLOUD\", \"engine\": \"cloud\", \"application_role\": \"client\", "
    "\"server_state\": \"stopped\", \"server_endpoint\": \"\", \"language\": \"fr-FR\", \"elapsed_ms\": 0}\n";

// The service makes its runtime directory itself.
struct Profile : ExecutableProfile {
    Profile() : ExecutableProfile("parlomo-svc-exe") {
        env.push_back("PARLOMO_DISABLE_AUTO_UPDATE=1");
        env.push_back("PATH=" + system_programs(dir / "system").string());
    }
};

TEST(ServiceExecutable, status_prints_the_seventeen_keys_of_a_fresh_service_and_quit_stops_it) {
    Profile p;
    process::Child daemon = p.start_daemon();

    auto status = p.parlomo({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, FRESH_STATUS_REPLY);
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
    EXPECT_EQ(p.parlomo({"status"}).out, FRESH_STATUS_REPLY);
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
    EXPECT_EQ(p.parlomo({"status"}).out, FRESH_STATUS_REPLY);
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
    EXPECT_EQ(p.parlomo({"status"}).out, FRESH_STATUS_REPLY);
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

// A client that sends what is not UTF-8 and goes: the service logs the dropped connection
// on its accept loop, the one thread that answers every client.
void drop_connection(const fs::path& socket) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::send(fd, "\xff\n", 2, MSG_NOSIGNAL), 2);
    ::close(fd);
}

// Starts a dictation, which cannot reach a cloud in this build and ends as failed (and logs
// so), then stops the service.
void toggle_then_quit(const Profile& p, process::Child& daemon) {
    auto toggle = p.parlomo({"toggle"});
    EXPECT_EQ(toggle.status, 0) << toggle.err;
    EXPECT_EQ(toggle.out, "{\"ok\": true, \"status\": \"starting\", \"status_code\": \"starting\"}\n");
    EXPECT_EQ(p.wait_status([](const Json& s) { return s["recording"] == false; })["status"], "error");
    EXPECT_EQ(p.parlomo({"quit"}).status, 0);
    EXPECT_TRUE(daemon.wait_for(std::chrono::seconds(5)));
}

// A process stopped while it held the log's lock: the lines written meanwhile (four dropped
// connections queued before each command, the client's own failure) cost no answer its
// time, and every answer is the true one.
TEST(ServiceExecutable, a_stopped_holder_of_the_log_lock_costs_no_answer) {
    Profile p;
    process::Child daemon = p.start_daemon();
    StoppedLockHolder holder(p.log.string() + ".lock");

    for (int i = 0; i < 4; ++i) drop_connection(p.socket);
    auto status = p.parlomo({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, FRESH_STATUS_REPLY);
    for (int i = 0; i < 4; ++i) drop_connection(p.socket);
    toggle_then_quit(p, daemon);
    EXPECT_EQ(p.log_count("daemon connection dropped: "), 8u);
    EXPECT_EQ(p.log_count("dictation failed: "), 1u);

    // Without a service each client logs its failure, a line that must not wait for the held
    // lock: a second's wait each would take these three past the bound.
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        auto absent = p.parlomo({"status"});
        EXPECT_EQ(absent.status, 1);
        EXPECT_NE(absent.err.find("n'est pas démarré"), std::string::npos) << absent.err;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
    EXPECT_EQ(p.log_count("command failed: Le service Parlomo Linux n'est pas démarré"), 3u);
}

// A FIFO in the log's place: nobody reads it, and opening it to write would wait for a reader.
TEST(ServiceExecutable, a_fifo_as_the_log_costs_no_answer) {
    Profile p;
    fs::create_directories(p.log.parent_path());
    ASSERT_EQ(::mkfifo(p.log.c_str(), 0600), 0);
    process::Child daemon = p.start_daemon();
    EXPECT_EQ(p.parlomo({"status"}).out, FRESH_STATUS_REPLY);
    toggle_then_quit(p, daemon);
    // The service's lines were dropped, and it said so once.
    const std::string reported = read_all(daemon.stderr_fd());
    EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << reported;
    EXPECT_EQ(reported.rfind("Parlomo: log line dropped: ", 0), 0u) << reported;

    auto absent = p.parlomo({"status"});
    EXPECT_EQ(absent.status, 1);
    EXPECT_NE(absent.err.find("Parlomo: Le service Parlomo Linux n'est pas démarré"), std::string::npos) << absent.err;
    EXPECT_EQ(fs::status(p.log).type(), fs::file_type::fifo);
}

// A process stopped while it held the start lock: a start says so, and names it, instead of
// claiming that a service runs; a running service still quits at once.
TEST(ServiceExecutable, a_stopped_holder_of_the_start_lock_is_named_and_delays_no_exit) {
    Profile p;
    fs::create_directory(p.run);
    fs::permissions(p.run, fs::perms::owner_all);
    const fs::path lock = p.socket.string() + ".lock";
    {
        StoppedLockHolder holder(lock);
        auto start = p.parlomo({"daemon"});
        EXPECT_EQ(start.status, 1);
        const std::string expected = "Parlomo: Un autre démarrage du service Parlomo Linux est en cours : le processus " +
                                     std::to_string(holder.pid()) + " (";
        EXPECT_EQ(start.err.rfind(expected, 0), 0u) << start.err;
        EXPECT_NE(start.err.find(") tient le verrou " + lock.string() + ".\n"), std::string::npos) << start.err;
        auto status = p.parlomo({"status"});
        EXPECT_EQ(status.status, 1);
        EXPECT_NE(status.err.find("n'est pas démarré"), std::string::npos) << status.err;
    }

    process::Child daemon = p.start_daemon();
    StoppedLockHolder holder(lock);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(p.parlomo({"quit"}).out, "{\"ok\": true, \"status_code\": \"stopped\"}\n");
    auto exit = daemon.wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2500));
    EXPECT_FALSE(p.socket_exists());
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
