/*
 * Checks the helpers that keep profile storage private: directories end at mode 0700 and regular
 * files at 0600, while links and other file types are refused with an IOError naming the path. It
 * also covers SQLite side files, checked in turn, and text that is read or replaced atomically.
 * The local helpers capture error messages, find leftover .tmp files and set a umask that is
 * restored when the scope ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/errors.h"
#include "core/private_files.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace parlomo;
using parlomo::testing::FileSizeLimit;
using parlomo::testing::mode_of;
using parlomo::testing::read_file;
using parlomo::testing::TempDir;
using parlomo::testing::write_file;

namespace {

// Runs `body` and returns the message of the IOError it raises ("" when none).
template <typename F>
std::string io_error_of(F body) {
    // Only IOError is caught, so a DecodeError escapes to the test; an empty result means no
    // error.
    try {
        body();
    } catch (const IOError& error) {
        return error.what();
    }
    return "";
}

bool has_temporary_files(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".tmp") return true;
    }
    return false;
}

class Umask {
public:
    // umask returns the previous mask, which the destructor restores even when an ASSERT returns
    // early.
    explicit Umask(mode_t mask) : _old(::umask(mask)) {}
    ~Umask() { ::umask(_old); }

private:
    mode_t _old;
};

}  // namespace

TEST(PrivateDirectory, creates_with_default_parents_and_forces_0700) {
    TempDir dir;
    Umask mask(022);
    // Under umask 022, the created parent keeps 0755; only the requested directory is forced to
    // 0700.
    EXPECT_EQ(ensure_private_directory(dir / "a/b"), dir / "a/b");
    EXPECT_EQ(mode_of(dir / "a"), 0755u);
    EXPECT_EQ(mode_of(dir / "a/b"), 0700u);

    fs::create_directory(dir / "open");
    ::chmod((dir / "open").c_str(), 0755);
    ensure_private_directory(dir / "open/");
    EXPECT_EQ(mode_of(dir / "open"), 0700u);
    ::chmod((dir / "open").c_str(), 02775 | S_ISVTX);
    // Setgid and sticky bits are cleared too, leaving exactly 0700.
    ensure_private_directory(dir / "open");
    EXPECT_EQ(mode_of(dir / "open"), 0700u);
}

TEST(PrivateDirectory, refuses_links_and_other_types) {
    TempDir dir;
    fs::create_directory(dir / "target");
    ::chmod((dir / "target").c_str(), 0755);
    fs::create_directory_symlink(dir / "target", dir / "link");
    EXPECT_EQ(io_error_of([&] { ensure_private_directory(dir / "link"); }),
              "Répertoire privé Parlomo invalide : " + (dir / "link").string());
    // The target keeps 0755, so nothing was changed through the link.
    EXPECT_EQ(mode_of(dir / "target"), 0755u);
    write_file(dir / "file", "");
    EXPECT_EQ(io_error_of([&] { ensure_private_directory(dir / "file"); }),
              "Répertoire privé Parlomo invalide : " + (dir / "file").string());
}

TEST(PrivateFile, creates_empty_0600_whatever_the_umask) {
    for (mode_t mask : {022, 077, 0}) {
        TempDir dir;
        Umask m(mask);
        // The modes come out the same under umask 022, 077 and 0.
        auto path = ensure_private_regular_file(dir / "sub/file", true);
        EXPECT_EQ(path, dir / "sub/file");
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(mode_of(dir / "sub"), 0700u);
        EXPECT_EQ(fs::file_size(path), 0u);
    }
}

TEST(PrivateFile, missing_without_create_is_not_found_after_securing_the_parent) {
    TempDir dir;
    try {
        ensure_private_regular_file(dir / "new/missing", false);
        FAIL() << "no error";
    } catch (const IOError& error) {
        // A missing file without create gives not_found(), yet the parent is already made with
        // 0700.
        EXPECT_TRUE(error.not_found());
    }
    EXPECT_EQ(mode_of(dir / "new"), 0700u);
    EXPECT_FALSE(fs::exists(dir / "new/missing"));
}

TEST(PrivateFile, refuses_links_fifos_and_directories_without_touching_them) {
    TempDir dir;
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    write_file(dir / "target", "keep");
    ::chmod((dir / "target").c_str(), 0644);
    fs::create_symlink(dir / "target", dir / "link");
    ::mkfifo((dir / "fifo").c_str(), 0644);
    fs::create_directory(dir / "directory");
    // Every kind is refused with or without create; afterwards the dangling link's target does not
    // exist, and the linked file kept its mode and content.
    for (const char* name : {"dangling", "link", "fifo", "directory"}) {
        for (bool create : {true, false}) {
            SCOPED_TRACE(std::string(name) + (create ? " create" : ""));
            EXPECT_EQ(io_error_of([&] { ensure_private_regular_file(dir / name, create); }),
                      "Fichier privé Parlomo invalide : " + (dir / name).string());
        }
    }
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(mode_of(dir / "target"), 0644u);
    EXPECT_EQ(read_file(dir / "target"), "keep");
}

TEST(PrivateFile, database_family_checks_existing_side_files_in_order) {
    TempDir dir;
    fs::path db = dir / "history.sqlite3";
    write_file(db.string() + "-wal", "");
    ::chmod((db.string() + "-wal").c_str(), 0644);
    // The existing -wal is tightened; the missing -journal and -shm are not created.
    _secure_database_family(db, true);
    EXPECT_EQ(mode_of(db), 0600u);
    EXPECT_EQ(mode_of(db.string() + "-wal"), 0600u);
    EXPECT_FALSE(fs::exists(db.string() + "-journal"));
    EXPECT_FALSE(fs::exists(db.string() + "-shm"));

    // A linked journal stops the check before the later side files are looked at.
    fs::create_symlink(dir / "elsewhere", db.string() + "-journal");
    write_file(db.string() + "-shm", "");
    ::chmod((db.string() + "-shm").c_str(), 0644);
    // -journal is checked before -shm, so the error leaves -shm at 0644.
    EXPECT_NE(io_error_of([&] { _secure_database_family(db, false); }), "");
    EXPECT_EQ(mode_of(db.string() + "-shm"), 0644u);
}

TEST(PrivateText, reads_with_unified_line_ends_and_fixes_the_mode) {
    TempDir dir;
    write_file(dir / "v.txt", "a\r\nb\rc\n\xc3\xa9");
    ::chmod((dir / "v.txt").c_str(), 0644);
    // CRLF and lone CR both become LF, and reading also tightens the mode to 0600.
    EXPECT_EQ(read_private_text(dir / "v.txt"), "a\nb\nc\n\xc3\xa9");
    EXPECT_EQ(mode_of(dir / "v.txt"), 0600u);

    write_file(dir / "bad.txt", "ok\xff");
    EXPECT_THROW(read_private_text(dir / "bad.txt"), DecodeError);
    EXPECT_THROW(read_private_text(dir / "absent.txt"), IOError);
}

TEST(PrivateText, atomic_write_creates_replaces_and_leaves_no_temporary) {
    TempDir dir;
    fs::path target = dir / "premium-vocabulary.txt";
    // The written bytes keep their CRLF; only reading unifies line ends.
    write_private_text_atomic(target, "Parlomo\r\nvocabulaire é\n");
    EXPECT_EQ(read_file(target), "Parlomo\r\nvocabulaire é\n");
    EXPECT_EQ(mode_of(target), 0600u);
    ::chmod(target.c_str(), 0644);
    write_private_text_atomic(target, "");
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(has_temporary_files(dir.path()));

    // Invalid UTF-8 is refused before the target changes, and no .tmp file remains.
    EXPECT_THROW(write_private_text_atomic(target, "bad \xc3"), DecodeError);
    EXPECT_EQ(read_file(target), "");
    EXPECT_FALSE(has_temporary_files(dir.path()));
}

TEST(PrivateText, atomic_write_refuses_a_link_after_securing_the_directory) {
    TempDir dir;
    fs::create_directory(dir / "d");
    ::chmod((dir / "d").c_str(), 0755);
    write_file(dir / "real", "keep");
    fs::create_symlink(dir / "real", dir / "d/target");
    // By the time the link is refused, d is already 0700.
    EXPECT_EQ(io_error_of([&] { write_private_text_atomic(dir / "d/target", "new"); }),
              "Fichier privé Parlomo invalide : " + (dir / "d/target").string());
    EXPECT_EQ(mode_of(dir / "d"), 0700u);
    EXPECT_EQ(read_file(dir / "real"), "keep");
    EXPECT_FALSE(has_temporary_files(dir / "d"));
}

TEST(PrivateText, failed_write_keeps_the_old_file_and_no_temporary) {
    TempDir dir;
    fs::path target = dir / "notes.txt";
    write_private_text_atomic(target, "old content");

    // A real write failure: the file-size limit stops the temporary file at 1 KiB.
    std::string error;
    {
        // active() confirms the 1 KiB limit took hold; the old content and the absence of .tmp
        // files then show that the failed write replaced nothing.
        FileSizeLimit limit(1024);
        ASSERT_TRUE(limit.active());
        try {
            write_private_text_atomic(target, std::string(64 * 1024, 'x'));
        } catch (const IOError& e) {
            error = e.what();
        }
    }

    EXPECT_NE(error, "");
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_FALSE(has_temporary_files(dir.path()));
}
