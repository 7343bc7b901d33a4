// The real "parlomo" executable, run in a profile of its own (HOME and XDG_* in a
// temporary directory), as a user would meet it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "core/process.h"
#include "core/runtime_root.h"
#include "support/executable_profile.h"
#include "support/fake_service.h"
#include "support/system_programs.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace process = parlomo::process;
using parlomo::testing::eventually;
using parlomo::testing::ExecutableProfile;
using parlomo::testing::FakeService;
using parlomo::testing::read_all;
using parlomo::testing::system_programs;
using parlomo::testing::write_file;

namespace {

// The client alone: the runtime directory is made here, as no service makes it.
struct Profile : ExecutableProfile {
    // The run directory gets 0700 because the client refuses looser rights and no service runs to
    // create it. PATH holds only the system programs prepared in the profile.
    Profile() : ExecutableProfile("parlomo-profile") {
        fs::create_directory(run);
        fs::permissions(run, fs::perms(0700));
        env.push_back("PATH=" + system_programs(dir / "system").string());
    }
};

}  // namespace

TEST(Executable, version_and_help_touch_neither_service_nor_log) {
    Profile p;
    auto version = p.parlomo({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "1.5.119\n");
    auto help = p.parlomo({"-h"});
    EXPECT_EQ(help.status, 0);
    // rfind(..., 0) == 0 checks that the text starts with the top-level usage.
    EXPECT_EQ(help.out.rfind("usage: parlomo [-h] [--version] [--cloud-smoke WAV]\n", 0), 0u);
    auto wrong = p.parlomo({"gui", "--version"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.out, "");
    EXPECT_NE(wrong.err.find("\nparlomo: error: unrecognized arguments: --version\n"), std::string::npos);
    // Neither the printing commands nor a parse error creates the state directory, where the log
    // is written.
    EXPECT_FALSE(fs::exists(p.dir / "state"));
}

TEST(Executable, client_commands_without_a_service_fail_in_french_and_log_it) {
    Profile p;
    for (const char* command : {"status", "toggle", "quit"}) {
        auto r = p.parlomo({command});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Parlomo: " + std::string(parlomo::SERVICE_NOT_STARTED) + "\n");
    }
    // Each log line is a timestamp, "command failed: " and the message. regex_replace escapes the
    // message's . ` [ ] ( ) characters so they match literally.
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d command failed: )" +
                    std::regex_replace(std::string(parlomo::SERVICE_NOT_STARTED), std::regex(R"([.`\[\]()])"), R"(\$&)"));
    std::string text = p.log_text();
    size_t lines = 0;
    // Counts the newline-terminated lines and checks each one; three commands must give exactly
    // three lines.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
        EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line)) << text;
    }
    EXPECT_EQ(lines, 3u);
}

TEST(Executable, runtime_directory_open_to_others_has_its_own_message) {
    Profile p;
    fs::permissions(p.run, fs::perms(0755));
    auto r = p.parlomo({"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Parlomo: Le répertoire de la socket Parlomo (" + p.run.string() +
                         ") n'appartient pas à cet utilisateur ou reste ouvert aux autres comptes. Définissez "
                         "XDG_RUNTIME_DIR puis relancez.\n");
}

TEST(Executable, prints_the_answer_as_one_line_whatever_ok_says) {
    Profile p;
    FakeService service(p.socket, FakeService::Mode::Answer,
                        "{\"ok\":false,\"error_code\":\"unknown-command\",\"status\":\"Arrêté\",\"n\":[1,2]}\n");
    auto r = p.parlomo({"quit"});
    EXPECT_EQ(r.status, 0);
    // The service's compact JSON is reprinted with ", " and ": " separators. An answer with ok
    // false still exits 0 and logs nothing.
    EXPECT_EQ(r.out, "{\"ok\": false, \"error_code\": \"unknown-command\", \"status\": \"Arrêté\", \"n\": [1, 2]}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(service.requests(), std::vector<std::string>{"quit\n"});
    EXPECT_EQ(p.log_text(), "");
}

TEST(Executable, interrupt_ends_with_status_one_without_an_error_report) {
    Profile p;
    FakeService service(p.socket, FakeService::Mode::Silent);
    // spawn instead of run, so the test can signal the child while it waits.
    auto child = process::Child::spawn(p.options({"status"}));
    // Wait until the client is connected and waiting for its answer.
    ASSERT_TRUE(eventually([&] { return !service.requests().empty(); }, 2s));
    child.send_signal(SIGINT);
    auto status = child.wait_for(2s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    std::string err = read_all(child.stderr_fd());
    // stderr is not empty, yet it holds no "Parlomo: " report, and nothing is logged.
    EXPECT_EQ(err.find("Parlomo: "), std::string::npos) << err;
    EXPECT_NE(err, "");
    EXPECT_EQ(p.log_text(), "");
}

TEST(Executable, unwritable_log_still_reports_the_error_and_ends_with_one) {
    Profile p;
    fs::create_directories(p.dir / "state");
    // A regular file where the state directory belongs makes writing the log fail.
    write_file(p.dir / "state/parlomo", "a file where the state directory belongs");
    auto r = p.parlomo({"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Parlomo: " + std::string(parlomo::SERVICE_NOT_STARTED) + "\n", 0), 0u);
    // The error line comes first, and the longer stderr also carries the logging failure.
    EXPECT_GT(r.err.size(), ("Parlomo: " + std::string(parlomo::SERVICE_NOT_STARTED) + "\n").size());
}

TEST(Executable, cloud_smoke_road_runs_before_any_command_and_reports_its_failure) {
    Profile p;
    // --cloud-smoke runs first, so status is never sent; the missing file fails with its system
    // error text.
    auto r = p.parlomo({"--cloud-smoke", "a.wav", "status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Parlomo: a.wav: No such file or directory\n");
    EXPECT_NE(p.log_text().find("command failed: a.wav: No such file or directory"), std::string::npos);
}

TEST(Executable, window_road_ends_on_a_missing_interface_catalogue) {
    Profile p;
    FakeService service(p.socket, FakeService::Mode::Answer, "{\"ok\": true}\n");
    fs::create_directories(p.dir / "config/parlomo");
    // The settings ask for the "de" interface language, whose catalogue the bare copy lacks.
    write_file(p.dir / "config/parlomo/settings.json", "{\"ui_language\": \"de\"}");
    // A copy of the program without the catalogues that the build places beside it.
    const fs::path copy = p.dir / "bare";
    fs::create_directories(copy);
    fs::copy_file(PARLOMO_EXECUTABLE, copy / "parlomo");
    // parlomo.dist is copied so the modules still load, leaving only the catalogues missing.
    fs::copy(fs::path(PARLOMO_EXECUTABLE).parent_path() / "parlomo.dist", copy / "parlomo.dist",
             fs::copy_options::recursive);
    auto options = p.options({"gui"});
    // argv[0] points at the copy, so the program looks beside it for its catalogues.
    options.argv[0] = (copy / "parlomo").string();
    auto r = process::run(options, {}, 20s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Parlomo: Parlomo catalogue not found: de\n");
    EXPECT_NE(p.log_text().find("command failed: Parlomo catalogue not found: de"), std::string::npos);
    // The service answered, so nobody tried to start another one.
    EXPECT_EQ(service.requests(), std::vector<std::string>{"status\n"});
}
