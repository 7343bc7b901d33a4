/*
 * Checks how profile directories, the files inside them and the program's own path are derived
 * from a fixed environment map, a user id and a working directory, without reading or changing the
 * real environment. The helper paths_for wraps fixed_environment and compute_profile_paths. The
 * profile tests cover XDG variables, their fallbacks under HOME, tilde expansion and the choice
 * between the parlomo and sorell directories. The executable tests cover the launcher override,
 * PATH lookup and /proc/self/exe.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "core/paths.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace parlomo;
using parlomo::testing::TempDir;
using parlomo::testing::write_file;

namespace {

// The default uid 1000 is why the runtime fallback in the first table is /tmp/parlomo-1000.
ProfilePaths paths_for(std::map<std::string, std::string> env, uid_t uid = 1000) {
    return compute_profile_paths(fixed_environment(std::move(env)), uid);
}

}  // namespace

TEST(ProfilePaths, follow_xdg_variables_and_their_fallbacks) {
    struct Row {
        std::map<std::string, std::string> env;
        fs::path config, data, state, runtime;
    };
    const std::string home = "/nonexistent-home";
    // An empty XDG value counts as unset (row two). In row three, ~/data is expanded against HOME,
    // while the relative value state stays relative as state/parlomo.
    const Row rows[] = {
        {{{"HOME", home}},
         home + "/.config/parlomo", home + "/.local/share/parlomo", home + "/.local/state/parlomo",
         "/tmp/parlomo-1000"},
        {{{"HOME", home}, {"XDG_CONFIG_HOME", ""}, {"XDG_RUNTIME_DIR", ""}},
         home + "/.config/parlomo", home + "/.local/share/parlomo", home + "/.local/state/parlomo",
         "/tmp/parlomo-1000"},
        {{{"HOME", home}, {"XDG_DATA_HOME", "~/data"}, {"XDG_STATE_HOME", "state"},
          {"XDG_CONFIG_HOME", "/etc/x"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
         "/etc/x/parlomo", home + "/data/parlomo", "state/parlomo", "/run/user/1000"},
        // Values are taken as they stand: not trimmed, not made canonical.
        {{{"HOME", home}, {"XDG_CONFIG_HOME", "/a/../b "}},
         "/a/../b /parlomo", home + "/.local/share/parlomo", home + "/.local/state/parlomo", "/tmp/parlomo-1000"},
    };
    // Each derived file is its root joined with a fixed name: in row three the socket is
    // /run/user/1000/parlomo.sock and the settings file is /etc/x/parlomo/settings.json.
    for (const auto& row : rows) {
        auto p = paths_for(row.env);
        EXPECT_EQ(p.home, home);
        EXPECT_EQ(p.config_root, row.config);
        EXPECT_EQ(p.data_root, row.data);
        EXPECT_EQ(p.state_root, row.state);
        EXPECT_EQ(p.runtime_root, row.runtime);
        EXPECT_EQ(p.socket_path, row.runtime / "parlomo.sock");
        EXPECT_EQ(p.settings_file, row.config / "settings.json");
        EXPECT_EQ(p.history_file, row.data / "history.sqlite3");
        EXPECT_EQ(p.premium_vocabulary_file, row.data / "premium-vocabulary.txt");
        EXPECT_EQ(p.log_file, row.state / "parlomo.log");
    }
}

// The empty temporary HOME afterwards shows that computing the paths created nothing.
TEST(ProfilePaths, runtime_fallback_carries_the_user_id_and_nothing_is_created) {
    TempDir home;
    auto p = paths_for({{"HOME", home.path().string()}}, 4242);
    EXPECT_EQ(p.socket_path, "/tmp/parlomo-4242/parlomo.sock");
    EXPECT_TRUE(fs::is_empty(home.path()));
}

// With no HOME in the map, the home for uid 0 is expected from the user database.
TEST(ProfilePaths, home_falls_back_to_the_user_database) {
    auto p = paths_for({}, 0);
    EXPECT_EQ(p.home, "/root");
}

TEST(ProfilePaths, previous_product_directory_is_used_only_while_the_new_one_is_absent) {
    struct Row {
        const char* name;
        bool parlomo_dir, parlomo_file, sorell_dir, sorell_file;
        const char* expected;
    };
    // sorell is chosen only when it is a directory and nothing named parlomo exists; even a plain
    // file named parlomo keeps the new name.
    const Row rows[] = {
        {"only sorell directory", false, false, true, false, "sorell"},
        {"both directories", true, false, true, false, "parlomo"},
        {"sorell is a file", false, false, false, true, "parlomo"},
        {"parlomo is a file", false, true, true, false, "parlomo"},
        {"nothing", false, false, false, false, "parlomo"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir base;
        if (row.parlomo_dir) fs::create_directory(base / "parlomo");
        if (row.parlomo_file) write_file(base / "parlomo", "");
        if (row.sorell_dir) fs::create_directory(base / "sorell");
        if (row.sorell_file) write_file(base / "sorell", "");
        // Entries are counted before and after, so the test fails if profile_root creates or
        // removes anything.
        auto before = std::distance(fs::directory_iterator(base.path()), fs::directory_iterator());
        auto env = fixed_environment({{"XDG_DATA_HOME", base.path().string()}});
        EXPECT_EQ(profile_root(env, "/home/x", "XDG_DATA_HOME", "/unused"), base / row.expected);
        EXPECT_EQ(std::distance(fs::directory_iterator(base.path()), fs::directory_iterator()), before);
    }
}

// Only a bare ~ or a leading ~/ is replaced; an empty or unset variable gives the fallback.
TEST(ProfilePaths, xdg_path_expands_only_a_leading_tilde) {
    auto env = fixed_environment({{"A", "~"}, {"B", "~/x"}, {"C", "a/~"}, {"D", ""}});
    EXPECT_EQ(xdg_path(env, "/h", "A", "/f"), "/h");
    EXPECT_EQ(xdg_path(env, "/h", "B", "/f"), "/h/x");
    EXPECT_EQ(xdg_path(env, "/h", "C", "/f"), "a/~");
    EXPECT_EQ(xdg_path(env, "/h", "D", "/f"), "/f");
    EXPECT_EQ(xdg_path(env, "/h", "UNSET", "/f"), "/f");
    EXPECT_EQ(expand_user("~root/x", "/h"), "/root/x");
    EXPECT_EQ(expand_user("~no-such-user-here/x", "/h"), "~no-such-user-here/x");
}

TEST(ApplicationExecutable, launcher_path_wins_and_its_links_are_resolved) {
    TempDir dir;
    fs::create_directories(dir / "home/.local/bin");
    write_file(dir / "real-parlomo", "");
    fs::create_symlink(dir / "real-parlomo", dir / "home/.local/bin/parlomo");
    // The value is trimmed and tilde-expanded, then the symlink is followed, so the canonical
    // real-parlomo wins over argv0.
    auto env = fixed_environment({{"HOME", (dir / "home").string()}, {"PARLOMO_LAUNCHER_PATH", " ~/.local/bin/parlomo "}});
    EXPECT_EQ(application_executable_for(env, "/usr/bin/other", "/"), fs::canonical(dir / "real-parlomo"));

    // Blank counts as unset.
    auto blank = fixed_environment({{"PARLOMO_LAUNCHER_PATH", "   "}});
    // ./parlomo contains a slash, so it is joined to /opt/p and normalised instead of being
    // searched on PATH.
    EXPECT_EQ(application_executable_for(blank, "./parlomo", "/opt/p"), "/opt/p/parlomo");
    // A path that does not exist is still a result, made absolute against the directory.
    EXPECT_EQ(application_executable_for(blank, "bin/../parlomo", "/opt/p"), "/opt/p/parlomo");
}

TEST(ApplicationExecutable, bare_name_is_found_on_path_not_in_the_current_directory) {
    TempDir dir;
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "cwd");
    write_file(dir / "bin/parlomo", "#!/bin/sh\n");
    fs::permissions(dir / "bin/parlomo", fs::perms(0755));
    write_file(dir / "cwd/parlomo", "#!/bin/sh\n");
    fs::permissions(dir / "cwd/parlomo", fs::perms(0755));
    auto env = fixed_environment({{"PATH", "/nonexistent:" + (dir / "bin").string()}});
    // A bare name is searched along PATH, past the nonexistent entry; the executable in cwd is
    // ignored.
    EXPECT_EQ(application_executable_for(env, "parlomo", dir / "cwd"), fs::canonical(dir / "bin/parlomo"));

    // Not on PATH at all: the running image, never the stranger's file in the directory.
    auto empty = fixed_environment({{"PATH", "/nonexistent"}});
    EXPECT_EQ(application_executable_for(empty, "parlomo", dir / "cwd"), fs::read_symlink("/proc/self/exe"));
}

TEST(ApplicationExecutable, self_command_is_the_program_then_the_words) {
    auto command = self_command("gui");
    ASSERT_EQ(command.size(), 2u);
    EXPECT_EQ(command[0], application_executable().string());
    EXPECT_EQ(command[1], "gui");
    EXPECT_EQ(self_command().size(), 1u);
    EXPECT_TRUE(fs::path(command[0]).is_absolute());
    EXPECT_EQ(program_directory(), fs::read_symlink("/proc/self/exe").parent_path());
}
