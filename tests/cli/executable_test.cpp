// The real "parlomo" executable, run in a profile of its own (HOME and XDG_* in a
// temporary directory), as a user would meet it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/process.h"
#include "core/runtime_root.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace process = parlomo::process;
using parlomo::testing::FakeService;
using parlomo::testing::read_file;
using parlomo::testing::TempDir;
using parlomo::testing::write_file;

namespace {

const std::string NOT_STARTED = parlomo::SERVICE_NOT_STARTED;

struct Profile {
    TempDir dir{"parlomo-profile"};
    fs::path run = dir / "run";
    fs::path log = dir / "state/parlomo/parlomo.log";

    Profile() {
        fs::create_directory(run);
        fs::permissions(run, fs::perms(0700));
    }

    std::vector<std::string> environment() const {
        return {"HOME=" + dir.path().string(),
                "XDG_CONFIG_HOME=" + (dir / "config").string(),
                "XDG_DATA_HOME=" + (dir / "data").string(),
                "XDG_STATE_HOME=" + (dir / "state").string(),
                "XDG_RUNTIME_DIR=" + run.string(),
                "PATH=/usr/bin:/bin",
                "LANG=C.UTF-8"};
    }

    process::Result run_parlomo(std::vector<std::string> arguments) const {
        process::Options options;
        options.argv = {PARLOMO_EXECUTABLE};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.env = environment();
        options.out = options.err = process::Stdio::Pipe;
        options.in = process::Stdio::Null;
        return process::run(options, {}, 20s);
    }

    std::string log_text() const { return fs::exists(log) ? read_file(log) : ""; }
};

}  // namespace

TEST(Executable, version_and_help_touch_neither_service_nor_log) {
    Profile p;
    auto version = p.run_parlomo({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "1.5.119\n");
    auto help = p.run_parlomo({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: parlomo [-h] [--version] [--cloud-smoke WAV]\n", 0), 0u);
    auto wrong = p.run_parlomo({"gui", "--version"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.out, "");
    EXPECT_NE(wrong.err.find("\nparlomo: error: unrecognized arguments: --version\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(p.dir / "state"));
}

TEST(Executable, client_commands_without_a_service_fail_in_french_and_log_it) {
    Profile p;
    for (const char* command : {"status", "toggle", "quit"}) {
        auto r = p.run_parlomo({command});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Parlomo: " + NOT_STARTED + "\n");
    }
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d command failed: )" + std::regex_replace(NOT_STARTED, std::regex(R"([.`\[\]()])"), R"(\$&)"));
    std::string text = p.log_text();
    size_t lines = 0;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
        EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line)) << text;
    }
    EXPECT_EQ(lines, 3u);
}

TEST(Executable, runtime_directory_open_to_others_has_its_own_message) {
    Profile p;
    fs::permissions(p.run, fs::perms(0755));
    auto r = p.run_parlomo({"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Parlomo: Le répertoire de la socket Parlomo (" + p.run.string() +
                         ") n'appartient pas à cet utilisateur ou reste ouvert aux autres comptes. Définissez "
                         "XDG_RUNTIME_DIR puis relancez.\n");
}

TEST(Executable, prints_the_answer_as_one_line_whatever_ok_says) {
    Profile p;
    FakeService service(p.run / "parlomo.sock", FakeService::Mode::Answer,
                        "{\"ok\":false,\"error_code\":\"unknown-command\",\"status\":\"Arrêté\",\"n\":[1,2]}\n");
    auto r = p.run_parlomo({"quit"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"ok\": false, \"error_code\": \"unknown-command\", \"status\": \"Arrêté\", \"n\": [1, 2]}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(service.requests(), std::vector<std::string>{"quit\n"});
    EXPECT_EQ(p.log_text(), "");
}

TEST(Executable, interrupt_ends_with_status_one_without_an_error_report) {
    Profile p;
    FakeService service(p.run / "parlomo.sock", FakeService::Mode::Silent);
    process::Options options;
    options.argv = {PARLOMO_EXECUTABLE, "status"};
    options.env = p.environment();
    options.out = options.err = process::Stdio::Pipe;
    auto child = process::Child::spawn(options);
    // Wait until the client is connected and waiting for its answer.
    for (int i = 0; i < 200 && service.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(service.requests().empty());
    child.send_signal(SIGINT);
    auto status = child.wait_for(2s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    std::string err(4096, '\0');
    err.resize(static_cast<size_t>(std::max<ssize_t>(0, ::read(child.stderr_fd(), err.data(), err.size()))));
    EXPECT_EQ(err.find("Parlomo: "), std::string::npos) << err;
    EXPECT_NE(err, "");
    EXPECT_EQ(p.log_text(), "");
}

TEST(Executable, unwritable_log_still_reports_the_error_and_ends_with_one) {
    Profile p;
    fs::create_directories(p.dir / "state");
    write_file(p.dir / "state/parlomo", "a file where the state directory belongs");
    auto r = p.run_parlomo({"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Parlomo: " + NOT_STARTED + "\n", 0), 0u);
    EXPECT_GT(r.err.size(), ("Parlomo: " + NOT_STARTED + "\n").size());
}

TEST(Executable, cloud_smoke_road_runs_before_any_command_and_reports_its_failure) {
    Profile p;
    auto r = p.run_parlomo({"--cloud-smoke", "a.wav", "status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Parlomo: a.wav: No such file or directory\n");
    EXPECT_NE(p.log_text().find("command failed: a.wav: No such file or directory"), std::string::npos);
}

TEST(Executable, window_road_ends_on_a_missing_interface_catalogue) {
    Profile p;
    FakeService service(p.run / "parlomo.sock", FakeService::Mode::Answer, "{\"ok\": true}\n");
    fs::create_directories(p.dir / "config/parlomo");
    write_file(p.dir / "config/parlomo/settings.json", "{\"ui_language\": \"de\"}");
    auto r = p.run_parlomo({"gui"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Parlomo: Parlomo catalogue not found: de\n");
    EXPECT_NE(p.log_text().find("command failed: Parlomo catalogue not found: de"), std::string::npos);
    // The service answered, so nobody tried to start another one.
    EXPECT_EQ(service.requests(), std::vector<std::string>{"status\n"});
}
