// The real service against what a hostile cloud service, a damaged profile or a stuck
// desktop tool does to it: it stays up, fails only the dictation concerned, answers its
// status, and no outside text reaches its log as a control character.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "core/json.h"
#include "core/process.h"
#include "core/unicode.h"
#include "history/linux_history.h"
#include "support/executable_profile.h"
#include "support/file_size_limit.h"
#include "support/scripted_cloud.h"
#include "support/socket_client.h"
#include "support/system_programs.h"

namespace parlomo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

struct HostileProfile : ExecutableProfile {
    explicit HostileProfile(const ScriptedCloud* cloud = nullptr) : ExecutableProfile("parlomo-hostile") {
        env.push_back("PARLOMO_DISABLE_AUTO_UPDATE=1");
        env.push_back("PATH=" + system_programs(dir / "system").string());
        if (cloud) env.push_back("SSL_CERT_FILE=" + cloud->ca_file());
        // Two seconds of voice at twice the speed of speaking, then silence.
        env.push_back(std::string("PARLOMO_AUDIO_COMMAND=") + PARLOMO_PYTHON + " '" + fixture_path("pcm_generator.py") +
                      "' --loud 20 --pace-ms 50");
        // Types by adding each piece to the file "typed"; a test may write another script.
        write_file(typing, "#!/bin/sh\nprintf '%s' \"$1\" >> '" + (dir / "typed").string() + "'\n");
        fs::permissions(typing, fs::perms::owner_all);
        env.push_back("SORELL_TEXT_COMMAND=" + typing.string());
    }

    fs::path typing = dir / "type.sh";

    Json wait_idle(std::chrono::milliseconds limit = 30s) const {
        return wait_status([](const Json& status) {
            return status["recording"] == false && status["status"] != "starting";
        }, limit);
    }

    // A dictation from its toggle to its end; the status it ended with.
    Json dictate(std::chrono::milliseconds limit = 30s) const {
        EXPECT_EQ(command("toggle")["status"], "starting");
        return wait_idle(limit);
    }

    void reload() const { EXPECT_TRUE(raw_exchange(socket, "reload-settings\n")); }

    // Every line of the log ends with its line feed and holds no other control character.
    void expect_clean_log() const {
        const std::string text = log_text();
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) EXPECT_EQ(unicode::without_controls(line), line) << line;
    }
};

TEST(HostileCloud, nested_events_fail_only_the_dictation_and_the_service_answers) {
    ScriptedCloud cloud("hostile", cloud_port());
    HostileProfile p(&cloud);
    p.write_settings(R"({"silence_timeout_ms": 800, "dictation_language": "de-DE"})");
    process::Child daemon = p.start_daemon();
    // The connection opened ahead of the first dictation gets the nested error while the
    // service is idle: its reader refuses it and lets the connection go.
    cloud.server.expect_json("CONNECT", 10s);
    cloud.server.expect_json("CLOSED", 10s);
    EXPECT_EQ(p.command("status")["status"], "ready");

    // A dictation whose server sends it during the audio ends in "error".
    Json status = p.dictate();
    EXPECT_EQ(status["status"], "error") << status.dump();
    EXPECT_NE(status["status_detail"].get<std::string>().find("nesting deeper than 256 levels"), std::string::npos)
        << status.dump();
    EXPECT_FALSE(daemon.poll());
    EXPECT_EQ(p.command("status")["status"], "error");

    // The next dictation is a normal one.
    p.write_settings(R"({"silence_timeout_ms": 800, "dictation_language": "fr-FR"})");
    p.reload();
    status = p.dictate();
    EXPECT_EQ(status["status"], "ready") << status.dump();
    p.expect_clean_log();
    EXPECT_EQ(p.command("quit")["status_code"], "stopped");
    EXPECT_EQ(daemon.wait_for(10s), 0);
}

TEST(HostileCloud, server_text_forges_no_log_line_and_a_huge_one_still_fits_the_status) {
    ScriptedCloud cloud("hostile", cloud_port());
    HostileProfile p(&cloud);
    p.write_settings(R"({"silence_timeout_ms": 800, "dictation_language": "it-IT"})");
    process::Child daemon = p.start_daemon();
    cloud.server.expect_json("CLOSED", 10s);  // the idle connection's nested error

    // The status keeps the server's text as it came; the log line quotes it on one line.
    const std::string forged = "refus\n2026-12-14 12:00:00 linux daemon stopped\r\n\x1b[2J";
    Json status = p.dictate();
    EXPECT_EQ(status["status"], "error");
    EXPECT_EQ(status["status_detail"], forged);
    EXPECT_EQ(p.log_count("dictation failed: refus 2026-12-14 12:00:00 linux daemon stopped   [2J\n"), 1u) << p.log_text();
    p.expect_clean_log();

    // A 1.4 MB message: "parlomo status" reads the whole reply, its detail cut at a
    // character boundary.
    p.write_settings(R"({"silence_timeout_ms": 800, "dictation_language": "nl-NL"})");
    p.reload();
    p.dictate();
    auto printed = p.parlomo({"status"});
    ASSERT_EQ(printed.status, 0) << printed.err;
    status = Json::parse(printed.out);
    EXPECT_EQ(status["status"], "error");
    std::string accented;
    for (int i = 0; i < 4000; ++i) accented += "é";
    EXPECT_EQ(status["status_detail"], accented);
    p.expect_clean_log();
    EXPECT_EQ(p.command("quit")["status_code"], "stopped");
    EXPECT_EQ(daemon.wait_for(10s), 0);
}

TEST(DamagedProfile, nested_or_truncated_settings_give_the_defaults_at_start_and_on_reload) {
    HostileProfile p;
    p.write_settings("{\"dictation_language\": \"en-US\", \"server_url\":" + std::string(30000, '[') +
                     std::string(30000, ']') + "}");
    process::Child daemon = p.start_daemon();
    EXPECT_EQ(p.command("status")["language"], "fr-FR");

    for (const std::string& text : {"{\"dictation_language\": \"en-US\", \"server_url\":" + std::string(50000, '['),
                                    "{\"dictation_language\": \"en-US\"}\0 junk"s}) {
        p.write_settings(R"({"dictation_language": "de-DE"})");
        p.reload();
        EXPECT_EQ(p.command("status")["language"], "de-DE");
        p.write_settings(text);
        p.reload();
        EXPECT_FALSE(daemon.poll());
        EXPECT_EQ(p.command("status")["language"], "fr-FR");
    }
    // A settings file past 1 MiB, or one linked to an endless device, is not read: the
    // service answers at once, with the defaults.
    p.write_settings(R"({"dictation_language": "de-DE"})");
    p.reload();
    p.write_settings(R"({"dictation_language": "en-US", "server_url": ")" + std::string(2 << 20, 'x') + "\"}");
    p.reload();
    EXPECT_EQ(p.command("status")["language"], "fr-FR");
    fs::remove(p.settings);
    fs::create_symlink("/dev/zero", p.settings);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(raw_exchange(p.socket, "reload-settings\n").value_or("").rfind("{\"ok\": true", 0), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_EQ(p.command("status")["language"], "fr-FR");
    EXPECT_EQ(p.command("quit")["status_code"], "stopped");
    EXPECT_EQ(daemon.wait_for(10s), 0);
}

// The log on a full file system (its file at the file-size limit, as a full disk would
// leave it): the service starts, outlives clients that stay silent or leave, and a
// dictation succeeds; the dropped lines are reported once on standard error.
TEST(FullDisk, a_log_that_cannot_be_written_costs_no_start_answer_or_dictation) {
    ScriptedCloud cloud("persistent", cloud_port());
    HostileProfile p(&cloud);
    p.write_settings(R"({"silence_timeout_ms": 800, "keep_audio": true})");
    constexpr rlim_t LIMIT = 1 << 20;
    fs::create_directories(p.log.parent_path());
    write_file(p.log, std::string(LIMIT, '.'));
    FileSizeLimit full(LIMIT);
    ASSERT_TRUE(full.active());

    process::Child daemon = p.start_daemon();
    ASSERT_FALSE(daemon.poll());
    // A client that stays silent past the service's 2 s, and one that leaves before its answer.
    EXPECT_EQ(raw_exchange(p.socket, "", 2500ms), "");
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, p.socket.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::send(fd, "status\n", 7, MSG_NOSIGNAL);
        struct linger reset {1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    EXPECT_FALSE(daemon.poll());

    Json status = p.dictate();
    EXPECT_EQ(status["status"], "ready") << status.dump();
    EXPECT_EQ(status["status_detail"], "");
    EXPECT_EQ(read_file(p.dir / "typed"), "Bonjour à tous. ceci est la dictée numéro 1.");
    auto rows = history::HistoryStore((p.dir / "data/parlomo/history.sqlite3").string()).recent();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(rows.front().audio_path));

    EXPECT_EQ(p.command("quit")["status_code"], "stopped");
    EXPECT_EQ(daemon.wait_for(10s), 0);
    EXPECT_EQ(fs::file_size(p.log), LIMIT);
    const std::string errors = read_all(daemon.stderr_fd());
    EXPECT_EQ(errors.rfind("Parlomo: log line dropped: ", 0), 0u) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

TEST(StuckTypingTool, a_typing_program_that_never_exits_fails_the_dictation_within_its_bound) {
    ScriptedCloud cloud("persistent", cloud_port());
    HostileProfile p(&cloud);
    p.write_settings(R"({"silence_timeout_ms": 800})");
    // Hangs on its first piece; types the pieces of later dictations.
    const fs::path& script = p.typing;
    const fs::path hung = p.dir / "hung";
    write_file(script, "#!/bin/sh\nif [ ! -e '" + hung.string() + "' ]; then : > '" + hung.string() +
                           "'; exec /bin/sleep 1000; fi\nprintf '%s' \"$1\" >> '" + (p.dir / "typed").string() + "'\n");
    process::Child daemon = p.start_daemon();

    const auto started = std::chrono::steady_clock::now();
    Json status = p.dictate(60s);
    // The bound for the piece "Bonjour": 10 s and 20 ms a character.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
    EXPECT_EQ(status["status"], "error") << status.dump();
    EXPECT_EQ(status["status_detail"], "La commande « " + script.string() + " » n’a pas fini en 11 s ; elle a été arrêtée.");
    EXPECT_EQ(p.log_count("dictation failed: La commande « " + script.string() + " » n’a pas fini en 11 s"), 1u);

    // The next toggle starts a new dictation, which types.
    status = p.dictate();
    EXPECT_EQ(status["status"], "ready") << status.dump();
    EXPECT_EQ(read_file(p.dir / "typed"), "Bonjour à tous. ceci est la dictée numéro 1.");
    p.expect_clean_log();
    EXPECT_EQ(p.command("quit")["status_code"], "stopped");
    EXPECT_EQ(daemon.wait_for(10s), 0);
}

}  // namespace
}  // namespace parlomo::testing
