/*
 * Tests remove_tree and remove_tree_checked on real directories under a temporary root. Symbolic
 * links inside the tree must be removed as entries and never followed, and a top that is a link, a
 * plain file or missing must be left alone. Named relative paths must survive along with their
 * parent directories, and entries protected by a read-only directory must stay behind. Two tests
 * run the removal as an unprivileged user, so directory modes apply even when the suite runs as
 * root.
 */
#include "core/file_tree.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace parlomo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(RemoveTree, removes_the_tree_without_following_links_inside_it) {
    TempDir dir;
    fs::create_directories(dir / "outside/keep");
    write_file(dir / "outside/keep/file", "x");
    fs::create_directories(dir / "tree/a/b");
    write_file(dir / "tree/a/b/file", "x");
    // Following this link would delete outside/keep/file, which the last check requires to
    // survive.
    fs::create_directory_symlink(dir / "outside", dir / "tree/a/link-to-dir");
    fs::create_symlink(dir / "outside/keep/file", dir / "tree/link-to-file");
    remove_tree(dir / "tree");
    // symlink_status is used so that a dangling link left at tree would still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
    EXPECT_TRUE(fs::exists(dir / "outside/keep/file"));
}

TEST(RemoveTree, leaves_a_top_that_is_a_link_or_not_a_directory) {
    TempDir dir;
    fs::create_directories(dir / "real/inner");
    fs::create_directory_symlink(dir / "real", dir / "link");
    write_file(dir / "plain", "x");
    // None of these three tops is a real directory, so each call must leave it in place without
    // throwing.
    remove_tree(dir / "link");
    remove_tree(dir / "plain");
    remove_tree(dir / "missing");
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_TRUE(fs::exists(dir / "real/inner"));
    EXPECT_TRUE(fs::exists(dir / "plain"));
}

TEST(RemoveTree, spares_the_named_entries_and_the_directories_leading_to_them) {
    TempDir dir;
    fs::create_directories(dir / "tree/a/b");
    fs::create_directories(dir / "tree/c");
    write_file(dir / "tree/a/b/kept", "x");
    write_file(dir / "tree/a/b/gone", "x");
    write_file(dir / "tree/a/gone", "x");
    write_file(dir / "tree/c/gone", "x");
    // "c/absent" names nothing, so c is not spared and goes with its file, while "a/b/kept" keeps
    // a and a/b standing.
    remove_tree(dir / "tree", {"a/b/kept", "c/absent"});
    EXPECT_TRUE(fs::exists(dir / "tree/a/b/kept"));
    EXPECT_FALSE(fs::exists(dir / "tree/a/b/gone"));
    EXPECT_FALSE(fs::exists(dir / "tree/a/gone"));
    EXPECT_FALSE(fs::exists(dir / "tree/c"));
}

TEST(RemoveTree, leaves_what_it_cannot_remove) {
    // The root must be reachable by other users because the removal below runs as one.
    TempDir dir{"parlomo-tree", testing::temp_root_others_can_reach()};
    fs::create_directories(dir / "tree/locked/inner");
    write_file(dir / "tree/locked/file", "x");
    write_file(dir / "tree/locked/inner/file", "x");
    write_file(dir / "tree/file", "x");
    // Root ignores directory modes: the removal runs as "nobody", who owns the tree.
    ::chmod(dir.path().c_str(), 0755);
    for (const char* path :
         {"tree", "tree/locked", "tree/locked/file", "tree/locked/inner", "tree/locked/inner/file", "tree/file"}) {
        // Under root the whole tree is handed to nobody so the unprivileged removal owns it;
        // otherwise the test user already does.
        if (::geteuid() == 0) ASSERT_EQ(::lchown((dir / path).c_str(), testing::NOBODY, testing::NOBODY), 0);
    }
    ::chmod((dir / "tree/locked").c_str(), 0500);
    // The 0500 mode on tree/locked forbids removing its entries, but inner stays writable by its
    // owner, so inner/file goes while inner and locked/file stay.
    EXPECT_EQ(testing::as_unprivileged_user([&] {
                  remove_tree(dir / "tree");
                  return 0;
              }),
              0);
    // The locked directory keeps its entries; the rest goes, below it too.
    EXPECT_TRUE(fs::exists(dir / "tree/locked/file"));
    EXPECT_TRUE(fs::exists(dir / "tree/locked/inner"));
    EXPECT_FALSE(fs::exists(dir / "tree/locked/inner/file"));
    EXPECT_FALSE(fs::exists(dir / "tree/file"));
}

TEST(RemoveTree, the_checked_removal_reports_what_it_cannot_remove_and_follows_no_link) {
    TempDir dir{"parlomo-tree", testing::temp_root_others_can_reach()};
    fs::create_directories(dir / "outside");
    write_file(dir / "outside/file", "x");
    fs::create_directories(dir / "tree/locked");
    write_file(dir / "tree/locked/file", "x");
    fs::create_directory_symlink(dir / "outside", dir / "tree/link");
    ::chmod(dir.path().c_str(), 0755);
    for (const char* path : {"tree", "tree/locked", "tree/locked/file"}) {
        if (::geteuid() == 0) ASSERT_EQ(::lchown((dir / path).c_str(), testing::NOBODY, testing::NOBODY), 0);
    }
    if (::geteuid() == 0) ASSERT_EQ(::lchown((dir / "tree/link").c_str(), testing::NOBODY, testing::NOBODY), 0);
    ::chmod((dir / "tree/locked").c_str(), 0500);
    // 3: the IOError named the entry that stayed.
    EXPECT_EQ(testing::as_unprivileged_user([&] {
                  try {
                      remove_tree_checked(dir / "tree");
                  } catch (const IOError& error) {
                      // Return codes carry the outcome out of the other user's run: 3 when the
                      // error names the entry that stayed, 4 when it names something else, and 0
                      // when nothing was thrown.
                      return std::string(error.what()).find("tree/locked/file") != std::string::npos ? 3 : 4;
                  }
                  return 0;
              }),
              3);
    EXPECT_TRUE(fs::exists(dir / "outside/file"));
    ::chmod((dir / "tree/locked").c_str(), 0700);
    // Once the directory is writable again the checked removal completes, and a missing top does
    // not throw.
    remove_tree_checked(dir / "tree");
    remove_tree_checked(dir / "missing");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
    EXPECT_TRUE(fs::exists(dir / "outside/file"));
}

}  // namespace
}  // namespace parlomo
