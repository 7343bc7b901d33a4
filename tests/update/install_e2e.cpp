// scripts/install and scripts/uninstall run as a user would, in a throw-away home (HOME and
// XDG_* of its own), on the test build (--build-dir, so nothing is built or installed from
// the package archive), with a stand-in systemctl on PATH that records its calls: what they
// place, that the installed program starts through the launcher and asks the update service,
// that a running service runs the new program after an installation, that a failed or killed
// installation leaves the earlier one whole (and nothing behind once the program next
// starts), that files of the user's own are never replaced or removed, and that uninstalling
// leaves the profile's data.
#include <gtest/gtest.h>
#include <signal.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/paths.h"
#include "core/process.h"
#include "support/download_host.h"
#include "support/executable_profile.h"
#include "support/stand_in_programs.h"
#include "support/system_programs.h"
#include "support/unprivileged.h"
#include "support/virtual_display.h"
#include "update_install_support.h"

namespace parlomo::testing {
namespace {

namespace fs = std::filesystem;

const fs::path SOURCE_ROOT = fs::path(PARLOMO_TEST_SOURCE_DIR).parent_path();
const fs::path BUILD_DIR = fs::path(PARLOMO_EXECUTABLE).parent_path();

using Calls = std::vector<std::vector<std::string>>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Desktop {
    // Where "nobody" can reach it, for a desktop whose scripts run as nobody.
    ExecutableProfile profile{"parlomo-install-e2e", temp_root_others_can_reach()};
    StandInPrograms programs{profile.dir / "programs"};
    fs::path data = profile.dir / "data/parlomo";
    fs::path client = data / "runtime/client";
    fs::path launcher = profile.dir / ".local/bin/parlomo";
    fs::path unit = profile.dir / ".config/systemd/user/parlomo.service";
    fs::path desktop_entry = profile.dir / "data/applications/parlomo.desktop";
    fs::path tmp = profile.dir / "tmp";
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
        // What the diagnosis that ends an installation looks for.
        programs.add("pw-cat");
        programs.add("xdotool");
        profile.env.push_back("PATH=" + programs.bin().string() + ":" + system_programs(profile.dir / "system").string());
        fs::create_directories(tmp);
        profile.env.push_back("TMPDIR=" + tmp.string());
        if (as_nobody) {
            for (const auto& entry : fs::recursive_directory_iterator(profile.dir.path())) {
                EXPECT_EQ(::lchown(entry.path().c_str(), NOBODY, NOBODY), 0);
            }
            EXPECT_EQ(::chown(profile.dir.path().c_str(), NOBODY, NOBODY), 0);
        }
    }

    // `argv` run as the desktop's user, in its profile, output piped.
    process::Options as_user(const std::vector<std::string>& argv) const {
        process::Options options;
        if (as_nobody) options.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        options.argv.insert(options.argv.end(), argv.begin(), argv.end());
        options.env = profile.env;
        options.in = process::Stdio::Null;
        options.out = options.err = process::Stdio::Pipe;
        return options;
    }

    process::Result script(const std::string& name, const fs::path& build = BUILD_DIR) const {
        return process::run(as_user({(SOURCE_ROOT / "scripts" / name).string(), "--build-dir", build.string()}), {},
                            std::chrono::seconds(120));
    }

    // The build's installer run directly: "parlomo-install install BUILD".
    process::Result tool(const fs::path& build, const std::vector<std::string>& under = {}) const {
        std::vector<std::string> argv = under;
        argv.insert(argv.end(), {(BUILD_DIR / "tools/parlomo-install").string(), "install", build.string()});
        return process::run(as_user(argv), {}, std::chrono::seconds(60));
    }

    // "parlomo ARGUMENTS" through the launcher; status -1 when it cannot be run at all.
    process::Result launch(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{launcher.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        try {
            return process::run(as_user(argv), {}, std::chrono::seconds(20));
        } catch (const IOError& error) {
            return {-1, "", error.what()};
        }
    }

    // "parlomo daemon" started by hand through the launcher, once it answers.
    process::Child start_service() const {
        process::Options options = as_user({launcher.string(), "daemon"});
        options.out = options.err = process::Stdio::Null;
        process::Child child = process::Child::spawn(options);
        EXPECT_TRUE(eventually([&] { return raw_exchange(profile.socket, "status\n").has_value(); },
                               std::chrono::seconds(20)))
            << profile.log_text();
        return child;
    }

    // The processes that run a program of the installed client tree, each with the path of
    // its executable (which ends in " (deleted)" once the installation replaced it).
    std::map<pid_t, std::string> installed_processes() const {
        std::map<pid_t, std::string> out;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec;
            const std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
            if (!ec && exe.starts_with(client.string() + "/")) out[std::stoi(name)] = exe;
        }
        return out;
    }

    // Names that only an installation in progress has: staging copies, backups, its package
    // and journal, beside the items and in "updates".
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const fs::path& dir : {data / "runtime", launcher.parent_path(), unit.parent_path(),
                                    desktop_entry.parent_path(), data / "updates"}) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(dir, ec)) {
                const std::string name = entry.path().filename().string();
                if (contains(name, ".update") || name.starts_with("sorell-update-") || name == ".apply.journal" ||
                    name == "Parlomo-Linux-update.tar.gz" || name.ends_with(".tmp")) {
                    out.push_back(entry.path().string());
                }
            }
        }
        return out;
    }

    // Those of `leftovers` that are gone and that the log does not name: a start or an
    // installation names each path it deletes, or, for a backup it put back, the item. The
    // journal is the repair's own.
    std::vector<std::string> deleted_unsaid(const std::vector<std::string>& leftovers) const {
        const std::string log = profile.log_text();
        // `path` named whole, not as the start of a longer name.
        auto names = [&](const std::string& path) {
            for (size_t at = log.find(path); at != std::string::npos; at = log.find(path, at + 1)) {
                const size_t end = at + path.size();
                if (end == log.size() || log[end] == ',' || log[end] == '\n' || log[end] == ' ') return true;
            }
            return false;
        };
        std::vector<std::string> out;
        for (const std::string& path : leftovers) {
            if (fs::exists(fs::symlink_status(path)) || path.ends_with("/.apply.journal")) continue;
            const std::string backup = ".update-backup";
            const bool put_back = path.ends_with(backup) && contains(log, "interrupted update repaired: restored ") &&
                                  names(path.substr(0, path.size() - backup.size()));
            if (!names(path) && !put_back) out.push_back(path);
        }
        return out;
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

// A small stand-in for a build in `dir`: its program a script that prints `version`, the
// modules and the logo saying `label` (all but `lacking`), the list of them all that a build
// writes, and the build's installer.
fs::path fake_build(const fs::path& dir, const std::string& label, const std::string& version = std::string(VERSION),
                    const std::string& lacking = "") {
    fs::create_directories(dir / "tools");
    fs::create_directories(dir / "parlomo.dist");
    fs::create_directories(dir / "resources");
    fs::create_symlink(BUILD_DIR / "tools/parlomo-install", dir / "tools/parlomo-install");
    // Like the real program, it answers "status" only when a service runs: never.
    write_file(dir / "parlomo", "#!/bin/sh\n[ \"$1\" = --version ] && echo " + version + " && exit 0\necho " + label +
                                    "\nexit 1\n");
    ::chmod((dir / "parlomo").c_str(), 0755);
    std::string list = "parlomo\n";
    for (const char* file : {"parlomo.dist/parlomo-service.so", "parlomo.dist/parlomo-window.so",
                             "parlomo.dist/parlomo-update.so", "resources/parlomo-logo.png",
                             "resources/windows-locales/de.parlomo-l10n.gz", "resources/mac-locales/de.json"}) {
        list += std::string(file) + "\n";
        if (file == lacking) continue;
        fs::create_directories((dir / file).parent_path());
        // Modules are shared objects of this machine (with the label after their last
        // segment), as the installation requires.
        const std::string stand_in = std::string(file).ends_with(".so") ? read_file(PARLOMO_STAND_IN_MODULE) : "";
        write_file(dir / file, stand_in + label + " " + file + "\n" + std::string(64, '.') + "\n");
    }
    write_file(dir / "parlomo.files", list);
    return dir;
}

// What is done to a file of a damaged build.
using Damage = std::function<void(const fs::path& file)>;

Damage cut_to(std::uintmax_t length) {
    return [length](const fs::path& file) { fs::resize_file(file, length); };
}
// Something else in the file's place.
Damage replaced_by(fs::file_type type) {
    return [type](const fs::path& file) {
        fs::remove(file);
        if (type == fs::file_type::fifo) {
            EXPECT_EQ(::mkfifo(file.c_str(), 0644), 0) << file;
        }
        if (type == fs::file_type::directory) fs::create_directory(file);
        if (type == fs::file_type::symlink) fs::create_symlink(BUILD_DIR / "parlomo", file);
    };
}
Damage text(const std::string& content = "Parlomo, built for another system\n" + std::string(100, '.') + "\n") {
    return [content](const fs::path& file) { write_file(file, content); };
}
// `bytes` written over the file at `offset`, its size kept: zeros where a link has yet to write
// the ELF header, another class or architecture in it.
Damage overwritten(std::size_t offset, const std::string& bytes) {
    return [offset, bytes](const fs::path& file) {
        std::string content = read_file(file);
        content.replace(offset, bytes.size(), bytes);
        write_file(file, content);
    };
}
Damage with_mode(fs::perms mode) {
    return [mode](const fs::path& file) { fs::permissions(file, mode); };
}
// The program's interpreter (its dynamic loader) renamed to a path where nothing is.
Damage without_interpreter() {
    return [](const fs::path& file) {
        std::string content = read_file(file);
        const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(content.data());
        for (int i = 0; i < header->e_phnum; ++i) {
            const auto* segment =
                reinterpret_cast<const ElfW(Phdr)*>(content.data() + header->e_phoff + i * header->e_phentsize);
            if (segment->p_type == PT_INTERP) content[segment->p_offset + 1] = 'X';
        }
        write_file(file, content);
    };
}

// A copy of the test build in `dir` (its installer linked), with each of `damaged` files (the
// program, or files of parlomo.dist) damaged.
fs::path damaged_build(const fs::path& dir, const std::map<std::string, Damage>& damaged) {
    fs::create_directories(dir / "tools");
    fs::create_symlink(BUILD_DIR / "tools/parlomo-install", dir / "tools/parlomo-install");
    fs::copy_file(BUILD_DIR / "parlomo.files", dir / "parlomo.files");
    fs::copy_file(BUILD_DIR / "parlomo", dir / "parlomo");
    for (const char* tree : {"parlomo.dist", "resources"}) {
        fs::copy(BUILD_DIR / tree, dir / tree, fs::copy_options::recursive);
    }
    for (const auto& [name, damage] : damaged) damage(dir / name);
    return dir;
}

// Lets nobody read a build made by root for a desktop whose scripts run as nobody.
void hand_over(const Desktop& desktop, const fs::path& build) {
    if (!desktop.as_nobody) return;
    for (const auto& entry : fs::recursive_directory_iterator(build)) ::lchown(entry.path().c_str(), NOBODY, NOBODY);
}

// Whether this process can mount `dir` again in a mount namespace of its own: as root, where
// no container bars it.
bool private_mounts_work(const fs::path& dir) {
    if (::getuid() != 0) return false;
    process::Options options;
    options.argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/mount", "--bind",
                    dir.string(), dir.string()};
    options.in = options.out = options.err = process::Stdio::Null;
    try {
        return process::run(options, {}, std::chrono::seconds(10)).status == 0;
    } catch (const std::exception&) {
        return false;
    }
}

// "scripts/install" of `build` in a mount namespace of its own, where the desktop's
// XDG_DATA_HOME is mounted again noexec, as on a hardened home: the installation sees and
// changes the desktop's own files.
process::Result install_on_noexec_data(const Desktop& desktop, const fs::path& build) {
    process::Options options =
        desktop.as_user({(SOURCE_ROOT / "scripts/install").string(), "--build-dir", build.string()});
    options.argv.insert(options.argv.begin(),
                        {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                         "/bin/mount --bind \"$0\" \"$0\" && /bin/mount -o remount,bind,noexec \"$0\" && exec \"$@\"",
                         desktop.data.parent_path().string()});
    return process::run(options, {}, std::chrono::seconds(120));
}

TEST(InstallFromOutside, InstallsForTheDesktopStartsEligibleForUpdatesAndUninstallKeepsTheProfileData) {
    Desktop desktop(true);
    desktop.write_profile_data();
    const auto files_before = desktop.profile_files();

    auto installed = desktop.script("install");
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    EXPECT_TRUE(contains(installed.out, "parlomo.service is enabled")) << installed.out;
    EXPECT_TRUE(contains(installed.out, desktop.launcher.string() + " toggle")) << installed.out;
    // It ends with the diagnosis of the installed program.
    EXPECT_TRUE(contains(installed.out, "\nInsertion: xdotool (X11)\nDiagnostic Linux: OK\n")) << installed.out;

    // The launcher is a link to the client tree's program, which prints its version.
    ASSERT_TRUE(fs::is_symlink(desktop.launcher));
    EXPECT_EQ(fs::read_symlink(desktop.launcher), desktop.client / "parlomo");
    // The build lists every file it places beside the program (its modules, the logo, the
    // interface catalogues), and each is installed.
    std::set<std::string> placed{"parlomo"};
    for (const char* dir : {"parlomo.dist", "resources"}) {
        for (const auto& entry : fs::recursive_directory_iterator(BUILD_DIR / dir)) {
            if (entry.is_regular_file()) placed.insert(fs::relative(entry.path(), BUILD_DIR).string());
        }
    }
    std::set<std::string> listed;
    const std::string list = read_file(BUILD_DIR / "parlomo.files");
    for (size_t at = 0, end; at < list.size(); at = end + 1) {
        end = list.find('\n', at);
        listed.insert(list.substr(at, end - at));
    }
    EXPECT_EQ(listed, placed);
    EXPECT_TRUE(listed.contains("resources/windows-locales/de.parlomo-l10n.gz"));
    EXPECT_TRUE(listed.contains("parlomo.dist/parlomo-window.so"));
    for (const std::string& file : listed) {
        EXPECT_TRUE(fs::is_regular_file(desktop.client / file) &&
                    read_file(desktop.client / file) == read_file(BUILD_DIR / file))
            << file;
    }
    EXPECT_TRUE(fs::is_regular_file(desktop.client / "parlomo.dist/parlomo"));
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
    // Looking for a service, before and after one ran, is no failed command.
    EXPECT_EQ(desktop.profile.log_count("command failed: "), 0u) << desktop.profile.log_text();
}

TEST(InstallFromOutside, WithoutAUserServiceManagerTheInstallationSaysHowToStartTheService) {
    Desktop desktop(false);
    auto installed = desktop.script("install");
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    EXPECT_TRUE(contains(installed.out, "No user service manager")) << installed.out;
    EXPECT_TRUE(contains(installed.out, desktop.launcher.string() + " daemon")) << installed.out;
    // That no service runs is found without a failure in the log.
    EXPECT_EQ(desktop.profile.log_count("command failed: "), 0u) << desktop.profile.log_text();
    EXPECT_TRUE(fs::is_regular_file(desktop.unit));
    EXPECT_EQ(desktop.launch({"--version"}).out, std::string(VERSION) + "\n");

    auto removed = desktop.script("uninstall");
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_EQ(desktop.systemctl_calls(), (Calls{{"--user", "show-environment"}, {"--user", "show-environment"}}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(desktop.launcher)));
    EXPECT_FALSE(fs::exists(desktop.client));
}

// The installation carries every interface catalogue the build wrote: its window opens for a
// German user.
TEST(InstallFromOutside, TheInstalledWindowOpensInTheLanguagesReadFromFiles) {
    if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    Desktop desktop(false);
    auto installed = desktop.script("install");
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    for (const char* code : {"de", "ja", "uk"}) {
        for (const std::string& file : {std::string("resources/windows-locales/") + code + ".parlomo-l10n.gz",
                                       std::string("resources/mac-locales/") + code + ".json"}) {
            ASSERT_TRUE(fs::is_regular_file(desktop.client / file)) << file;
            EXPECT_EQ(read_file(desktop.client / file), read_file(BUILD_DIR / file)) << file;
        }
    }

    VirtualDisplay display;
    std::erase(desktop.profile.env, "LANG=C.UTF-8");
    desktop.profile.env.push_back("LANG=de_DE.UTF-8");
    desktop.profile.env.push_back("DISPLAY=" + display.name);
    desktop.profile.env.push_back("PARLOMO_DISABLE_AUTO_UPDATE=1");
    auto window = desktop.launch({"gui", "--smoke-test"});
    EXPECT_EQ(window.status, 0) << window.err;
    EXPECT_EQ(window.out, "");
    EXPECT_EQ(window.err, "");
}

TEST(InstallFromOutside, WithoutAManagerARunningServiceRunsTheNewProgramAfterAnInstallation) {
    Desktop desktop(false);
    desktop.profile.env.push_back("PARLOMO_DISABLE_AUTO_UPDATE=1");
    auto first = desktop.script("install");
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    process::Child by_hand = desktop.start_service();
    ASSERT_EQ(desktop.installed_processes().size(), 1u);

    auto again = desktop.script("install");
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(contains(again.out, "restarted with the new program")) << again.out;
    EXPECT_TRUE(by_hand.wait_for(std::chrono::seconds(20)).has_value()) << "the old service still runs";
    // One service answers, and it runs the installed files, not the ones the installation replaced.
    const auto serving = desktop.installed_processes();
    ASSERT_EQ(serving.size(), 1u);
    EXPECT_EQ(serving.begin()->second, (desktop.client / "parlomo").string());
    EXPECT_EQ(desktop.launch({"status"}).status, 0);

    EXPECT_EQ(desktop.launch({"quit"}).status, 0);
    const pid_t pid = serving.begin()->first;
    if (!eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(20))) ::kill(pid, SIGKILL);
}

TEST(InstallFromOutside, AFailedInstallationLeavesTheEarlierOneWholeAndServing) {
    Desktop desktop(true, true);
    desktop.profile.env.push_back("PARLOMO_DISABLE_AUTO_UPDATE=1");
    auto first = desktop.script("install");
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    process::Child service = desktop.start_service();

    // Builds refused before anything moves: a program that does not run as this version, and
    // builds that lack a file the program needs.
    struct Refused {
        std::string what;
        fs::path build;
        std::string error;
        bool on_noexec_data = false;  // installed where the data directory lets no program run
    };
    const fs::path builds = desktop.profile.dir / "builds";
    const std::vector<Refused> refused_builds{
        {"another version", fake_build(builds / "other-version", "other", "0.0.1"),
         "The build " + (builds / "other-version").string() + " cannot be installed: parlomo does not run as Parlomo " +
             std::string(VERSION)},
        {"no window module", fake_build(builds / "no-window", "w", std::string(VERSION), "parlomo.dist/parlomo-window.so"),
         "lacks parlomo.dist/parlomo-window.so"},
        {"no update module", fake_build(builds / "no-update", "u", std::string(VERSION), "parlomo.dist/parlomo-update.so"),
         "lacks parlomo.dist/parlomo-update.so"},
        {"no logo", fake_build(builds / "no-logo", "l", std::string(VERSION), "resources/parlomo-logo.png"),
         "lacks resources/parlomo-logo.png"},
        {"no German catalogue",
         fake_build(builds / "no-de", "d", std::string(VERSION), "resources/windows-locales/de.parlomo-l10n.gz"),
         "lacks resources/windows-locales/de.parlomo-l10n.gz"},
        // Modules that the program would refuse to load, each damaged in a copy of this build: cut
        // short, or no shared object of this machine (the header a link has yet to write, a
        // text, another class, another architecture).
        {"a cut service module", damaged_build(builds / "cut", {{"parlomo.dist/parlomo-service.so", cut_to(4096)}}),
         "parlomo.dist/parlomo-service.so is cut short"},
        {"an empty service module beside a cut window module",
         damaged_build(builds / "empty",
                       {{"parlomo.dist/parlomo-service.so", cut_to(0)}, {"parlomo.dist/parlomo-window.so", cut_to(100000)}}),
         "parlomo.dist/parlomo-service.so is cut short; parlomo.dist/parlomo-window.so is cut short"},
        {"a FIFO for the update module",
         damaged_build(builds / "fifo", {{"parlomo.dist/parlomo-update.so", replaced_by(fs::file_type::fifo)}}),
         "parlomo.dist/parlomo-update.so is a FIFO, not a file"},
        {"a module whose header is not written yet",
         damaged_build(builds / "unlinked", {{"parlomo.dist/parlomo-service.so", overwritten(0, std::string(64, '\0'))}}),
         "The build " + (builds / "unlinked").string() +
             " cannot be installed: parlomo.dist/parlomo-service.so is not a module of this system"},
        {"a text for a module", damaged_build(builds / "text-module", {{"parlomo.dist/parlomo-window.so", text()}}),
         "parlomo.dist/parlomo-window.so is not a module of this system"},
        {"a module of another class",
         damaged_build(builds / "32-bit", {{"parlomo.dist/parlomo-service.so", overwritten(EI_CLASS, "\x01")}}),
         "parlomo.dist/parlomo-service.so is not a module of this system"},
        {"a module of another architecture",
         damaged_build(builds / "foreign", {{"parlomo.dist/parlomo-update.so",
                                             overwritten(offsetof(ElfW(Ehdr), e_machine), std::string("\x02\0", 2))}}),
         "parlomo.dist/parlomo-update.so is not a module of this system"},
        // A program that the system cannot run, named as the build's, not as a download.
        {"an empty program", damaged_build(builds / "empty-program", {{"parlomo", cut_to(0)}}),
         "The build " + (builds / "empty-program").string() + " cannot be installed: parlomo is cut short"},
        {"a cut program", damaged_build(builds / "cut-program", {{"parlomo", cut_to(100000)}}),
         "The build " + (builds / "cut-program").string() + " cannot be installed: parlomo is cut short"},
        {"a text for a program", damaged_build(builds / "text-program", {{"parlomo", text()}}),
         "The build " + (builds / "text-program").string() +
             " cannot be installed: parlomo is not a program of this system"},
        {"a program not yet executable",
         damaged_build(builds / "mode-program", {{"parlomo", with_mode(fs::perms::owner_read | fs::perms::owner_write |
                                                                        fs::perms::group_read | fs::perms::others_read)}}),
         "The build " + (builds / "mode-program").string() +
             " cannot be installed: parlomo cannot be started (it is not executable)"},
        {"a script whose interpreter is missing",
         damaged_build(builds / "script-program", {{"parlomo", text("#!/nonexistent/sh -e\necho " +
                                                                   std::string(VERSION) + "\n")}}),
         "The build " + (builds / "script-program").string() +
             " cannot be installed: parlomo cannot be started (its interpreter /nonexistent/sh is missing)"},
        {"a program whose dynamic loader is missing",
         damaged_build(builds / "loader-program", {{"parlomo", without_interpreter()}}),
         "The build " + (builds / "loader-program").string() +
             " cannot be installed: parlomo cannot be started (its interpreter /X"},
        {"a script whose #! line names no interpreter",
         damaged_build(builds / "bare-script-program",
                       {{"parlomo", text("#! \t\necho " + std::string(VERSION) + "\n")}}),
         "The build " + (builds / "bare-script-program").string() +
             " cannot be installed: parlomo cannot be started (its #! line names no interpreter)"},
        {"a script whose interpreter is a directory",
         damaged_build(builds / "directory-script-program",
                       {{"parlomo", text("#!/tmp\necho " + std::string(VERSION) + "\n")}}),
         "The build " + (builds / "directory-script-program").string() +
             " cannot be installed: parlomo cannot be started (its interpreter /tmp is not a program)"},
        {"a script with Windows line ends",
         damaged_build(builds / "crlf-script-program",
                       {{"parlomo", text("#!/bin/sh\r\necho " + std::string(VERSION) + "\r\n")}}),
         "The build " + (builds / "crlf-script-program").string() +
             " cannot be installed: parlomo cannot be started (its interpreter \"/bin/sh\\r\" is missing: the script "
             "has Windows line ends)"},
        // Something else where the program should be.
        {"a directory for the program",
         damaged_build(builds / "directory-program", {{"parlomo", replaced_by(fs::file_type::directory)}}),
         "The build " + (builds / "directory-program").string() +
             " cannot be installed: parlomo is a directory, not a file"},
        {"a link for the program",
         damaged_build(builds / "link-program", {{"parlomo", replaced_by(fs::file_type::symlink)}}),
         "parlomo is a symbolic link, not a file"},
        {"a FIFO for the program",
         damaged_build(builds / "fifo-program", {{"parlomo", replaced_by(fs::file_type::fifo)}}),
         "parlomo is a FIFO, not a file"},
        // A good build where the data directory is on a file system mounted noexec: the place is
        // named, not the build.
        {"a data directory mounted noexec", BUILD_DIR,
         "parlomo-install: Parlomo cannot be installed: its data directory " + desktop.data.string() +
             " is on a file system that does not let programs run (mounted noexec). Nothing was installed: set "
             "XDG_DATA_HOME to a directory on a file system that lets programs run",
         true},
    };
    hand_over(desktop, builds);
    const auto before = desktop.installed();
    for (const Refused& build : refused_builds) {
        if (build.on_noexec_data && !private_mounts_work(desktop.data.parent_path())) {
            std::cout << "[ SKIPPED  ] " << build.what << ": only root, uncontained, can mount it noexec\n";
            continue;
        }
        auto refused = build.on_noexec_data ? install_on_noexec_data(desktop, build.build)
                                            : desktop.script("install", build.build);
        EXPECT_EQ(refused.status, 1) << build.what;
        EXPECT_TRUE(contains(refused.err, build.error)) << build.what << ": " << refused.err;
        EXPECT_EQ(desktop.installed(), before) << build.what;
    }

    // A place that refuses a file: the desktop entry's directory (before anything moves), the
    // unit's directory (after the client tree and the launcher are swapped in: both are put
    // back). The earlier installation stays whole, and so does the service that runs it.
    const fs::path good = fake_build(builds / "good", "good");
    hand_over(desktop, good);
    const size_t systemctl_calls = desktop.systemctl_calls().size();
    for (const fs::path& directory : {desktop.desktop_entry.parent_path(), desktop.unit.parent_path()}) {
        ASSERT_EQ(::chmod(directory.c_str(), 0555), 0);
        auto failed = desktop.script("install", good);
        ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
        EXPECT_EQ(failed.status, 1) << directory;
        EXPECT_TRUE(contains(failed.err, "Permission denied")) << failed.err;
        EXPECT_EQ(desktop.installed(), before) << directory;
    }
    EXPECT_EQ(desktop.launch({"--version"}).out, std::string(VERSION) + "\n");
    EXPECT_EQ(desktop.systemctl_calls().size(), systemctl_calls);
    EXPECT_FALSE(service.poll().has_value()) << "the service was stopped";
    EXPECT_EQ(desktop.launch({"status"}).status, 0);
    desktop.launch({"quit"});
    EXPECT_TRUE(service.wait_for(std::chrono::seconds(20)).has_value());
}

TEST(InstallFromOutside, AModuleCutWhileAReinstallationReadsItIsRefusedOrInstalledWhole) {
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here (it is in the test packages; ptrace may be barred)";
    // A build of the same directory running beside a reinstallation: the build's service
    // module is cut to 4,096 bytes while the installer, stopped by its tracer, is at one of its
    // moments with that file: opened and not yet read (before the copy), one block of it read
    // (during the copy), closed (after the copy, before the check of the copy). A cut before
    // the copy is done is refused naming the build's file, the earlier installation as it was;
    // a cut after it changes nothing of what is installed. The program then loads the module.
    struct Moment {
        std::string what;
        std::string syscall;
        int when;
        bool refused;
    };
    const std::vector<Moment> moments{
        {"before the copy", "openat", 1, true},
        {"during the copy", "read", 2, true},
        {"after the copy, before the check", "close", 1, false},
    };
    Desktop desktop(false);
    auto first = desktop.tool(BUILD_DIR);
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string whole = read_file(BUILD_DIR / "parlomo.dist/parlomo-service.so");
    ASSERT_GT(whole.size(), 4u << 16) << "the module fits in one block of the copy";
    for (size_t i = 0; i < moments.size(); ++i) {
        const Moment& moment = moments[i];
        SCOPED_TRACE("cut " + moment.what);
        const fs::path build = damaged_build(desktop.profile.dir / ("build-" + std::to_string(i)), {});
        const fs::path module = build / "parlomo.dist/parlomo-service.so";
        const fs::path trace = desktop.tmp / ("trace-" + std::to_string(i));
        const fs::path errors = desktop.tmp / ("errors-" + std::to_string(i));
        const auto before = desktop.installed();
        // strace -P follows the module's path into the descriptors open on it.
        process::Options options = desktop.as_user(
            {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", errors.string(), "strace", "-qq", "-o", trace.string(), "-P",
             module.string(), "-e", "trace=" + moment.syscall, "-e",
             "inject=" + moment.syscall + ":signal=STOP:when=" + std::to_string(moment.when), "--",
             (BUILD_DIR / "tools/parlomo-install").string(), "install", build.string()});
        options.out = options.err = process::Stdio::Null;
        process::Child tool = process::Child::spawn(options);
        auto stopped = [&] { return fs::exists(trace) && contains(read_file(trace), "stopped by SIGSTOP"); };
        ASSERT_TRUE(eventually([&] { return tool.exited() || stopped(); }, std::chrono::seconds(60)));
        ASSERT_FALSE(tool.exited()) << "the installer never came to that moment: " << read_file(errors);
        // The installer, stopped by its tracer, is strace's only child.
        fs::resize_file(module, 4096);
        const std::string children =
            read_file("/proc/" + std::to_string(tool.pid()) + "/task/" + std::to_string(tool.pid()) + "/children");
        ASSERT_FALSE(children.empty());
        ASSERT_EQ(::kill(std::stoi(children), SIGCONT), 0);
        const auto status = tool.wait_for(std::chrono::seconds(60));
        ASSERT_TRUE(status.has_value());
        const std::string error = read_file(errors);
        if (moment.refused) {
            EXPECT_EQ(*status, 1) << error;
            EXPECT_TRUE(contains(error, "The build " + build.string() +
                                            " cannot be installed: parlomo.dist/parlomo-service.so is cut short"))
                << error;
            EXPECT_EQ(desktop.installed(), before);
        } else {
            EXPECT_EQ(*status, 0) << error;
            EXPECT_EQ(read_file(desktop.client / "parlomo.dist/parlomo-service.so"), whole);
        }
        auto doctor = desktop.launch({"doctor"});
        EXPECT_FALSE(contains(doctor.err + doctor.out, "parlomo-service.so")) << doctor.out << doctor.err;
    }
}

TEST(InstallFromOutside, AFileOfTheUsersOwnIsNeverReplacedNorRemoved) {
    // At the launcher's, the unit's or the desktop entry's place: the installation stops
    // before anything moves, naming the file.
    struct Own {
        std::string what;
        std::function<fs::path(const Desktop&)> place;
    };
    const std::string own_script = "#!/bin/sh\necho mine\n";
    const std::string own_unit = "[Service]\nExecStart=/usr/bin/my-dictation\n";
    const std::string own_entry = "[Desktop Entry]\nType=Application\nName=Mine\nExec=mine\n";
    // `text` written at the desktop's `place`.
    auto file_at = [](fs::path Desktop::*place, const std::string& text) {
        return [place, text](const Desktop& d) {
            write_file(d.*place, text);
            return d.*place;
        };
    };
    const std::vector<Own> owns{
        {"a script at the launcher's place", file_at(&Desktop::launcher, own_script)},
        {"a link of the user's to elsewhere",
         [&](const Desktop& d) {
             write_file(d.profile.dir / "mine", own_script);
             fs::create_symlink(d.profile.dir / "mine", d.launcher);
             return d.launcher;
         }},
        {"a unit of the user's own", file_at(&Desktop::unit, own_unit)},
        {"a desktop entry of the user's own", file_at(&Desktop::desktop_entry, own_entry)},
    };
    for (const Own& own : owns) {
        Desktop desktop(true);
        for (const fs::path& path : {desktop.launcher, desktop.unit, desktop.desktop_entry}) {
            fs::create_directories(path.parent_path());
        }
        const fs::path place = own.place(desktop);
        const auto before = desktop.installed();
        auto refused = desktop.script("install", fake_build(desktop.profile.dir / "build", "build"));
        EXPECT_EQ(refused.status, 1) << own.what;
        EXPECT_TRUE(contains(refused.err, place.string() + " is not Parlomo's")) << own.what << ": " << refused.err;
        EXPECT_TRUE(contains(refused.err, "Move it away")) << refused.err;
        EXPECT_EQ(desktop.installed(), before) << own.what;
    }

    // Uninstalling where only the user's own unit and desktop entry are: both stay, the unit
    // is neither stopped nor disabled, and the output says so.
    Desktop desktop(true);
    fs::create_directories(desktop.unit.parent_path());
    fs::create_directories(desktop.desktop_entry.parent_path());
    write_file(desktop.unit, own_unit);
    write_file(desktop.desktop_entry, own_entry);
    const auto before = desktop.installed();
    auto removed = desktop.script("uninstall");
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_EQ(desktop.installed(), before);
    EXPECT_TRUE(contains(removed.out, "left alone (not placed by scripts/install)  " + desktop.unit.string()))
        << removed.out;
    EXPECT_TRUE(contains(removed.out, "left alone (not placed by scripts/install)  " + desktop.desktop_entry.string()))
        << removed.out;
    EXPECT_EQ(desktop.systemctl_calls(), (Calls{{"--user", "show-environment"}, {"--user", "daemon-reload"}}));

    // The unit and the desktop entry of an installation made before they carried their mark
    // are still its own: replaced by an installation, removed by an uninstallation.
    Desktop earlier(false);
    auto installed = earlier.tool(fake_build(earlier.profile.dir / "build", "build"));
    ASSERT_EQ(installed.status, 0) << installed.err;
    for (const fs::path& path : {earlier.unit, earlier.desktop_entry}) {
        const std::string text = read_file(path);
        ASSERT_TRUE(text.starts_with("# ")) << path;  // the mark, on a line of its own
        write_file(path, text.substr(text.find('\n') + 1));
    }
    ASSERT_EQ(earlier.tool(earlier.profile.dir / "build").status, 0);
    for (const fs::path& path : {earlier.unit, earlier.desktop_entry}) {
        const std::string text = read_file(path);
        write_file(path, text.substr(text.find('\n') + 1));
    }
    auto uninstalled = earlier.script("uninstall", earlier.profile.dir / "build");
    ASSERT_EQ(uninstalled.status, 0) << uninstalled.out << uninstalled.err;
    for (const fs::path& path : {earlier.launcher, earlier.unit, earlier.desktop_entry}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    }
}

TEST(InstallFromOutside, AStartAfterAFirstInstallationKilledAtAnyMoveFindsItWholeOrSaysToInstallAgain) {
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here (it is in the test packages; ptrace may be barred)";
    const std::string undone =
        "Parlomo: L'installation de Parlomo a été interrompue puis annulée : relancez scripts/install.\n";
    // A first installation's moves are the client tree's, the launcher's, the unit's and the
    // desktop entry's: the n-th is killed on entry, until a run gets through all of them. Never
    // may a start leave part of the desktop in place without a word (a launcher and a unit,
    // say, but no menu entry).
    int killed_runs = 0;
    bool completed = false;
    for (int n = 1; n <= 12 && !completed; ++n) {
        SCOPED_TRACE("killed at move " + std::to_string(n));
        Desktop desktop(true);
        auto killed = desktop.tool(BUILD_DIR, {"strace", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                                               "inject=renameat2:signal=KILL:when=" + std::to_string(n), "--"});
        if (killed.status == 0) {
            completed = true;
            break;
        }
        ++killed_runs;
        auto present = [](const fs::path& path) { return fs::exists(fs::symlink_status(path)); };
        const std::vector<std::string> left = desktop.leftovers();
        // The next start: through the launcher, or through the client tree's program once that
        // is in and the launcher not yet. Before that, nothing of it is on the desktop, and the
        // start is the test build's own in the same profile.
        std::optional<process::Result> start;
        if (present(desktop.launcher)) {
            start = desktop.launch({"doctor"});
        } else if (present(desktop.client / "parlomo")) {
            start = process::run(desktop.as_user({(desktop.client / "parlomo").string(), "doctor"}), {},
                                 std::chrono::seconds(20));
        } else {
            EXPECT_FALSE(present(desktop.unit));
            EXPECT_FALSE(present(desktop.desktop_entry));
            desktop.profile.parlomo({"doctor"});
        }
        const std::vector<fs::path> items{desktop.launcher, desktop.client, desktop.unit, desktop.desktop_entry};
        const bool whole = std::all_of(items.begin(), items.end(), present);
        const bool gone = std::none_of(items.begin(), items.end(), present);
        EXPECT_TRUE(whole || gone) << "part of an installation is left after the start\n" << desktop.profile.log_text();
        if (whole) {
            EXPECT_EQ(desktop.launch({"--version"}).out, std::string(VERSION) + "\n");
        } else if (start) {
            EXPECT_EQ(start->status, 1);
            EXPECT_EQ(start->err, undone);
            // What the start took away is said to be removed, and nothing is restarted.
            const std::string log = desktop.profile.log_text();
            EXPECT_TRUE(contains(log, "interrupted update repaired: removed ")) << log;
            EXPECT_TRUE(contains(log, desktop.client.string() + " (new, where there had been none)")) << log;
            EXPECT_FALSE(contains(log, "restored")) << log;
            EXPECT_FALSE(contains(log, "restart")) << log;
        }
        EXPECT_EQ(desktop.leftovers(), std::vector<std::string>{});
        EXPECT_EQ(desktop.deleted_unsaid(left), std::vector<std::string>{}) << desktop.profile.log_text();

        auto again = desktop.script("install");
        ASSERT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_EQ(desktop.launch({"--version"}).out, std::string(VERSION) + "\n");
        EXPECT_TRUE(std::all_of(items.begin(), items.end(), present));
    }
    EXPECT_TRUE(completed) << "no run got through every move";
    EXPECT_GE(killed_runs, 4);
}

TEST(InstallFromOutside, InstallsTheDebianPackagesOfTheDesktopProgramsMissingForTheSession) {
    // Which programs are on PATH, the session type, and the packages then installed.
    struct Case {
        std::vector<std::string> present;
        std::string session;
        std::string packages;
    };
    const std::vector<Case> cases{
        {{}, "", "pulseaudio-utils wtype wl-clipboard xdotool xclip"},
        {{"pw-cat", "pactl", "xdotool"}, "x11", "xclip"},
        {{"parec", "wtype", "wl-copy"}, "wayland", "pulseaudio-utils"},
        {{"arecord", "pactl", "xdotool", "xclip"}, "wayland", "wtype wl-clipboard"},
    };
    for (const Case& c : cases) {
        TempDir dir("parlomo-runtime-packages");
        StandInPrograms programs(dir.path());
        for (const std::string& name : c.present) programs.add(name);
        fs::create_symlink("/usr/bin/dirname", programs.bin() / "dirname");
        process::Options options;
        options.argv = {"/bin/bash", "-c", "source \"$1\" && runtime_packages | /usr/bin/paste -sd ' '", "-",
                        (SOURCE_ROOT / "scripts/common.sh").string()};
        options.env = {programs.path_entry(), "XDG_SESSION_TYPE=" + c.session};
        options.out = options.err = process::Stdio::Pipe;
        auto listed = process::run(options, {}, std::chrono::seconds(20));
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out, c.packages + "\n") << c.session;
    }
}

TEST(InstallFromOutside, AnInstallationKilledAnywhereLeavesAProgramThatStartsAndNothingOnceItHasStarted) {
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here (it is in the test packages; ptrace may be barred)";
    using Items = std::map<std::string, std::map<std::string, std::string>>;
    struct Killed {
        std::string where;
        Items after_kill, after_start, completed;
    };
    std::vector<Killed> kills;
    Items old_items, new_items;
    // Kills the installation of a new build over an old one at the `when`-th call of `syscall`
    // (with `signal`); false when the installation got through. The program then starts, or
    // with `reinstall_at_once` the next installation repairs what the kill left.
    auto kill_at = [&](const std::string& syscall, int when, const std::string& signal,
                       bool reinstall_at_once = false) {
        const std::string where = syscall + " " + std::to_string(when) + " (SIG" + signal + ")";
        SCOPED_TRACE("killed at " + where);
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
        EXPECT_EQ(desktop.tool(fake_build(desktop.profile.dir / "old-build", "old")).status, 0);
        old_items = items();

        const fs::path new_build = fake_build(desktop.profile.dir / "new-build", "new");
        auto run = desktop.tool(new_build, {"strace", "-qq", "-o", "/dev/null", "-e", "trace=" + syscall, "-e",
                                            "inject=" + syscall + ":signal=" + signal + ":when=" + std::to_string(when),
                                            "--"});
        if (run.status == 0) {
            new_items = items();
            return false;
        }
        Killed killed{where, {}, {}, {}};
        // Nothing of it in $TMPDIR; the launcher runs a whole program.
        EXPECT_EQ(snapshot(desktop.tmp).size(), 1u);
        auto version = desktop.launch({"--version"});
        EXPECT_EQ(version.status, 0) << version.err;
        EXPECT_EQ(version.out, std::string(VERSION) + "\n");
        killed.after_kill = items();
        const std::vector<std::string> left = desktop.leftovers();
        if (!reinstall_at_once) {
            // The next start of the program (here the test build's, in the same profile) puts
            // back or removes everything the installation left, and says so.
            desktop.profile.parlomo({"doctor"});
            EXPECT_EQ(desktop.leftovers(), std::vector<std::string>{}) << desktop.profile.log_text();
            EXPECT_EQ(desktop.deleted_unsaid(left), std::vector<std::string>{}) << desktop.profile.log_text();
        }
        killed.after_start = items();
        // And the next installation completes.
        auto again = desktop.script("install", new_build);
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        killed.completed = items();
        EXPECT_EQ(desktop.leftovers(), std::vector<std::string>{});
        EXPECT_EQ(desktop.deleted_unsaid(left), std::vector<std::string>{}) << desktop.profile.log_text();
        kills.push_back(killed);
        return true;
    };
    // Every move of an activation is one renameat2 call: the n-th is killed on entry, until a
    // run gets through all of them. Small stand-in builds keep each run quick.
    int moves = 0;
    for (int n = 1; n <= 20 && kill_at("renameat2", n, "KILL"); ++n) ++moves;
    ASSERT_FALSE(new_items.empty()) << "no run got through every move";
    EXPECT_GE(moves, 2);
    // Before the moves (the package laid out, then the trees staged, each file synced) and
    // after them (the backups removed), and by Ctrl+C.
    EXPECT_TRUE(kill_at("fsync", 2, "KILL"));
    EXPECT_TRUE(kill_at("fsync", 9, "KILL"));
    EXPECT_TRUE(kill_at("unlinkat", 1, "KILL"));
    EXPECT_TRUE(kill_at("fsync", 3, "INT"));
    // The next installation, with no start before it, repairs and says so likewise.
    EXPECT_TRUE(kill_at("renameat2", 2, "KILL", true));
    EXPECT_NE(new_items, old_items);
    for (const Killed& killed : kills) {
        for (const auto& [item, state] : killed.after_kill) {
            EXPECT_TRUE(state == old_items.at(item) || state == new_items.at(item))
                << item << " after the kill at " << killed.where << " is neither the old nor the new one";
            const auto& started = killed.after_start.at(item);
            EXPECT_TRUE(started == old_items.at(item) || started == new_items.at(item))
                << item << " after the start that followed the kill at " << killed.where;
        }
        EXPECT_EQ(killed.completed, new_items) << "the installation after the kill at " << killed.where;
    }
}

}  // namespace
}  // namespace parlomo::testing
