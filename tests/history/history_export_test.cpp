/*
 * These tests check the history export: CSV field quoting, byte-exact text and CSV output built
 * from rows, and write_export_atomic. The fixture fixes TZ so that the local times in the expected
 * output do not depend on the machine. The write tests check file and folder modes, tilde
 * expansion and writing through links. They also check that failed writes keep the old file and
 * leave no .tmp file behind; a forked child with a file-size limit makes one write fail part-way.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "history/linux_history.h"
#include "history_test_support.h"
#include "support/file_size_limit.h"
#include "support/unprivileged.h"

namespace parlomo::history {
namespace {

using namespace testing;
using parlomo::testing::FileSizeLimit;
using parlomo::testing::in_forked_child;

// A fixed zone two hours east of UTC that needs no time-zone database.
class ExportTimeZone : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "PLM-2", 1);
        ::tzset();
    }
};

// 2024-03-05 12:07:09.999 UTC, i.e. 14:07:09 local.
constexpr std::int64_t MARCH_5 = 1709640429999;

// Collects names ending in .tmp. The size check needs more than four characters, so an entry named
// exactly .tmp is not counted.
std::vector<std::string> leftovers(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        auto name = entry.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) names.push_back(name);
    }
    return names;
}

TEST(HistoryExport, csv_field_doubles_quotes_and_neutralises_formula_starts) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", R"("")"},
        {"plain", R"("plain")"},
        {R"(say "hi")", R"("say ""hi""")"},
        {"a;b\nc", "\"a;b\nc\""},
        {"=SUM(A1:A2)", "\"'=SUM(A1:A2)\""},
        {"+33 6", R"("'+33 6")"},
        {"-1", R"("'-1")"},
        {"@cmd", R"("'@cmd")"},
        {"\tx", "\"'\tx\""},
        {"\rx", "\"'\rx\""},
        {R"("=x)", R"("""=x")"},  // begins with a quote after doubling: no single quote
        {" =x", R"(" =x")"},
        {"x=", R"("x=")"},
    };
    // A leading =, +, -, @, tab or CR gets a single quote inside the quotes, so =SUM(A1:A2)
    // becomes "'=SUM(A1:A2)". A leading space or a later = is left alone.
    for (const auto& [value, field] : cases) EXPECT_EQ(_csv(value), field) << "[" << value << "]";
}

TEST_F(ExportTimeZone, text_export_is_byte_exact) {
    // The row fields are id, milliseconds since the epoch, language, duration, text and audio
    // path, as the expected output shows.
    std::vector<HistoryRow> rows{
        {2, MARCH_5, "fr-FR", 1500, "Deux lignes\nici \"citées\" =1", "  /audio/b.wav "},
        {1, 1000 * 86400 + 1999, "en-US", 10, "second", "   "},
    };
    const std::string dashes(72, '-');
    // Fractions of a second are dropped: 86401999 ms is 1970-01-02 00:00:01 UTC, shown as 02:00:01
    // in the fixed zone. A whitespace-only audio path prints no Audio line, and the other path is
    // trimmed.
    EXPECT_EQ(build_text_export(rows),
              "2024-03-05 14:07:09\r\n"
              "Language: fr-FR\r\n"
              "Audio: /audio/b.wav\r\n"
              "Deux lignes\nici \"citées\" =1\r\n"
              "\r\n" +
                  dashes +
                  "\r\n"
                  "\r\n"
                  "1970-01-02 02:00:01\r\n"
                  "Language: en-US\r\n"
                  "second\r\n"
                  "\r\n" +
                  dashes + "\r\n\r\n");
    EXPECT_EQ(build_text_export({}), "");
    // The language template replaces every {0} with the language and leaves {1} as it is.
    EXPECT_EQ(build_text_export({rows[1]}, "Langue : {0} / {0} {1}", "Fixed"),
              "1970-01-02 02:00:01\r\nLangue : en-US / en-US {1}\r\nsecond\r\n\r\n" + dashes + "\r\n\r\n");
    // substr(21, 36) skips the 19-character date and its CRLF, then takes the two 16- and 20-byte
    // label lines.
    EXPECT_EQ(build_text_export({rows[0]}, "No placeholder", "Audio {0}").substr(21, 36),
              "No placeholder\r\nAudio /audio/b.wav\r\n");
}

TEST_F(ExportTimeZone, csv_export_is_byte_exact) {
    std::vector<HistoryRow> rows{
        {2, MARCH_5, "fr-FR", -20, "=HYPERLINK(\"x\")\nsuite;fin", "  /audio/b.wav "},
        {1, -1, "en-US", 1234, "", ""},
    };
    // A duration of -20 is written as 0, and time -1 ms becomes 01:59:59 local. Numbers are
    // unquoted, and the audio path keeps its spaces.
    EXPECT_EQ(build_csv_export(rows),
              "date;language;duration_ms;audio;text\r\n"
              "\"2024-03-05 14:07:09\";\"fr-FR\";0;\"  /audio/b.wav \";\"'=HYPERLINK(\"\"x\"\")\nsuite;fin\"\r\n"
              "\"1970-01-01 01:59:59\";\"en-US\";1234;\"\";\"\"\r\n");
    // A custom header is written as given, followed by CRLF, with no rows.
    EXPECT_EQ(build_csv_export({}, "en-tête;\"brut\""), "en-tête;\"brut\"\r\n");
}

TEST(HistoryExport, writes_a_private_file_and_creates_only_a_missing_directory_privately) {
    TempDir tmp;
    // A zero umask shows which modes the code picks itself: 0600 for the file and 0700 for the
    // innermost created folder, while the outer folder gets the default.
    mode_t old = ::umask(0);
    write_export_atomic((tmp / "new/deeper/export.txt").string(), "première\r\n");
    ::umask(old);
    EXPECT_EQ(read_file(tmp / "new/deeper/export.txt"), "première\r\n");
    EXPECT_EQ(mode_of(tmp / "new/deeper/export.txt"), 0600u);
    EXPECT_EQ(mode_of(tmp / "new/deeper"), 0700u);
    EXPECT_EQ(mode_of(tmp / "new"), 0777u) << "parents keep the default mode";

    fs::create_directories(tmp / "shared");
    fs::permissions(tmp / "shared", fs::perms(0755));
    write_file(tmp / "shared/export.csv", "old content that is longer");
    fs::permissions(tmp / "shared/export.csv", fs::perms(0644));
    // Replacing an existing 0644 file, even with empty content, leaves it at 0600 with no
    // temporary file left over.
    write_export_atomic((tmp / "shared/export.csv").string(), "");
    EXPECT_EQ(read_file(tmp / "shared/export.csv"), "");
    EXPECT_EQ(mode_of(tmp / "shared/export.csv"), 0600u);
    EXPECT_EQ(mode_of(tmp / "shared"), 0755u) << "an existing folder the user chose keeps its mode";
    EXPECT_TRUE(leftovers(tmp / "shared").empty());
    EXPECT_TRUE(leftovers(tmp / "new/deeper").empty());

    ::setenv("HOME", tmp.path.c_str(), 1);
    write_export_atomic("~/home-export.txt", "x");
    EXPECT_EQ(read_file(tmp / "home-export.txt"), "x");
}

TEST(HistoryExport, a_linked_target_stays_a_link_and_its_file_is_replaced) {
    TempDir tmp;
    write_file(tmp / "real/export.txt", "old");
    fs::create_symlink(tmp / "real/export.txt", tmp / "link.txt");
    fs::create_symlink(tmp / "real", tmp / "linked-dir");
    // The link stays a link, and the file it points to gets the new content.
    write_export_atomic((tmp / "link.txt").string(), "through the link");
    EXPECT_TRUE(fs::is_symlink(tmp / "link.txt"));
    EXPECT_EQ(read_file(tmp / "real/export.txt"), "through the link");
    write_export_atomic((tmp / "linked-dir/other.txt").string(), "in the real folder");
    EXPECT_EQ(read_file(tmp / "real/other.txt"), "in the real folder");
    EXPECT_TRUE(leftovers(tmp / "real").empty());
    EXPECT_TRUE(leftovers(tmp.path).empty());
}

TEST(HistoryExport, a_failed_write_keeps_the_old_file_and_leaves_no_temporary) {
    TempDir tmp;
    auto target = tmp / "export.csv";
    write_file(target, "old export");

    // A file-size limit makes the write fail half-way, as a full disk would.
    EXPECT_EQ(in_forked_child([&] {
                  FileSizeLimit limit(4096);
                  try {
                      write_export_atomic(target.string(), std::string(100000, 'x'));
                  } catch (const IOError& error) {
                      return error.code() == EFBIG ? 0 : 2;
                  } catch (...) {
                      return 3;
                  }
                  return 1;
              }),
              0)
        << "1: no error, 2: wrong error, 3: not an IOError";
    EXPECT_EQ(read_file(target), "old export");
    EXPECT_TRUE(leftovers(tmp.path).empty());

    // A directory in the target's place cannot be replaced; nothing is left behind either.
    fs::create_directories(tmp / "folder.csv/inner");
    EXPECT_THROW(write_export_atomic((tmp / "folder.csv").string(), "x"), IOError);
    EXPECT_TRUE(fs::is_directory(tmp / "folder.csv/inner"));
    EXPECT_TRUE(leftovers(tmp.path).empty());

    // A path through a regular file fails before anything is written.
    EXPECT_THROW(write_export_atomic((target / "below.csv").string(), "x"), IOError);
    EXPECT_EQ(read_file(target), "old export");
}

}  // namespace
}  // namespace parlomo::history
