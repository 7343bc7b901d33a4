/*
 * Checks gui_context_for, which builds the GuiContext handed to the window from the program
 * directory. The context carries the repository root, found as ".git" in the parent of the program
 * directory; the icon, chosen between two places; the settings and data paths; the version; and
 * the operations the window calls. Layout makes a throwaway installation with the program
 * directory at prefix/bin and the parent directories of both icon places. Each row arranges one
 * case in a fresh Layout. The last test shows that a refused look at an entry raises IOError
 * instead of counting as absent.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/desktop_context.h"
#include "core/errors.h"
#include "core/paths.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace parlomo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// An installation: <root>/prefix/bin is the program directory, <root>/prefix its parent.
struct Layout {
    // Reachable by nobody, as whom a test looks through it.
    TempDir dir{"parlomo-test", testing::temp_root_others_can_reach()};
    fs::path parent = dir / "prefix";
    fs::path program = parent / "bin";
    // The icon place tried first, inside the program directory.
    fs::path first = program / "resources" / "parlomo-logo.png";
    // The fallback icon place under the parent, used even when there is no ".git".
    fs::path second = parent / "site" / "public" / "brand" / "parlomo-logo.png";
    Layout() {
        fs::create_directories(program);
        fs::create_directories(first.parent_path());
        fs::create_directories(second.parent_path());
    }
};

TEST(DesktopContext, finds_the_repository_root_beside_the_program_directory) {
    struct Row {
        const char* what;
        std::function<void(Layout&)> arrange;
        bool repository;
    };
    // ".git" counts when it is a directory or a file, with links followed to an existing target. A
    // dangling link, a link to itself, or ".git" inside the program directory counts as absent.
    const Row rows[] = {
        {"nothing there", [](Layout&) {}, false},
        {".git directory", [](Layout& l) { fs::create_directory(l.parent / ".git"); }, true},
        {".git file of a worktree", [](Layout& l) { write_file(l.parent / ".git", "gitdir: /elsewhere\n"); }, true},
        {"link to an existing directory",
         [](Layout& l) {
             fs::create_directory(l.dir / "real-git");
             fs::create_directory_symlink(l.dir / "real-git", l.parent / ".git");
         },
         true},
        {"dangling link", [](Layout& l) { fs::create_symlink(l.dir / "missing", l.parent / ".git"); }, false},
        {"link that leads to itself", [](Layout& l) { fs::create_symlink(l.parent / ".git", l.parent / ".git"); },
         false},
        {".git inside the program directory does not count", [](Layout& l) { fs::create_directory(l.program / ".git"); },
         false},
    };
    for (const auto& row : rows) {
        Layout layout;
        row.arrange(layout);
        GuiContext context = gui_context_for(layout.program);
        EXPECT_EQ(context.repository_root.has_value(), row.repository) << row.what;
        if (row.repository) {
            // When found, repository_root is the parent of the program directory, not the ".git"
            // entry itself.
            EXPECT_EQ(*context.repository_root, layout.parent) << row.what;
        }
    }
}

TEST(DesktopContext, picks_the_first_icon_that_is_a_regular_file) {
    struct Row {
        const char* what;
        std::function<void(Layout&)> arrange;
        bool second;
    };
    // When neither place holds a regular file, icon_path is still the first place, so it is never
    // empty. Links are followed and must end at a regular file.
    const Row rows[] = {
        {"neither: the first, although missing", [](Layout&) {}, false},
        {"both: the first",
         [](Layout& l) {
             write_file(l.first, "png");
             write_file(l.second, "png");
         },
         false},
        {"only the second, taken without .git", [](Layout& l) { write_file(l.second, "png"); }, true},
        {"a directory in the first place does not count",
         [](Layout& l) {
             fs::create_directory(l.first);
             write_file(l.second, "png");
         },
         true},
        {"a link to a regular file counts",
         [](Layout& l) {
             write_file(l.dir / "logo.png", "png");
             fs::create_symlink(l.dir / "logo.png", l.first);
             write_file(l.second, "png");
         },
         false},
        {"a dangling link does not",
         [](Layout& l) {
             fs::create_symlink(l.dir / "missing.png", l.first);
             write_file(l.second, "png");
         },
         true},
        {"nor a link that leads to itself",
         [](Layout& l) {
             fs::create_symlink(l.first, l.first);
             write_file(l.second, "png");
         },
         true},
    };
    for (const auto& row : rows) {
        Layout layout;
        row.arrange(layout);
        EXPECT_EQ(gui_context_for(layout.program).icon_path, row.second ? layout.second : layout.first) << row.what;
    }
}

TEST(DesktopContext, hands_the_window_its_paths_operations_and_version) {
    Layout layout;
    GuiContext context = gui_context_for(layout.program);
    EXPECT_EQ(context.settings_path, SETTINGS_FILE);
    EXPECT_EQ(context.data_root, DATA_ROOT);
    EXPECT_EQ(context.app_version, "1.5.119");
    EXPECT_TRUE(context.send_daemon);
    EXPECT_TRUE(context.start_daemon);
    EXPECT_TRUE(context.integrated_server_access);
    // Building it wrote nothing.
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(layout.dir.path()), fs::recursive_directory_iterator()), 6);
}

// The window's access card reaches the integrated server's own operation.
TEST(DesktopContext, hands_the_window_the_integrated_server_access) {
    Layout layout;
    GuiContext context = gui_context_for(layout.program);
    ::setenv("PARLOMO_SERVER_HOST", " 192.168.1.20 ", 1);
    ::setenv("PARLOMO_SERVER_TOKEN", "a-key-of-the-environment", 1);
    // integrated_server_access takes the port and builds a ws URL on the path /v1/realtime from
    // the host in the environment.
    Json access = context.integrated_server_access(8765);
    EXPECT_EQ(json_line(access), R"({"url": "ws://192.168.1.20:8765/v1/realtime", "token": "a-key-of-the-environment"})");
    // Port 0 is refused with ValueError.
    EXPECT_THROW(context.integrated_server_access(0), ValueError);
    ::setenv("PARLOMO_SERVER_HOST", "127.0.0.1", 1);
    // A loopback host is refused with RuntimeError, even with a token set.
    EXPECT_THROW(context.integrated_server_access(8765), RuntimeError);
    ::unsetenv("PARLOMO_SERVER_HOST");
    ::unsetenv("PARLOMO_SERVER_TOKEN");
}

TEST(DesktopContext, a_refused_look_at_an_entry_is_an_error) {
    Layout layout;
    ::chmod(layout.dir.path().c_str(), 0755);
    // Nobody may search the parent directory, so ".git" in it cannot be looked at.
    ::chmod(layout.parent.c_str(), 0644);
    const fs::path program = layout.program;
    // Runs as an unprivileged user because root ignores the search bit. The lambda returns 1 on
    // success, 2 on another error code, and 0 only for the expected EACCES.
    EXPECT_EQ(testing::as_unprivileged_user([&] {
                  try {
                      gui_context_for(program);
                      return 1;
                  } catch (const IOError& error) {
                      return error.code() == EACCES ? 0 : 2;
                  }
              }),
              0);
}

}  // namespace
}  // namespace parlomo
