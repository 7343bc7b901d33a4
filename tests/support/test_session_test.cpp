// The session every test process runs in (tests/support/test_session): a scratch profile and
// runtime directory of its own from the start, nothing of the caller's desktop session, and
// nothing left behind. And the ctest entries that put every test in one.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/paths.h"
#include "core/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace parlomo::testing {
namespace {

namespace fs = std::filesystem;

// The caller's desktop session, which no test may reach.
const char* const SESSION_VARIABLES[] = {"DISPLAY",    "WAYLAND_DISPLAY", "XAUTHORITY",    "DBUS_SESSION_BUS_ADDRESS",
                                         "XDG_SESSION_TYPE", "PULSE_SERVER", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"};

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The profile Parlomo fixed when this process started lies in a scratch directory of the
// caller's TMPDIR, with a private runtime directory: a test that writes the log, the history
// or the settings through the profile's own paths writes there.
TEST(TestSession, the_process_starts_in_a_scratch_profile_of_its_own) {
    const fs::path home = env_or_empty("HOME");
    ASSERT_FALSE(home.empty());
    const fs::path session = home.parent_path();
    EXPECT_TRUE(fs::equivalent(session.parent_path(), fs::temp_directory_path())) << home;
    EXPECT_EQ(session.filename().string().rfind("parlomo-session-", 0), 0u) << home;
    if (const passwd* entry = ::getpwuid(::getuid())) {
        EXPECT_NE(home, fs::path(entry->pw_dir));
    }

    const std::map<std::string, fs::path> directories = {
        {"XDG_CONFIG_HOME", session / "config"}, {"XDG_DATA_HOME", session / "data"},
        {"XDG_STATE_HOME", session / "state"},   {"XDG_CACHE_HOME", session / "cache"},
        {"XDG_RUNTIME_DIR", session / "runtime"}};
    for (const auto& [name, path] : directories) {
        EXPECT_EQ(env_or_empty(name.c_str()), path.string()) << name;
        EXPECT_TRUE(fs::is_directory(path)) << name;
    }
    struct stat runtime {};
    ASSERT_EQ(::stat((session / "runtime").c_str(), &runtime), 0);
    EXPECT_EQ(runtime.st_mode & 07777, 0700u);
    EXPECT_EQ(runtime.st_uid, ::getuid());

    const ProfilePaths& paths = profile_paths();
    EXPECT_EQ(paths.home, home);
    EXPECT_EQ(paths.config_root, session / "config/parlomo");
    EXPECT_EQ(paths.data_root, session / "data/parlomo");
    EXPECT_EQ(paths.state_root, session / "state/parlomo");
    EXPECT_EQ(paths.log_file, session / "state/parlomo/parlomo.log");
    EXPECT_EQ(paths.runtime_root, session / "runtime");

    for (const char* name : SESSION_VARIABLES) EXPECT_EQ(std::getenv(name), nullptr) << name;
    for (char** entry = environ; *entry; ++entry) EXPECT_NE(std::string(*entry).rfind("PIPEWIRE_", 0), 0u) << *entry;
    EXPECT_EQ(env_or_empty("PYTHONDONTWRITEBYTECODE"), "1");
}

// Started from a developer's desktop session, a test process sees none of it, whatever it
// leaves in its scratch directory goes when it ends (read-only and mode-000 directories
// too), and its exit status is the session's.
TEST(TestSession, hides_the_callers_session_and_leaves_nothing_in_tmpdir) {
    TempDir tmp("parlomo-session-tmp");
    TempDir developer("parlomo-developer");
    fs::create_directories(developer / "home/.local/state/parlomo");
    write_file(developer / "home/.local/state/parlomo/parlomo.log", "the developer's own line\n");
    fs::create_directories(developer / "run");
    ::chmod((developer / "run").c_str(), 0700);

    std::map<std::string, std::optional<std::string>> caller = {
        {"TMPDIR", tmp.path().string()},
        {"HOME", (developer / "home").string()},
        {"XDG_CONFIG_HOME", (developer / "home/.config").string()},
        {"XDG_STATE_HOME", (developer / "home/.local/state").string()},
        {"XDG_RUNTIME_DIR", (developer / "run").string()},
        {"PYTHONDONTWRITEBYTECODE", std::nullopt},
    };
    for (const char* name : SESSION_VARIABLES) caller[name] = "the developer's";
    caller["PIPEWIRE_LATENCY"] = "256/48000";

    // Writes through every directory it was given, leaves locked directories behind, and
    // prints its environment.
    const std::string body =
        "set -e\n"
        "for d in \"$HOME\" \"$XDG_CONFIG_HOME\" \"$XDG_DATA_HOME\" \"$XDG_STATE_HOME\" \"$XDG_CACHE_HOME\" "
        "\"$XDG_RUNTIME_DIR\"; do echo x > \"$d/file\"; done\n"
        "mkdir -p \"$HOME/locked/inner\" \"$XDG_CACHE_HOME/read-only/inner\"\n"
        "echo x > \"$HOME/locked/inner/file\"\n"
        "chmod 000 \"$HOME/locked/inner\" \"$HOME/locked\"\n"
        "chmod 555 \"$XDG_CACHE_HOME/read-only/inner\" \"$XDG_CACHE_HOME/read-only\"\n"
        "env\n";
    struct Row {
        const char* last;
        int status;
    };
    for (const Row& row : {Row{"exit 0", 0}, Row{"exit 7", 7}, Row{"kill -TERM $$", 128 + 15}}) {
        SCOPED_TRACE(row.last);
        process::Options options;
        options.argv = {PARLOMO_TEST_SESSION, "/bin/sh", "-c", body + row.last};
        options.env = process::environment_with(caller);
        options.in = process::Stdio::Null;
        options.out = options.err = process::Stdio::Pipe;
        const process::Result result = process::run(options, {}, std::chrono::seconds(30));
        EXPECT_EQ(result.status, row.status) << result.err;

        const std::string seen = "\n" + result.out;
        for (const char* name : SESSION_VARIABLES) {
            EXPECT_EQ(seen.find("\n" + std::string(name) + "="), std::string::npos) << name;
        }
        EXPECT_EQ(seen.find("\nPIPEWIRE_"), std::string::npos);
        EXPECT_NE(seen.find("\nPYTHONDONTWRITEBYTECODE=1\n"), std::string::npos);
        EXPECT_NE(seen.find("\nTMPDIR=" + tmp.path().string() + "\n"), std::string::npos);
        EXPECT_NE(seen.find("\nHOME=" + tmp.path().string() + "/parlomo-session-"), std::string::npos) << result.out;
        EXPECT_NE(seen.find("\nXDG_RUNTIME_DIR=" + tmp.path().string() + "/parlomo-session-"), std::string::npos);
        EXPECT_EQ(seen.find(developer.path().string()), std::string::npos) << result.out;

        EXPECT_TRUE(fs::is_empty(tmp.path())) << fs::directory_iterator(tmp.path())->path();
        EXPECT_EQ(read_file(developer / "home/.local/state/parlomo/parlomo.log"), "the developer's own line\n");
        EXPECT_TRUE(fs::is_empty(developer / "run"));
    }
}

// Every ctest entry of this build runs in a session of its own, and the lock of the cases that
// take turns on the build's fixed loopback ports is a lock, not a label.
TEST(TestSession, every_ctest_entry_runs_in_a_session_and_fixed_ports_take_turns) {
    // Read from a directory of its own: ctest writes its LastTest.log where it runs, and the
    // build's is the log of the run this test is part of.
    TempDir listing_dir("parlomo-ctest-listing");
    write_file(listing_dir / "CTestTestfile.cmake", "subdirs(\"" PARLOMO_BUILD_DIR "\")\n");
    process::Options options;
    options.argv = {PARLOMO_CTEST, "--test-dir", listing_dir.path().string(), "--show-only=json-v1"};
    options.in = process::Stdio::Null;
    options.out = options.err = process::Stdio::Pipe;
    const process::Result result = process::run(options, {}, std::chrono::seconds(120));
    ASSERT_EQ(result.status, 0) << result.err;
    const Json listing = parse_json(result.out);
    const bool take_turns = ::getuid() != 0;  // as root, each runs in a network of its own

    int tests = 0;
    int own_network = 0;
    for (const Json& test : listing.at("tests")) {
        const std::string name = test.at("name");
        SCOPED_TRACE(name);
        ++tests;
        const Json& command = test.at("command");
        ASSERT_FALSE(command.empty());
        EXPECT_EQ(command[0], PARLOMO_TEST_SESSION);
        bool ports = false;
        for (const Json& word : command) ports |= fs::path(word.get<std::string>()).filename() == "own_network";
        own_network += ports;

        std::map<std::string, Json> properties;
        if (test.contains("properties")) {
            for (const Json& property : test.at("properties")) properties[property.at("name")] = property.at("value");
        }
        if (properties.count("LABELS")) {
            for (const Json& label : properties["LABELS"]) {
                EXPECT_NE(label, "RESOURCE_LOCK");
                EXPECT_NE(label, "fixed_ports");
                EXPECT_NE(label, "");
            }
        }
        const bool locked = properties.count("RESOURCE_LOCK") &&
                            properties["RESOURCE_LOCK"] == Json::array({"fixed_ports"});
        EXPECT_EQ(locked, ports && take_turns);
    }
    EXPECT_GT(tests, 100);
    EXPECT_GT(own_network, 10);
}

}  // namespace
}  // namespace parlomo::testing
