/*
 * RetainedAudioSpool streams audio into a private temporary .part file inside a 0700 directory,
 * starting with a 44-byte placeholder header. It keeps only whole two-byte samples, up to a
 * clamped byte limit. finalize writes the real header and moves the file to a timestamped,
 * randomly suffixed name, or returns "" when nothing was kept. cancel, or destroying an open
 * spool, removes the temporary. Symbolic-link directories and file-size failures raise IOError,
 * and finalization and cancellation are each final.
 */
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "service/audio_spool.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace parlomo::service {
namespace {

namespace fs = std::filesystem;
using testing::FileSizeLimit;
using testing::in_forked_child;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;

// Names are sorted so that directory listings can be compared as whole vectors.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The bytes vary with their position, so a dropped, duplicated or reordered range changes the file
// and fails the byte-exact comparison.
std::string pattern_audio(size_t bytes) {
    std::string out;
    for (size_t i = 0; i < bytes; ++i) out += static_cast<char>((i * 7 + 3) & 0xff);
    return out;
}

// The audio directory is left for the spool to create, and every log line the spool writes is
// collected in logged.
struct Spooled {
    TempDir dir;
    std::vector<std::string> logged;
    fs::path audio() const { return dir / "history-audio"; }
    RetainedAudioSpool make(int64_t max_bytes = RetainedAudioSpool::default_max_bytes) {
        return RetainedAudioSpool(audio(), max_bytes, [this](const std::string& line) { logged.push_back(line); });
    }
};

// The audio is written in two pieces, 1000 bytes and then 2200, and must come out joined and
// intact after the 44-byte header: 3244 bytes in all, with the temporary file gone.
TEST(AudioSpool, finalizes_a_byte_exact_private_wav_under_a_timestamped_random_name) {
    Spooled s;
    const std::string audio = pattern_audio(3200);
    std::string path;
    {
        RetainedAudioSpool spool = s.make();
        // While open: the placeholder and the audio so far, in a private temporary file.
        ASSERT_TRUE(spool.temporary_path());
        const fs::path temporary = *spool.temporary_path();
        EXPECT_TRUE(std::regex_match(temporary.filename().string(), std::regex(R"(\.parlomo-.+\.wav\.part)")));
        EXPECT_EQ(mode_of(temporary), 0600u);
        EXPECT_EQ(mode_of(s.audio()), 0700u);
        spool.write(audio.substr(0, 1000));
        spool.write(audio.substr(1000));
        EXPECT_EQ(fs::file_size(temporary), 44u + 3200u);
        EXPECT_EQ(spool.bytes_written(), 3200);
        path = spool.finalize();
        EXPECT_FALSE(fs::exists(temporary));
    }
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(fs::path(path).parent_path(), s.audio());
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(), std::regex(R"(\d{8}-\d{6}-[0-9a-f]{16}\.wav)")))
        << path;
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(entries(s.audio()), std::vector<std::string>{fs::path(path).filename().string()});

    const std::string expected_header(
        "RIFF\xa4\x0c\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00"
        "data\x80\x0c\x00\x00",
        44);
    const std::string file = read_file(path);
    ASSERT_EQ(file.size(), 3244u);
    EXPECT_EQ(file.substr(0, 44), expected_header);
    EXPECT_EQ(file.substr(44), audio);
    // wav_header gives the same bytes on its own, so other tests can build their expected files
    // from it.
    EXPECT_EQ(wav_header(3200), expected_header);
    EXPECT_TRUE(s.logged.empty());
}

// Five spools finalized in quick succession all get distinct names, so the random part of the
// name, not the timestamp, keeps them apart.
TEST(AudioSpool, successive_spools_in_one_second_get_distinct_names) {
    Spooled s;
    std::set<std::string> names;
    for (int i = 0; i < 5; ++i) {
        RetainedAudioSpool spool = s.make();
        spool.write("\x01\x02");
        names.insert(spool.finalize());
    }
    EXPECT_EQ(names.size(), 5u);
    EXPECT_EQ(entries(s.audio()).size(), 5u);
}

// With a 4-byte limit, "\x01\x02\x03" keeps 2 bytes and drops the odd one for good, and "\x09"
// alone keeps nothing. "\x04\x05" brings the total to 4, and the next pair would make 6, so it is
// refused whole. The file stays 44 + 4 = 48 bytes, and the limit error is also an IOError.
TEST(AudioSpool, keeps_whole_samples_and_honours_the_limit_exactly) {
    Spooled s;
    RetainedAudioSpool spool = s.make(4);
    spool.write("\x01\x02\x03");  // the odd byte is dropped
    EXPECT_EQ(spool.bytes_written(), 2);
    spool.write("");
    spool.write("\x09");  // nothing usable: not even the limit is tested
    spool.write("\x04\x05");
    EXPECT_EQ(spool.bytes_written(), 4);
    try {
        spool.write("\x06\x07");
        ADD_FAILURE() << "no limit error";
    } catch (const AudioRetentionLimitError& error) {
        EXPECT_EQ(std::string(error.what()), "La limite de conservation audio a été atteinte.");
        EXPECT_NE(dynamic_cast<const IOError*>(&error), nullptr);
    }
    EXPECT_EQ(spool.bytes_written(), 4);
    EXPECT_EQ(fs::file_size(*spool.temporary_path()), 48u);
    const std::string path = spool.finalize();
    const std::string file = read_file(path);
    EXPECT_EQ(file, wav_header(4) + std::string("\x01\x02\x04\x05", 4));
    EXPECT_EQ(file.substr(40, 4), std::string("\x04\x00\x00\x00", 4));
}

// Limits below 2 are raised to 2, 3 is kept as given, and anything above 4294967259 is lowered to
// that value.
TEST(AudioSpool, clamps_the_limit_to_what_the_header_can_hold) {
    Spooled s;
    const std::pair<int64_t, int64_t> rows[] = {
        {0, 2}, {-5, 2}, {1, 2}, {2, 2}, {3, 3}, {int64_t(1) << 40, 4294967259}, {4294967259, 4294967259}};
    for (auto [given, kept] : rows) EXPECT_EQ(s.make(given).max_bytes(), kept) << given;
    // Each spool built here is dropped unfinished, so its temporary file is removed and the
    // directory ends empty.
    EXPECT_TRUE(entries(s.audio()).empty());
}

// A lone odd byte is not a sample, so finalize returns "" and leaves no file. After that the spool
// refuses writes with ValueError.
TEST(AudioSpool, leaves_no_file_when_there_is_nothing_to_keep) {
    Spooled s;
    {
        RetainedAudioSpool spool = s.make();
        spool.write("");
        spool.write("\x01");
        EXPECT_EQ(spool.finalize(), "");
        EXPECT_TRUE(entries(s.audio()).empty());
        EXPECT_THROW(spool.write("\x01\x02"), ValueError);
    }
    {
        RetainedAudioSpool spool = s.make();
        spool.write("\x01\x02");
        // cancel removes the temporary file and can be repeated, and a finalize after it also
        // returns "".
        spool.cancel();
        EXPECT_TRUE(entries(s.audio()).empty());
        spool.cancel();
        EXPECT_EQ(spool.finalize(), "");
    }
    {
        // Dropped while open, as when a dictation thread unwinds.
        RetainedAudioSpool spool = s.make();
        spool.write("\x01\x02");
    }
    EXPECT_TRUE(entries(s.audio()).empty());
    EXPECT_TRUE(s.logged.empty());
}

// After finalize, writes throw and a second finalize returns "". cancel no longer touches the kept
// file, which stays 44 + 2 = 46 bytes.
TEST(AudioSpool, a_finalized_spool_refuses_more_audio_and_keeps_its_file) {
    Spooled s;
    RetainedAudioSpool spool = s.make();
    spool.write("\x01\x02");
    const std::string path = spool.finalize();
    try {
        spool.write("\x03\x04");
        ADD_FAILURE() << "no error";
    } catch (const ValueError& error) {
        EXPECT_EQ(std::string(error.what()), "Le spool audio est déjà finalisé.");
    }
    EXPECT_EQ(spool.finalize(), "");
    spool.cancel();
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 46u);
}

// An existing audio directory is tightened to 0700. A symbolic link is refused before anything is
// written into its target.
TEST(AudioSpool, makes_its_directory_private_and_refuses_a_symbolic_link) {
    Spooled s;
    fs::create_directory(s.audio());
    ::chmod(s.audio().c_str(), 0755);
    s.make();
    EXPECT_EQ(mode_of(s.audio()), 0700u);

    const fs::path elsewhere = s.dir / "elsewhere";
    fs::create_directory(elsewhere);
    const fs::path link = s.dir / "linked-audio";
    fs::create_directory_symlink(elsewhere, link);
    try {
        RetainedAudioSpool spool(link);
        ADD_FAILURE() << "a symbolic link was accepted";
    } catch (const IOError& error) {
        EXPECT_EQ(std::string(error.what()), "Répertoire privé Parlomo invalide : " + link.string());
    }
    EXPECT_TRUE(entries(elsewhere).empty());
}

TEST(AudioSpool, a_write_past_the_file_size_limit_fails_and_leaves_nothing_behind) {
    Spooled s;
    const fs::path audio = s.audio();
    // The placeholder itself cannot be written: the construction fails without a file.
    EXPECT_EQ(in_forked_child([&] {
                  // A 20-byte limit cannot hold the 44-byte placeholder, so construction fails
                  // with EFBIG and leaves no file.
                  FileSizeLimit limit(20);
                  if (!limit.active()) return 2;
                  try {
                      RetainedAudioSpool spool(audio, RetainedAudioSpool::default_max_bytes, [](const std::string&) {});
                      return 3;
                  } catch (const IOError& error) {
                      return error.code() == EFBIG ? 0 : 4;
                  }
              }),
              0);
    EXPECT_TRUE(entries(audio).empty());

    // A block that does not fit: a system error; the spool stays open, the dictation cancels it.
    EXPECT_EQ(in_forked_child([&] {
                  RetainedAudioSpool spool(audio, RetainedAudioSpool::default_max_bytes, [](const std::string&) {});
                  spool.write(std::string(3200, '\x01'));
                  // This limit admits the first 3200-byte block but not the second. The failed
                  // block is not counted, the spool stays open, and cancel still removes the file.
                  FileSizeLimit limit(44 + 3200 + 100);
                  if (!limit.active()) return 2;
                  try {
                      spool.write(std::string(3200, '\x02'));
                      return 3;
                  } catch (const IOError& error) {
                      if (error.code() != EFBIG) return 4;
                  }
                  if (spool.bytes_written() != 3200) return 5;
                  spool.cancel();
                  return 0;
              }),
              0);
    EXPECT_TRUE(entries(audio).empty());
}

}  // namespace
}  // namespace parlomo::service
