// The program as it is laid out on disk: a light executable and the modules of its heavy
// roads in "parlomo.dist" beside it or in the installed client tree. Checked on the real
// executable: which libraries each road maps, and how a module is found or refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <elf.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cli/modules.h"
#include "core/process.h"
#include "support/executable_profile.h"
#include "support/fake_service.h"
#include "support/system_programs.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parlomo::testing::ExecutableProfile;
using parlomo::testing::FakeService;
using parlomo::testing::system_programs;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const fs::path BUILT_MODULES = fs::path(PARLOMO_EXECUTABLE).parent_path() / "parlomo.dist";

// How the loader's trace names a module: by the descriptor it was checked and loaded through.
const std::string MODULE_IN_TRACE = "/proc/self/fd/";

// What none of the client commands may load, and what the service may never load.
const std::vector<std::string> HEAVY = {"libssl", "libcrypto", "libsqlite3", "libicu", "libz.so",
                                        "libcurl", "libarchive", "libQt", "parlomo-service", "parlomo-window",
                                        "parlomo-update", MODULE_IN_TRACE};

struct LayoutProfile : ExecutableProfile {
    LayoutProfile() : ExecutableProfile("parlomo-layout") {
        fs::create_directory(run);
        fs::permissions(run, fs::perms(0700));
        env.push_back("PATH=" + system_programs(dir / "system").string());
        env.push_back("PARLOMO_DISABLE_AUTO_UPDATE=1");
    }
    fs::path launcher = dir / ".local/bin/parlomo";
    fs::path client_tree = dir / "data/parlomo/runtime/client";

    // The executable alone at ~/.local/bin/parlomo, as updates install the launcher.
    void install_launcher() const {
        fs::create_directories(launcher.parent_path());
        fs::copy_file(PARLOMO_EXECUTABLE, launcher);
    }
    void install_modules(const fs::path& directory) const {
        fs::create_directories(directory);
        for (const char* name : {parlomo::cli::SERVICE_MODULE, parlomo::cli::WINDOW_MODULE}) {
            fs::copy_file(BUILT_MODULES / name, directory / name);
        }
    }
    // "gui" through the launcher, a copy that may update itself, its update service out of
    // reach, on Qt's offscreen platform.
    parlomo::process::Child start_updating_window() const {
        auto options = this->options({"gui"});
        options.argv[0] = launcher.string();
        std::erase(*options.env, std::string("PARLOMO_DISABLE_AUTO_UPDATE=1"));
        options.env->insert(options.env->end(), {"QT_QPA_PLATFORM=offscreen", "PARLOMO_DEVELOPER_MODE=1",
                                                  "PARLOMO_UPDATE_API=https://127.0.0.1:1"});
        options.out = options.err = parlomo::process::Stdio::Null;
        return parlomo::process::Child::spawn(options);
    }
    parlomo::process::Result launch(const std::vector<std::string>& arguments, std::vector<std::string> extra = {}) const {
        auto options = this->options(arguments);
        options.argv[0] = launcher.string();
        options.env->insert(options.env->end(), extra.begin(), extra.end());
        return parlomo::process::run(options, {}, 20s);
    }
};

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Where the last segment that the loader maps from the 64-bit module `module` ends in its file.
std::size_t mapped_extent(const fs::path& module) {
    const std::string bytes = parlomo::testing::read_file(module);
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    std::size_t extent = 0;
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD) extent = std::max<std::size_t>(extent, segment.p_offset + segment.p_filesz);
    }
    return extent;
}

std::string maps_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(ProgramLayout, client_commands_load_none_of_the_heavy_libraries) {
    LayoutProfile p;
    FakeService service(p.socket, FakeService::Mode::Answer, "{\"ok\": true}\n");
    for (const char* command : {"status", "toggle", "quit", "--version"}) {
        SCOPED_TRACE(command);
        auto options = p.options({command});
        options.env->push_back("LD_DEBUG=files");
        auto result = parlomo::process::run(options, {}, 20s);
        EXPECT_EQ(result.status, 0);
        ASSERT_THAT(result.err, HasSubstr("libc.so.6")) << "the loader's trace is missing";
        for (const auto& library : HEAVY) EXPECT_THAT(result.err, Not(HasSubstr(library)));
    }
}

TEST(ProgramLayout, service_maps_its_module_and_never_the_window) {
    LayoutProfile p;
    auto daemon = p.start_daemon();
    const std::string maps = maps_of(daemon.pid());
    EXPECT_THAT(maps, HasSubstr((BUILT_MODULES / parlomo::cli::SERVICE_MODULE).string()));
    EXPECT_THAT(maps, HasSubstr("libssl"));
    EXPECT_THAT(maps, Not(HasSubstr("libQt")));
    EXPECT_THAT(maps, Not(HasSubstr(parlomo::cli::WINDOW_MODULE)));
    EXPECT_EQ(p.command("quit")["status_code"], "stopped");
    EXPECT_EQ(daemon.wait_for(10s), 0);
}

TEST(ProgramLayout, launcher_alone_in_home_runs_the_service_from_the_installed_client_tree) {
    LayoutProfile p;
    p.install_launcher();
    p.install_modules(p.client_tree / "parlomo.dist");
    auto options = p.options({"daemon"});
    options.argv[0] = p.launcher.string();
    auto daemon = parlomo::process::Child::spawn(options);
    ASSERT_FALSE(p.wait_status([](const parlomo::Json& status) { return status["model_progress"] == 100; }, 20s)
                     .is_null());
    EXPECT_THAT(maps_of(daemon.pid()), HasSubstr((p.client_tree / "parlomo.dist/parlomo-service.so").string()));
    EXPECT_EQ(p.launch({"quit"}).status, 0);
    EXPECT_EQ(daemon.wait_for(10s), 0);
}

TEST(ProgramLayout, modules_beside_the_executable_come_before_the_installed_client_tree) {
    using parlomo::cli::module_candidates;
    const fs::path data = "/home/u/.local/share/parlomo";
    const std::string name = "parlomo-service.so";
    EXPECT_EQ(module_candidates("/home/u/.local/bin/parlomo", data, name),
              (std::vector<fs::path>{"/home/u/.local/bin/parlomo.dist/parlomo-service.so",
                                     data / "runtime/client/parlomo.dist/parlomo-service.so"}));
    // Each place once, the installed client tree's own executable being in that tree.
    EXPECT_EQ(module_candidates(data / "runtime/client/parlomo.dist/parlomo", data, name),
              (std::vector<fs::path>{data / "runtime/client/parlomo.dist/parlomo.dist/parlomo-service.so",
                                     data / "runtime/client/parlomo.dist/parlomo-service.so"}));
    EXPECT_EQ(module_candidates(data / "runtime/client/parlomo", data / "." / "", name),
              (std::vector<fs::path>{data / "runtime/client/parlomo.dist/parlomo-service.so"}));
}

TEST(ProgramLayout, a_missing_or_foreign_module_is_a_clear_error_and_clients_need_none) {
    LayoutProfile p;
    p.install_launcher();
    const fs::path installed = p.client_tree / "parlomo.dist";
    const std::string service_module = (installed / "parlomo-service.so").string();

    // Nothing installed: the heavy roads fail in French, naming where they looked.
    auto missing = p.launch({"doctor"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Parlomo: Installation de Parlomo incomplète : le module parlomo-service.so est introuvable (cherché "
                           "dans " + (p.launcher.parent_path() / "parlomo.dist").string() + ", " + installed.string() + ").\n");
    auto window = p.launch({"gui", "--smoke-test"});
    EXPECT_EQ(window.status, 1);
    EXPECT_THAT(window.err, HasSubstr("le module parlomo-window.so est introuvable"));
    EXPECT_THAT(p.log_text(), HasSubstr("command failed: Installation de Parlomo incomplète"));
    // The installed client tree's own program names its one place once.
    {
        fs::create_directories(p.client_tree);
        fs::copy_file(PARLOMO_EXECUTABLE, p.client_tree / "parlomo");
        auto options = p.options({"doctor"});
        options.argv[0] = (p.client_tree / "parlomo").string();
        auto tree = parlomo::process::run(options, {}, 20s);
        EXPECT_EQ(tree.err, "Parlomo: Installation de Parlomo incomplète : le module parlomo-service.so est introuvable "
                            "(cherché dans " + installed.string() + ").\n");
    }

    // The client road runs without any module.
    {
        FakeService service(p.socket, FakeService::Mode::Answer, "{\"ok\": true}\n");
        auto status = p.launch({"status"});
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_EQ(status.out, "{\"ok\": true}\n");
    }

    struct Row {
        const char* what;
        fs::path content;
        std::string message;
    };
    const Row rows[] = {
        {"not a shared object", PARLOMO_EXECUTABLE, "Parlomo: Impossible de charger le module Parlomo " + service_module + " : "},
        {"a module of another version", OTHER_VERSION_MODULE,
         "Parlomo: Le module Parlomo " + service_module +
             " est de la version 0.0.1, ce programme de la version 1.5.119 : réinstallez Parlomo.\n"},
        {"a shared object that is no module", NO_ENTRY_MODULE,
         "Parlomo: Le fichier " + service_module + " n'est pas un module de Parlomo.\n"},
    };
    fs::create_directories(installed);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::copy_file(row.content, service_module, fs::copy_options::overwrite_existing);
        auto result = p.launch({"doctor"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind(row.message, 0), 0u) << result.err;
    }
}

// A module cut short (a copy or a disk that gave out), empty, or no regular file at all is
// refused like a missing one, before the loader maps a page past the end of a short file
// (which would kill the process with SIGBUS) or opens a FIFO (which would wait for a writer
// for ever, deaf to Ctrl+C) or a device: the service and the window name it as an incomplete
// installation and end at once, and a window whose update check is damaged so logs the
// failed check and opens all the same.
TEST(ProgramLayout, a_truncated_or_irregular_module_is_refused_like_a_missing_one) {
    LayoutProfile p;
    FakeService service(p.socket, FakeService::Mode::Answer, "{\"status_code\": \"ready\"}\n");
    p.install_launcher();
    const fs::path installed = p.client_tree / "parlomo.dist";
    p.install_modules(installed);
    fs::copy_file(BUILT_MODULES / parlomo::cli::UPDATE_MODULE, installed / parlomo::cli::UPDATE_MODULE);
    const std::string cut_short = " est tronqué.";
    const std::string irregular = " n'est pas un fichier ordinaire.";
    struct Damage {
        std::string what;
        // Puts the damaged module at `module`, the built one being `built`, which the loader
        // maps up to `extent`.
        std::function<void(const fs::path& module, const fs::path& built, std::size_t extent)> make;
        std::string message;
    };
    const auto cut_to = [](std::function<std::size_t(std::size_t)> length) {
        return [length](const fs::path& module, const fs::path& built, std::size_t extent) {
            fs::copy_file(built, module);
            fs::resize_file(module, length(extent));
        };
    };
    const std::vector<Damage> damages{
        {"empty", cut_to([](std::size_t) { return 0; }), cut_short},
        {"shorter than an ELF header", cut_to([](std::size_t) { return sizeof(Elf64_Ehdr) - 1; }), cut_short},
        {"cut to 4096 bytes", cut_to([](std::size_t) { return 4096; }), cut_short},
        {"cut in half", cut_to([](std::size_t extent) { return extent / 2; }), cut_short},
        {"one byte short", cut_to([](std::size_t extent) { return extent - 1; }), cut_short},
        {"a FIFO", [](const fs::path& module, const fs::path&, std::size_t) { ASSERT_EQ(::mkfifo(module.c_str(), 0644), 0); },
         irregular},
        {"a directory", [](const fs::path& module, const fs::path&, std::size_t) { fs::create_directory(module); }, irregular},
        {"a link to /dev/zero",
         [](const fs::path& module, const fs::path&, std::size_t) { fs::create_symlink("/dev/zero", module); }, irregular},
    };
    for (const char* name : {parlomo::cli::SERVICE_MODULE, parlomo::cli::WINDOW_MODULE, parlomo::cli::UPDATE_MODULE}) {
        const fs::path module = installed / name;
        const fs::path built = BUILT_MODULES / name;
        for (const Damage& damage : damages) {
            SCOPED_TRACE(std::string(name) + " " + damage.what);
            const std::string refused = "Installation de Parlomo incomplète : le module " + module.string() + damage.message;
            fs::remove_all(module);
            damage.make(module, built, mapped_extent(built));
            if (name == std::string(parlomo::cli::UPDATE_MODULE)) {
                // The launcher may update itself: its check is what is damaged.
                const std::size_t failures = count_of(p.log_text(), "automatic update check failed: " + refused);
                auto child = p.start_updating_window();
                EXPECT_TRUE(parlomo::testing::eventually(
                    [&] { return count_of(p.log_text(), "automatic update check failed: " + refused) > failures; }, 20s))
                    << p.log_text();
                const std::size_t polls = service.requests().size();
                EXPECT_TRUE(parlomo::testing::eventually([&] { return service.requests().size() > polls + 1; }, 20s))
                    << "the window polls the service";
                ::kill(child.pid(), SIGTERM);
                EXPECT_TRUE(child.wait_for(10s).has_value());
                continue;
            }
            const bool window = name == std::string(parlomo::cli::WINDOW_MODULE);
            const auto started = std::chrono::steady_clock::now();
            auto result = p.launch(window ? std::vector<std::string>{"gui", "--smoke-test"} : std::vector<std::string>{"daemon"},
                                   {"QT_QPA_PLATFORM=offscreen"});
            EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, "Parlomo: " + refused + "\n");
            EXPECT_THAT(p.log_text(), HasSubstr("command failed: " + refused));
        }
        fs::remove_all(module);
        fs::copy_file(built, module);
    }
}

TEST(ProgramLayout, without_proc_the_checked_modules_load_by_their_paths) {
    // A chroot or a container may have no /proc, and with it no name for the descriptor a
    // module was checked through: the service's and the window's modules load all the same.
    const std::vector<std::string> without_proc{"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                                "umount -l /proc && [ ! -e /proc/self ] && exec \"$@\"", "sh"};
    auto probe = parlomo::process::Options{};
    probe.argv = without_proc;
    probe.argv.push_back("/bin/true");
    probe.out = probe.err = parlomo::process::Stdio::Null;
    if (::getuid() != 0 || parlomo::process::run(probe, {}, 20s).status != 0) {
        GTEST_SKIP() << "needs root, to unmount /proc in a mount namespace of its own";
    }
    LayoutProfile p;
    p.install_launcher();
    p.install_modules(p.client_tree / "parlomo.dist");
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"doctor"},
                                                      std::vector<std::string>{"gui", "--smoke-test"}}) {
        SCOPED_TRACE(arguments.front());
        auto options = p.options(arguments);
        options.argv[0] = p.launcher.string();
        options.argv.insert(options.argv.begin(), without_proc.begin(), without_proc.end());
        options.env->push_back("QT_QPA_PLATFORM=offscreen");
        const auto result = parlomo::process::run(options, {}, 20s);
        EXPECT_THAT(result.err, Not(HasSubstr("module"))) << result.err;
        if (arguments.front() == "doctor") {
            EXPECT_THAT(result.out, HasSubstr("Parlomo Cloud"));  // the service module's own diagnosis
        } else {
            EXPECT_EQ(result.status, 0) << result.err;
        }
    }
}

// The update check's network and archive libraries are in a module of their own: a window
// start maps none of them, and only a copy that may update itself loads them. A copy whose
// update module is missing logs it as a failed check and opens its window all the same.
TEST(ProgramLayout, only_a_copy_that_may_update_itself_loads_the_update_check) {
    LayoutProfile p;
    FakeService service(p.socket, FakeService::Mode::Answer, "{\"status_code\": \"ready\"}\n");
    // The update module, which only the window module loads, and what it needs.
    const std::vector<std::string> update_check = {"libcurl", "libarchive", "dynamically loaded by " + MODULE_IN_TRACE};

    auto smoke = p.options({"gui", "--smoke-test"});
    smoke.env->push_back("QT_QPA_PLATFORM=offscreen");
    smoke.env->push_back("LD_DEBUG=files");
    auto started = parlomo::process::run(smoke, {}, 20s);
    EXPECT_EQ(started.status, 0);
    ASSERT_THAT(started.err, HasSubstr("libQt6Widgets.so.6 [0];  needed by " + MODULE_IN_TRACE))
        << "the loader's trace of the window module is missing";
    for (const auto& library : update_check) EXPECT_THAT(started.err, Not(HasSubstr(library)));

    // The launcher alone in ~/.local/bin, its client tree beside the profile: a copy that may
    // update itself, its update service out of reach.
    p.install_launcher();
    const fs::path installed = p.client_tree / "parlomo.dist";
    p.install_modules(installed);
    auto polled_since = [&service](std::size_t before) {
        return parlomo::testing::eventually([&] { return service.requests().size() > before + 1; }, 20s);
    };

    {
        SCOPED_TRACE("update module missing");
        auto child = p.start_updating_window();
        EXPECT_TRUE(parlomo::testing::eventually(
            [&p] {
                return p.log_text().find("automatic update check failed: Installation de Parlomo incomplète : le module "
                                         "parlomo-update.so est introuvable") != std::string::npos;
            },
            20s))
            << p.log_text();
        EXPECT_TRUE(polled_since(service.requests().size())) << "the window polls the service";
        EXPECT_THAT(maps_of(child.pid()), Not(HasSubstr("libcurl")));
        ::kill(child.pid(), SIGTERM);
        EXPECT_TRUE(child.wait_for(10s).has_value());
    }
    {
        SCOPED_TRACE("update module installed");
        fs::copy_file(BUILT_MODULES / parlomo::cli::UPDATE_MODULE, installed / parlomo::cli::UPDATE_MODULE);
        const std::size_t failures_before = count_of(p.log_text(), "automatic update check failed: ");
        auto child = p.start_updating_window();
        EXPECT_TRUE(parlomo::testing::eventually(
            [&] { return count_of(p.log_text(), "automatic update check failed: ") > failures_before; }, 20s))
            << p.log_text();
        EXPECT_TRUE(polled_since(service.requests().size())) << "the window polls the service";
        const std::string maps = maps_of(child.pid());
        EXPECT_THAT(maps, HasSubstr((installed / parlomo::cli::UPDATE_MODULE).string()));
        EXPECT_THAT(maps, HasSubstr("libcurl"));
        ::kill(child.pid(), SIGTERM);
        EXPECT_TRUE(child.wait_for(10s).has_value());
    }
}
