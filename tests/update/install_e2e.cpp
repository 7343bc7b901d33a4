// scripts/install and scripts/uninstall run as a user would, in a throw-away home (HOME and
// XDG_* of its own), on the test build (--build-dir, so nothing is built or installed from
// the package archive), with a stand-in systemctl on PATH that records its calls: what they
// place, that the installed program starts through the launcher and asks the update service,
// that a failed installation leaves the earlier one whole, and that uninstalling leaves the
// profile's data.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/paths.h"
#include "core/process.h"
#include "support/download_host.h"
#include "support/executable_profile.h"
#include "support/stand_in_programs.h"
#include "support/unprivileged.h"
#include "update_install_support.h"

namespace parlomo::testing {
namespace {

namespace fs = std::filesystem;

const fs::path SOURCE_ROOT = fs::path(PARLOMO_TEST_SOURCE_DIR).parent_path();
const fs::path BUILD_DIR = fs::path(PARLOMO_EXECUTABLE).parent_path();

using Calls = std::vector<std::vector<std::string>>;

struct Desktop {
    ExecutableProfile profile{"parlomo-install-e2e"};
    StandInPrograms programs{profile.dir / "programs"};
    fs::path data = profile.dir / "data/parlomo";
    fs::path client = data / "runtime/client";
    fs::path launcher = profile.dir / ".local/bin/parlomo";
    fs::path unit = profile.dir / ".config/systemd/user/parlomo.service";
    fs::path desktop_entry = profile.dir / "data/applications/parlomo.desktop";
    // Whether the scripts run as "nobody", in a home that nobody owns (only when the tests run
    // as root, who ignores file modes).
    bool as_nobody;

    // `manager`: whether the stand-in systemctl answers as a running user service manager.
    explicit Desktop(bool manager, bool unprivileged = false) : as_nobody(unprivileged && ::getuid() == 0) {
        const std::string log = (profile.dir / "programs/calls/systemctl.args").string();
        programs.install("systemctl",
                         "#!/bin/sh\n"
                         "for a in \"$@\"; do printf '%s\\037' \"$a\"; done >> '" + log + "'\n"
                         "printf '\\036' >> '" + log + "'\n"
                         "case \"$2\" in\n"
                         "  show-environment) exit " + std::string(manager ? "0" : "1") + " ;;\n"
                         "  --quiet) exit 3 ;;\n"  // is-active: the unit is not running
                         "esac\nexit 0\n");
        profile.env.push_back("PATH=" + programs.bin().string() + ":/usr/bin:/bin");
        if (as_nobody) {
            for (const auto& entry : fs::recursive_directory_iterator(profile.dir.path())) {
                EXPECT_EQ(::lchown(entry.path().c_str(), NOBODY, NOBODY), 0);
            }
            EXPECT_EQ(::chown(profile.dir.path().c_str(), NOBODY, NOBODY), 0);
        }
    }

    process::Result script(const std::string& name, const fs::path& build = BUILD_DIR) const {
        process::Options options;
        if (as_nobody) options.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        options.argv.push_back((SOURCE_ROOT / "scripts" / name).string());
        options.argv.push_back("--build-dir");
        options.argv.push_back(build.string());
        options.env = profile.env;
        options.in = process::Stdio::Null;
        options.out = options.err = process::Stdio::Pipe;
        return process::run(options, {}, std::chrono::seconds(120));
    }

    // "parlomo ARGUMENTS" through the launcher; status -1 when it cannot be run at all.
    process::Result launch(const std::vector<std::string>& arguments) const {
        process::Options options = profile.options(arguments);
        options.argv[0] = launcher.string();
        try {
            return process::run(options, {}, std::chrono::seconds(20));
        } catch (const IOError& error) {
            return {-1, "", error.what()};
        }
    }

    Calls systemctl_calls() const { return programs.calls("systemctl"); }

    // What the installation placed, as snapshots to compare.
    std::map<std::string, std::map<std::string, std::string>> installed() const {
        return {{"runtime", snapshot(data / "runtime")},
                {"bin", snapshot(launcher.parent_path())},
                {"unit", snapshot(unit.parent_path())},
                {"applications", snapshot(desktop_entry.parent_path())},
                {"updates", snapshot(data / "updates")}};
    }

    // The profile's data: settings, history, retained audio, vocabulary, notices and log.
    void write_profile_data() const {
        profile.write_settings("{\"ui_language\": \"fr\"}\n");
        fs::create_directories(data / "history-audio");
        fs::create_directories(data / "updates/notices");
        fs::create_directories(profile.log.parent_path());
        write_file(data / "history.sqlite3", "not really a database");
        write_file(data / "history-audio/20261214-101010.wav", "RIFF....WAVE");
        write_file(data / "premium-vocabulary.txt", "Parlomo\n");
        write_file(data / "updates/notices/n1.txt", "notice");
        write_file(profile.log, "2026-12-14 10:10:10 linux daemon stopped\n");
    }
    // The files of the profile's data directories.
    std::map<std::string, std::string> profile_files() const {
        std::map<std::string, std::string> out;
        for (const auto& [name, description] : snapshot(profile.dir.path())) {
            if ((name.starts_with("data/") || name.starts_with("config/") || name.starts_with("state/")) &&
                description.starts_with("file ")) {
                out[name] = description;
            }
        }
        return out;
    }
};

bool has_call(const Calls& calls, const std::vector<std::string>& call) {
    for (const auto& c : calls) {
        if (c == call) return true;
    }
    return false;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A small stand-in for a build in `dir`: its program a script that prints `version`, one
// module and the logo saying `label`, and the build's installer.
fs::path fake_build(const fs::path& dir, const std::string& label, const std::string& version = std::string(VERSION)) {
    fs::create_directories(dir / "tools");
    fs::create_directories(dir / "parlomo.dist");
    fs::create_directories(dir / "resources");
    fs::create_symlink(BUILD_DIR / "tools/parlomo-install", dir / "tools/parlomo-install");
    write_file(dir / "parlomo", version_script(version, label));
    ::chmod((dir / "parlomo").c_str(), 0755);
    write_file(dir / "parlomo.dist/parlomo-service.so", label + " module");
    write_file(dir / "resources/parlomo-logo.png", label + " logo");
    return dir;
}

TEST(InstallFromOutside, InstallsForTheDesktopStartsEligibleForUpdatesAndUninstallKeepsTheProfileData) {
    Desktop desktop(true);
    desktop.write_profile_data();
    const auto files_before = desktop.profile_files();

    auto installed = desktop.script("install");
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    EXPECT_TRUE(contains(installed.out, "parlomo.service is enabled")) << installed.out;
    EXPECT_TRUE(contains(installed.out, desktop.launcher.string() + " toggle")) << installed.out;

    // The launcher is a link to the client tree's program, which prints its version.
    ASSERT_TRUE(fs::is_symlink(desktop.launcher));
    EXPECT_EQ(fs::read_symlink(desktop.launcher), desktop.client / "parlomo");
    for (const char* file : {"parlomo", "parlomo.dist/parlomo", "parlomo.dist/parlomo-service.so",
                             "parlomo.dist/parlomo-window.so", "resources/parlomo-logo.png"}) {
        EXPECT_TRUE(fs::is_regular_file(desktop.client / file)) << file;
    }
    EXPECT_EQ(mode_of(desktop.client / "parlomo"), 0700u);
    auto version = desktop.launch({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(VERSION) + "\n");

    // The unit runs the launcher's daemon; the desktop entry its window, with the logo.
    const std::string unit = read_file(desktop.unit);
    EXPECT_TRUE(contains(unit, "\nExecStart=%h/.local/bin/parlomo daemon\n")) << unit;
    process::Options validate;
    validate.argv = {"desktop-file-validate", desktop.desktop_entry.string()};
    validate.out = validate.err = process::Stdio::Pipe;
    auto validated = process::run(validate, {}, std::chrono::seconds(20));
    EXPECT_EQ(validated.status, 0) << validated.out << validated.err;
    EXPECT_EQ(validated.out + validated.err, "");
    const std::string entry = read_file(desktop.desktop_entry);
    EXPECT_TRUE(contains(entry, "\nExec=\"" + desktop.launcher.string() + "\" gui\n")) << entry;
    EXPECT_TRUE(contains(entry, "\nIcon=" + (desktop.client / "resources/parlomo-logo.png").string() + "\n")) << entry;

    const Calls expected{{"--user", "show-environment"},
                         {"--user", "daemon-reload"},
                         {"--user", "enable", "parlomo.service"},
                         {"--user", "--quiet", "is-active", "parlomo.service"},
                         {"--user", "restart", "parlomo.service"}};
    EXPECT_EQ(desktop.systemctl_calls(), expected);

    // A start through the launcher asks the update service (here in developer mode).
    DownloadHost host;
    host.put("api/v1/update/check", "{}");
    desktop.profile.env.push_back("PARLOMO_DEVELOPER_MODE=1");
    desktop.profile.env.push_back("PARLOMO_UPDATE_API=" + host.base());
    desktop.profile.env.push_back("SSL_CERT_FILE=" + host.ca_file());
    auto start_service = [&] {
        process::Options daemon = desktop.profile.options({"daemon"});
        daemon.argv[0] = desktop.launcher.string();
        process::Child child = process::Child::spawn(daemon);
        EXPECT_TRUE(eventually([&] { return raw_exchange(desktop.profile.socket, "status\n").has_value(); },
                               std::chrono::seconds(20)))
            << desktop.profile.log_text();
        return child;
    };
    process::Child service = start_service();
    EXPECT_EQ(host.requested_paths(), std::vector<std::string>{"/api/v1/update/check"});

    // Installing again replaces the installation in place and restarts the service: one that
    // runs outside the manager (started by hand here) makes way for the unit's.
    auto again = desktop.script("install");
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(service.wait_for(std::chrono::seconds(20)).has_value()) << "the service was not asked to quit";
    EXPECT_EQ(fs::read_symlink(desktop.launcher), desktop.client / "parlomo");
    EXPECT_EQ(desktop.launch({"--version"}).out, std::string(VERSION) + "\n");
    for (const auto& [name, description] : snapshot(desktop.profile.dir.path())) {
        EXPECT_FALSE(contains(name, ".update")) << name;
    }
    EXPECT_EQ(desktop.systemctl_calls().back(), (std::vector<std::string>{"--user", "restart", "parlomo.service"}));
    service = start_service();

    // Uninstalling stops and disables the unit, asks the service started by hand to quit, and
    // removes what the installation placed: nothing of the profile's data.
    auto removed = desktop.script("uninstall");
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_TRUE(service.wait_for(std::chrono::seconds(20)).has_value()) << "the service was not asked to quit";
    const Calls calls = desktop.systemctl_calls();
    EXPECT_TRUE(has_call(calls, {"--user", "disable", "--now", "parlomo.service"}));
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"--user", "daemon-reload"}));
    for (const fs::path& path : {desktop.launcher, desktop.unit, desktop.desktop_entry, desktop.client,
                                 desktop.data / "runtime"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    }
    // The service wrote to its log and opened its history meanwhile: they are kept, their
    // contents not compared.
    auto files_after = desktop.profile_files();
    for (const auto& [name, description] : files_before) {
        if (name == "state/parlomo/parlomo.log" || name == "data/parlomo/history.sqlite3") {
            EXPECT_TRUE(files_after.contains(name)) << name;
        } else {
            EXPECT_EQ(files_after[name], description) << name;
        }
    }
    EXPECT_TRUE(contains(desktop.profile.log_text(), "2026-12-14 10:10:10 linux daemon stopped\n"));
}

TEST(InstallFromOutside, WithoutAUserServiceManagerTheInstallationSaysHowToStartTheService) {
    Desktop desktop(false);
    auto installed = desktop.script("install");
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    EXPECT_TRUE(contains(installed.out, "No user service manager")) << installed.out;
    EXPECT_TRUE(contains(installed.out, desktop.launcher.string() + " daemon")) << installed.out;
    EXPECT_TRUE(fs::is_regular_file(desktop.unit));
    EXPECT_EQ(desktop.launch({"--version"}).out, std::string(VERSION) + "\n");

    auto removed = desktop.script("uninstall");
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_EQ(desktop.systemctl_calls(), (Calls{{"--user", "show-environment"}, {"--user", "show-environment"}}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(desktop.launcher)));
    EXPECT_FALSE(fs::exists(desktop.client));
}

TEST(InstallFromOutside, AFailedInstallationLeavesTheEarlierOneWhole) {
    Desktop desktop(true, true);
    auto first = desktop.script("install");
    ASSERT_EQ(first.status, 0) << first.out << first.err;

    // A build whose program does not run as this version: refused before anything moves.
    const fs::path broken = fake_build(desktop.profile.dir / "broken-build", "broken", "0.0.1");
    if (desktop.as_nobody) {
        for (const auto& entry : fs::recursive_directory_iterator(broken)) ::lchown(entry.path().c_str(), NOBODY, NOBODY);
    }
    const auto before = desktop.installed();
    auto refused = desktop.script("install", broken);
    EXPECT_NE(refused.status, 0);
    EXPECT_TRUE(contains(refused.err, "Version Linux téléchargée invalide.")) << refused.err;
    EXPECT_EQ(desktop.installed(), before);

    // The unit's directory refuses the new unit after the client tree and the launcher are
    // swapped in: both are put back.
    ASSERT_EQ(::chmod(desktop.unit.parent_path().c_str(), 0555), 0);
    const auto read_only = desktop.installed();
    auto failed = desktop.script("install");
    EXPECT_NE(failed.status, 0);
    EXPECT_TRUE(contains(failed.err, "Permission denied")) << failed.err;
    EXPECT_EQ(desktop.installed(), read_only);
    EXPECT_EQ(desktop.launch({"--version"}).out, std::string(VERSION) + "\n");
}

TEST(InstallFromOutside, AnInstallationKilledAtAnyMoveLeavesAProgramThatStartsAndTheNextOneCompletes) {
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here (it is in the test packages; ptrace may be barred)";
    using Items = std::map<std::string, std::map<std::string, std::string>>;
    std::vector<Items> after_kills, completed;
    Items old_items, new_items;
    // Every move of an activation is one renameat2 call: the n-th is killed on entry, until a
    // run gets through all of them. Small stand-in builds keep each run quick.
    for (int n = 1; n <= 20 && new_items.empty(); ++n) {
        SCOPED_TRACE("killed at move " + std::to_string(n));
        Desktop desktop(false);
        // Each run has a home of its own: the paths that the launcher and the desktop entry
        // name are compared from the home on.
        const std::string home = desktop.profile.dir.path().string();
        auto from_home = [&](std::string text) {
            for (size_t at = text.find(home); at != std::string::npos; at = text.find(home, at)) text.replace(at, home.size(), "~");
            return text;
        };
        auto items = [&] {
            const auto entry = fs::exists(desktop.desktop_entry) ? from_home(read_file(desktop.desktop_entry)) : "absent";
            return Items{{"client", snapshot(desktop.client)},
                         {"launcher", {{"", from_home(snapshot(desktop.launcher)[""])}}},
                         {"unit", snapshot(desktop.unit)},
                         {"desktop entry", {{"", entry}}}};
        };
        process::Options tool;
        tool.argv = {(BUILD_DIR / "tools/parlomo-install").string(), "install",
                     fake_build(desktop.profile.dir / "old-build", "old").string()};
        tool.env = desktop.profile.env;
        tool.out = tool.err = process::Stdio::Pipe;
        ASSERT_EQ(process::run(tool, {}, std::chrono::seconds(60)).status, 0);
        old_items = items();

        const fs::path new_build = fake_build(desktop.profile.dir / "new-build", "new");
        tool.argv = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                     "inject=renameat2:signal=KILL:when=" + std::to_string(n), "--",
                     (BUILD_DIR / "tools/parlomo-install").string(), "install", new_build.string()};
        if (process::run(tool, {}, std::chrono::seconds(60)).status == 0) {
            new_items = items();
            break;
        }
        // Killed: the launcher runs a whole program, and the next installation completes.
        auto version = desktop.launch({"--version"});
        EXPECT_EQ(version.status, 0) << version.err;
        EXPECT_EQ(version.out, std::string(VERSION) + "\n");
        after_kills.push_back(items());
        auto again = desktop.script("install", new_build);
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        completed.push_back(items());
        for (const auto& [name, description] : snapshot(desktop.profile.dir.path())) {
            EXPECT_FALSE(contains(name, ".update")) << name;
        }
        EXPECT_FALSE(fs::exists(desktop.data / "updates/.apply.journal"));
    }
    ASSERT_FALSE(new_items.empty()) << "no run got through every move";
    EXPECT_NE(new_items, old_items);
    EXPECT_GE(after_kills.size(), 2u);
    for (size_t i = 0; i < after_kills.size(); ++i) {
        for (const auto& [item, state] : after_kills[i]) {
            EXPECT_TRUE(state == old_items.at(item) || state == new_items.at(item))
                << item << " after the kill at move " << i + 1 << " is neither the old nor the new one";
        }
        EXPECT_EQ(completed[i], new_items) << "the installation after the kill at move " << i + 1;
    }
}

}  // namespace
}  // namespace parlomo::testing
