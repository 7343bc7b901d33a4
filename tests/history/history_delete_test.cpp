/*
 * These tests check which paths the history store treats as its own audio files and what its
 * deletion methods remove. A fixture builds a temporary profile whose audio folder is crowded with
 * look-alike names, links, a pipe and neighbouring folders. It points HOME at that profile and
 * moves into its data folder, so tilde and relative paths resolve there. The tests call
 * _managed_audio_file, delete_all, delete_, discard_audio, discard_unnamed_recordings and
 * _remove_file, and check what disappears and what survives. A removal callback given to the store
 * lets tests record or refuse each removal instead of touching the disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "history/linux_history.h"
#include "history_test_support.h"

namespace parlomo::history {
namespace {

using namespace testing;

// A profile with an audio folder full of things the store must not delete, and a few
// files it owns.
class HostileAudioFolder : public ::testing::Test {
protected:
    // Every listed name becomes a real file, with sub/deep.wav inside a subfolder. The files
    // outside the folder share its name prefix or the .wav ending, so a plain string check on the
    // path would wrongly accept them.
    void SetUp() override {
        audio = tmp / "data/history-audio";
        for (const char* name : {"a.wav", "B.WAV", "mixed.WaV", "sub/deep.wav", "spaced.wav", "tilde.wav",
                                 "relative.wav", "via-alias.wav", "take.wav.part", ".wav", "notes.txt"}) {
            write_file(audio / name, "RIFF");
        }
        write_file(tmp / "outside/secret.wav", "secret");
        write_file(tmp / "data/history-audio2/sibling.wav", "sibling");
        write_file(tmp / "data/history.sqlite3.wav", "next to the database");
        // folder.wav is a directory with a .wav name. link-inside points at a managed file but is
        // itself a link. link-outside and linked-dir lead out of the folder, and tmp/alias reaches
        // the folder from outside.
        fs::create_directories(audio / "folder.wav");
        fs::create_symlink(audio / "a.wav", audio / "link-inside.wav");
        fs::create_symlink(tmp / "outside/secret.wav", audio / "link-outside.wav");
        fs::create_symlink(tmp / "outside", audio / "linked-dir");
        fs::create_symlink(audio, tmp / "alias");
        // A named pipe with a .wav name, which the cases expect to be refused because it is not a
        // regular file.
        ASSERT_EQ(::mkfifo((audio / "pipe.wav").c_str(), 0600), 0);
        ::setenv("HOME", tmp.path.c_str(), 1);
        // The HOME set on the line above and this working directory are what
        // "~/data/history-audio/tilde.wav" and "history-audio/relative.wav" in cases() resolve
        // against.
        ASSERT_EQ(::chdir((tmp / "data").c_str()), 0);
    }

    // Passing a null remove keeps the store's own file removal, which really deletes files, as the
    // tests using store() show. A callback replaces that removal for the tests that record or
    // refuse removals.
    HistoryStore store(HistoryStore::RemoveFile remove = nullptr) const {
        return HistoryStore((tmp / "data/history.sqlite3").string(), "", std::move(remove));
    }

    // Pairs a raw audio path, as a row would store it, with the absolute path the store is
    // expected to resolve it to.
    struct Case {
        std::string raw_path;
        std::optional<fs::path> managed;  // the resolved file, or none
    };

    // Entries with a path must be recognised: upper and mixed case endings, a subfolder,
    // surrounding whitespace, a tilde, a path relative to the data folder and a linked parent.
    // Every other entry must be refused, including the folder itself, non-wav names, a directory,
    // a pipe, a missing file, links, dot-dot escapes, the sibling folder and system files.
    std::vector<Case> cases() const {
        return {
            {(audio / "a.wav").string(), audio / "a.wav"},
            {(audio / "B.WAV").string(), audio / "B.WAV"},
            {(audio / "mixed.WaV").string(), audio / "mixed.WaV"},
            {(audio / "sub/deep.wav").string(), audio / "sub/deep.wav"},
            {"  \t" + (audio / "spaced.wav").string() + " \n", audio / "spaced.wav"},
            {"~/data/history-audio/tilde.wav", audio / "tilde.wav"},
            {"history-audio/relative.wav", audio / "relative.wav"},
            {(tmp / "alias/via-alias.wav").string(), audio / "via-alias.wav"},  // linked parent: resolved
            {"", std::nullopt},
            {"   ", std::nullopt},
            {audio.string(), std::nullopt},
            {audio.string() + "/", std::nullopt},
            {(audio / "take.wav.part").string(), std::nullopt},
            {(audio / ".wav").string(), std::nullopt},
            {(audio / "notes.txt").string(), std::nullopt},
            {(audio / "folder.wav").string(), std::nullopt},
            {(audio / "pipe.wav").string(), std::nullopt},
            {(audio / "missing.wav").string(), std::nullopt},
            {(audio / "link-inside.wav").string(), std::nullopt},
            {(audio / "link-outside.wav").string(), std::nullopt},
            {(audio / "linked-dir/secret.wav").string(), std::nullopt},
            {(audio / "../../outside/secret.wav").string(), std::nullopt},
            {(tmp / "outside/secret.wav").string(), std::nullopt},
            {(tmp / "data/history-audio2/sibling.wav").string(), std::nullopt},
            {(tmp / "data/history.sqlite3.wav").string(), std::nullopt},
            {"/etc/passwd", std::nullopt},
            {"/dev/null", std::nullopt},
        };
    }

    // Everything that must survive any deletion.
    std::vector<fs::path> untouchable() const {
        // The list holds the links themselves; callers check them with symlink_status, so it is
        // the link, not its target, that must still exist.
        return {audio / "take.wav.part", audio / ".wav",        audio / "notes.txt",
                audio / "folder.wav",    audio / "pipe.wav",    audio / "link-inside.wav",
                audio / "link-outside.wav", audio / "linked-dir", tmp / "outside/secret.wav",
                tmp / "data/history-audio2/sibling.wav",         tmp / "data/history.sqlite3.wav",
                tmp / "alias"};
    }

    // Each test gets its own temporary profile; SetUp fills in audio.
    TempDir tmp;
    fs::path audio;
};

TEST_F(HostileAudioFolder, recognises_only_wav_files_strictly_inside_the_audio_folder) {
    auto history = store();
    for (const auto& c : cases()) {
        // The brackets make leading and trailing whitespace visible in failure messages.
        SCOPED_TRACE("[" + c.raw_path + "]");
        auto managed = history._managed_audio_file(c.raw_path);
        if (c.managed) {
            // A recognised path comes back as the resolved absolute string. For example,
            // "~/data/history-audio/tilde.wav" with HOME set to tmp becomes
            // tmp/data/history-audio/tilde.wav.
            EXPECT_EQ(managed, std::optional<std::string>(c.managed->string()));
        } else {
            EXPECT_EQ(managed, std::nullopt);
        }
    }
    // A row with no audio path yields nothing, and discard_audio reports false instead of failing.
    EXPECT_EQ(history._managed_audio_file(std::nullopt), std::nullopt);
    EXPECT_FALSE(history.discard_audio(std::nullopt));
}

TEST_F(HostileAudioFolder, deleting_every_row_removes_only_managed_files) {
    auto history = store();
    EXPECT_EQ(history.delete_all(), 0) << "an empty history";
    for (const auto& c : cases()) history.add("dictée", "fr-FR", 1, c.raw_path);
    // rows is 27 here, one per case, including rows whose path names nothing.
    const auto rows = static_cast<std::int64_t>(cases().size());

    // delete_all counts deleted rows, not removed files: it returns 27 although only 8 of the
    // paths are recognised files.
    EXPECT_EQ(history.delete_all(), rows);
    EXPECT_EQ(history.count(), 0);
    for (const auto& c : cases()) {
        if (c.managed) {
            EXPECT_FALSE(fs::exists(*c.managed)) << *c.managed;
        }
    }
    for (const auto& path : untouchable()) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    }
    // The inside link must still be a link, and the outside file must keep its content, so no
    // removal went through a link.
    EXPECT_TRUE(fs::is_symlink(audio / "link-inside.wav"));
    EXPECT_EQ(read_file(tmp / "outside/secret.wav"), "secret");
    // Removing sub/deep.wav leaves its folder in place.
    EXPECT_TRUE(fs::is_directory(audio / "sub"));
    // Ids keep growing after everything was deleted.
    EXPECT_GT(history.add("after", "fr-FR", 1), rows);
}

// A kill between a recording's last write and its row leaves a finished recording that no
// row names; the user's "Delete all" takes it too, and only recordings are taken so.
TEST_F(HostileAudioFolder, deleting_every_row_also_removes_recordings_that_no_row_names) {
    // Both names have the recording form of eight digits, six digits and sixteen lowercase hex
    // digits. No row names ORPHAN, while a row reaches NAMED through the alias link below.
    const char* const ORPHAN = "20261214-213000-0123456789abcdef.wav";
    const char* const NAMED = "20261214-213001-fedcba9876543210.wav";
    write_file(audio / ORPHAN, "RIFF");
    write_file(audio / NAMED, "RIFF");
    // Named like recordings, but not recordings: they stay.
    const std::vector<std::string> lookalikes = {"20261214-213002-0123456789ABCDEF.wav", "20261214-21300-0123456789abcdef.wav",
                                                 "2026121a-213003-0123456789abcdef.wav", "20261214-213004-0123456789abcdef.wav.part",
                                                 "x20261214-213005-0123456789abcdef.wav"};
    for (const auto& name : lookalikes) write_file(audio / name, "RIFF");
    // A matching name inside a subfolder, a directory and a link with matching names must also
    // survive.
    write_file(audio / "sub/20261214-213006-0123456789abcdef.wav", "RIFF");
    fs::create_directories(audio / "20261214-213007-0123456789abcdef.wav");
    fs::create_symlink(tmp / "outside/secret.wav", audio / "20261214-213008-0123456789abcdef.wav");

    auto history = store();
    history.add("kept audio", "fr-FR", 1, (tmp / "alias" / NAMED).string());
    history.add("no audio", "fr-FR", 1);
    // _recordings lists only the two matching regular files that sit directly in the folder, as
    // resolved paths in the order ORPHAN, NAMED, whether or not a row names them.
    EXPECT_EQ(history._recordings(), (std::vector<std::string>{(audio / ORPHAN).string(), (audio / NAMED).string()}));

    // Two rows are deleted, yet both recordings go: NAMED through its row and ORPHAN as a
    // recording that no row names.
    EXPECT_EQ(history.delete_all(), 2);
    EXPECT_FALSE(fs::exists(audio / ORPHAN));
    EXPECT_FALSE(fs::exists(audio / NAMED));
    for (const auto& name : lookalikes) EXPECT_TRUE(fs::exists(audio / name)) << name;
    EXPECT_TRUE(fs::exists(audio / "sub/20261214-213006-0123456789abcdef.wav"));
    EXPECT_TRUE(fs::is_directory(audio / "20261214-213007-0123456789abcdef.wav"));
    EXPECT_TRUE(fs::is_symlink(audio / "20261214-213008-0123456789abcdef.wav"));
    EXPECT_EQ(read_file(tmp / "outside/secret.wav"), "secret");
    for (const auto& path : untouchable()) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
}

// What the service does at its start: the recordings that rows name stay, the others go,
// and without a recording the database is not even opened.
TEST_F(HostileAudioFolder, unnamed_recordings_are_discarded_and_named_ones_kept) {
    auto history = store();
    // With no recording on disk the result is 0, and the database file is still absent afterwards.
    EXPECT_EQ(history.discard_unnamed_recordings(), 0);
    EXPECT_FALSE(fs::exists(tmp / "data/history.sqlite3"));

    const char* const ORPHAN = "20261214-213000-0123456789abcdef.wav";
    const char* const NAMED = "20261214-213001-fedcba9876543210.wav";
    const char* const RELATIVE = "20261214-213002-00000000000000ff.wav";
    // A profile restored under another user or path: its rows name the old directory.
    const char* const MOVED = "20261214-213003-0000000000000abc.wav";
    const char* const OTHER_USER = "20261214-213004-0000000000000def.wav";
    for (const char* name : {ORPHAN, NAMED, RELATIVE, MOVED, OTHER_USER}) write_file(audio / name, "RIFF");
    // NAMED must still count as named even with surrounding whitespace and a path through the
    // alias link.
    history.add("kept audio", "fr-FR", 1, "  " + (tmp / "alias" / NAMED).string() + " ");
    history.add("relative", "fr-FR", 1, std::string("history-audio/") + RELATIVE);
    // A row naming a missing recording protects nothing and raises no error.
    history.add("gone audio", "fr-FR", 1, (audio / "20261214-000000-0000000000000000.wav").string());
    // The test expects MOVED and OTHER_USER to be kept, so a row protects a recording with the
    // same file name even when the row's folder is elsewhere.
    history.add("moved", "fr-FR", 1, std::string("/home/old/.local/share/parlomo/history-audio/") + MOVED);
    history.add("other user", "fr-FR", 1, std::string("/nonexistent/sorell/history-audio/") + OTHER_USER + "\n");

    // Only ORPHAN goes, giving 1. All five rows remain, because this method removes files, not
    // rows.
    EXPECT_EQ(history.discard_unnamed_recordings(), 1);
    EXPECT_FALSE(fs::exists(audio / ORPHAN));
    for (const char* name : {NAMED, RELATIVE, MOVED, OTHER_USER}) EXPECT_TRUE(fs::exists(audio / name)) << name;
    EXPECT_EQ(history.count(), 5);
    // The rows still show the paths as they were stored.
    EXPECT_EQ(history.query("moved")[0].audio_path,
              std::string("/home/old/.local/share/parlomo/history-audio/") + MOVED);
}

TEST_F(HostileAudioFolder, delete_removes_the_managed_file_first_then_the_row) {
    std::vector<std::string> removed;
    // The callback only records paths, so the test sees exactly which removals were asked for.
    auto recording = store([&](const std::string& path) { removed.push_back(path); });
    auto managed = recording.add("one", "fr-FR", 1, (tmp / "alias/a.wav").string());
    auto outside = recording.add("two", "fr-FR", 1, (tmp / "outside/secret.wav").string());
    auto silent = recording.add("three", "fr-FR", 1, "");

    // An unknown id returns false and asks for no removal.
    EXPECT_FALSE(recording.delete_(9999));
    EXPECT_TRUE(recording.delete_(outside));
    EXPECT_TRUE(recording.delete_(silent));
    // Rows whose path is outside the folder or empty were deleted without any removal call.
    EXPECT_TRUE(removed.empty());
    EXPECT_TRUE(recording.delete_(managed));
    // The path added through the alias is handed to the removal in its resolved form inside the
    // audio folder.
    EXPECT_EQ(removed, std::vector<std::string>{(audio / "a.wav").string()});
    // A second delete of the same id finds no row.
    EXPECT_FALSE(recording.delete_(managed));
    EXPECT_EQ(recording.count(), 0);

    // With the default removal the file really disappears; discard_audio returns true only while
    // there is still a file to discard.
    auto real = store();
    auto id = real.add("four", "fr-FR", 1, (audio / "B.WAV").string());
    EXPECT_TRUE(real.delete_(id));
    EXPECT_FALSE(fs::exists(audio / "B.WAV"));
    EXPECT_TRUE(real.discard_audio((audio / "mixed.WaV").string()));
    EXPECT_FALSE(fs::exists(audio / "mixed.WaV"));
    EXPECT_FALSE(real.discard_audio((audio / "mixed.WaV").string()));
}

TEST_F(HostileAudioFolder, a_failed_removal_keeps_the_row_and_stops_the_walk) {
    const std::string refused = (audio / "B.WAV").string();
    // The callback refuses B.WAV with an EACCES error and really removes every other path.
    auto failing = store([&](const std::string& path) {
        if (path == refused) throw IOError(path + ": Permission denied", EACCES);
        fs::remove(path);
    });
    failing.add("no audio", "fr-FR", 1);
    failing.add("first audio", "fr-FR", 1, (audio / "a.wav").string());
    auto refused_id = failing.add("refused audio", "fr-FR", 1, refused);
    auto later_id = failing.add("later", "fr-FR", 1, (audio / "sub/deep.wav").string());

    // Rows are walked oldest first. "no audio" and "first audio" go, the refused row stops the
    // walk and keeps its row, and "later" is never reached, so deep.wav survives.
    EXPECT_THROW(failing.delete_all(), IOError);
    auto left = failing.query();
    // query lists the newest row first, so "later" comes before the refused row.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].id, later_id);
    EXPECT_EQ(left[1].id, refused_id);
    EXPECT_FALSE(fs::exists(audio / "a.wav"));
    EXPECT_TRUE(fs::exists(audio / "B.WAV"));
    EXPECT_TRUE(fs::exists(audio / "sub/deep.wav"));

    // Deleting the refused row on its own fails the same way and keeps both rows.
    EXPECT_THROW(failing.delete_(refused_id), IOError);
    EXPECT_EQ(failing.count(), 2);
    // A row whose removal succeeds still deletes normally, removing its file as well.
    EXPECT_TRUE(failing.delete_(later_id));
    EXPECT_FALSE(fs::exists(audio / "sub/deep.wav"));
    EXPECT_EQ(failing.count(), 1);
}

TEST_F(HostileAudioFolder, the_default_removal_fails_on_a_file_gone_since_it_was_recognised) {
    auto history = store();
    // The file exists when it is recognised and is then removed behind the store's back.
    auto managed = history._managed_audio_file((audio / "a.wav").string());
    ASSERT_TRUE(managed);
    fs::remove(*managed);
    try {
        // The default removal reports the missing file as an IOError whose not_found() holds,
        // instead of succeeding quietly.
        history._remove_file(*managed);
        ADD_FAILURE() << "removing a missing file succeeded";
    } catch (const IOError& error) {
        EXPECT_TRUE(error.not_found());
    }
}

}  // namespace
}  // namespace parlomo::history
