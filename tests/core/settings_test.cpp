/*
 * Checks the settings layer as a whole: normalize_settings turns any JSON into a full record in
 * which each key is clamped, trimmed, cut or reset to its default, and settings_to_json gives that
 * record back as JSON in a fixed key order. load_settings reads a file into such a record and
 * returns DEFAULT_SETTINGS whenever the file is missing, unreadable or invalid. save_settings
 * normalises its input, writes a private file through a temporary copy that it renames into place,
 * and returns the record it wrote. Each test makes its own TempDir, so no state passes between
 * tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/errors.h"
#include "core/linux_contract.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace fs = std::filesystem;
using namespace parlomo;
using namespace std::string_literals;
using parlomo::testing::as_unprivileged_user;
using parlomo::testing::FileSizeLimit;
using parlomo::testing::mode_of;
using parlomo::testing::read_file;
using parlomo::testing::TempDir;
using parlomo::testing::write_file;

namespace {

// The exact bytes save_settings writes for the default record: a two-space indent, one key per
// line in the record's order, and a line feed after the closing brace. The save test compares it
// byte for byte, so any change of format or of a default must be made here too.
const char* const DEFAULT_FILE =
    "{\n"
    "  \"ui_language\": \"auto\",\n"
    "  \"dictation_language\": \"fr-FR\",\n"
    "  \"application_role\": \"client\",\n"
    "  \"server_port\": 8765,\n"
    "  \"engine\": \"cloud\",\n"
    "  \"server_url\": \"\",\n"
    "  \"server_token\": \"\",\n"
    "  \"shortcut\": \"Ctrl+Alt+D\",\n"
    "  \"shortcut_mode\": \"toggle\",\n"
    "  \"silence_timeout_ms\": 3000,\n"
    "  \"premium_final_correction\": true,\n"
    "  \"history_enabled\": true,\n"
    "  \"keep_audio\": false,\n"
    "  \"microphone\": \"\"\n"
    "}\n";

// One key of the normalised record, as JSON, for a raw value of that key.
Json normalized(const std::string& key, const Json& raw) {
    // Wraps the value in a one-key object so that every other key takes its default, normalises
    // it, then reads only that key back; for example, normalized("server_port", " 8080\t") gives
    // 8080.
    return settings_to_json(normalize_settings(Json{{key, raw}}))[key];
}

// One row of the normalisation table: a key, the raw JSON value given for it, and the JSON that
// key must hold afterwards.
struct Case {
    const char* key;
    Json raw;
    Json expected;
};

}  // namespace

// From the rows: a port takes an integer, a numeric string with blanks or a plus sign, a fraction
// cut to its integer part, or true as 1, and anything outside 1..65535 falls back to 8765. The
// timeout keeps 0, raises 1..499 to 500, caps at 30000, clamps huge numeric strings to the nearer
// bound and resets other text to 3000. Texts are trimmed and cut, free texts given as numbers
// become their digits, and values outside an enumeration reset to its default.
TEST(Settings, every_rule_of_normalisation) {
    // A 100-character shortcut, used to show the cut at 80.
    const std::string hundred(100, 'k');
    const Case cases[] = {
        {"application_role", "server", "client"},
        {"engine", "local", "cloud"},
        {"ui_language", " FR_ca ", "fr"},
        {"ui_language", 12, "auto"},
        {"server_port", 8080, 8080},
        {"server_port", "8080", 8080},
        {"server_port", " 8080\t", 8080},
        {"server_port", 80.9, 80},
        {"server_port", 65535, 65535},
        {"server_port", 0, 8765},
        {"server_port", -1, 8765},
        {"server_port", 65536, 8765},
        {"server_port", nullptr, 8765},
        {"server_port", "80 80", 8765},
        {"server_port", true, 1},
        {"server_port", "+443", 443},
        {"server_port", Json::array({1}), 8765},
        {"silence_timeout_ms", 0, 0},
        {"silence_timeout_ms", -1, 0},
        {"silence_timeout_ms", -0.5, 0},
        {"silence_timeout_ms", 0.9, 0},
        {"silence_timeout_ms", false, 0},
        {"silence_timeout_ms", 1, 500},
        {"silence_timeout_ms", 499, 500},
        {"silence_timeout_ms", 2.5, 500},
        {"silence_timeout_ms", true, 500},
        {"silence_timeout_ms", 500, 500},
        {"silence_timeout_ms", 30000, 30000},
        {"silence_timeout_ms", 30001, 30000},
        {"silence_timeout_ms", 10000000000LL, 30000},
        {"silence_timeout_ms", 1e3, 1000},
        {"silence_timeout_ms", "99999999999999999999999", 30000},
        {"silence_timeout_ms", "-99999999999999999999999", 0},
        {"silence_timeout_ms", "abc", 3000},
        {"silence_timeout_ms", "2.5", 3000},
        {"silence_timeout_ms", nullptr, 3000},
        {"shortcut", "   ", "Ctrl+Alt+D"},
        {"shortcut", " Ctrl+Shift+F9 ", "Ctrl+Shift+F9"},
        {"shortcut", hundred, std::string(80, 'k')},
        {"shortcut_mode", " Double-Press ", "double-press"},
        {"shortcut_mode", "press", "toggle"},
        {"shortcut_mode", "HOLD", "hold"},
        {"shortcut_mode", 1, "toggle"},
        {"dictation_language", " en-US ", "en-US"},
        {"dictation_language", "en-us", "fr-FR"},
        {"dictation_language", "auto", "auto"},
        {"dictation_language", "AUTO", "fr-FR"},
        {"dictation_language", 5, "fr-FR"},
        {"history_enabled", "false", true},
        {"keep_audio", 1, false},
        {"keep_audio", true, true},
        {"premium_final_correction", false, false},
        {"microphone", "Micro d’écran intégré", "Micro d’écran intégré"},
        {"microphone", 42, "42"},
        {"server_token", -7, "-7"},
        {"server_url", std::string(4000, 'u'), std::string(2048, 'u')},
        {"server_token", std::string(5000, 't'), std::string(4096, 't')},
    };
    // Each failure message names the key and the raw value's dump, so a single bad row in the
    // table is easy to find.
    for (const auto& c : cases) {
        EXPECT_EQ(normalized(c.key, c.raw), c.expected) << c.key << " = " << c.raw.dump();
    }
}

TEST(Settings, cuts_count_code_points_and_keep_a_final_blank) {
    // Trimming comes before the cut: a blank that ends up last after the cut stays.
    std::string url = std::string(2047, 'a') + " " + std::string(952, 'b');
    // 3000 characters are cut to the first 2048, which are 2047 'a' and then the blank; the blank
    // was inside the raw text when trimming ran, so it stays.
    EXPECT_EQ(normalized("server_url", url), std::string(2047, 'a') + " ");
    std::string accented;
    // 300 two-byte characters, 600 bytes in all.
    for (int i = 0; i < 300; ++i) accented += "é";
    std::string expected;
    for (int i = 0; i < 256; ++i) expected += "é";
    // The microphone bound is 256 code points, so 256 of these characters (512 bytes) are kept;
    // cutting at 256 bytes would have kept only 128.
    EXPECT_EQ(normalized("microphone", accented), expected);
}

TEST(Settings, non_objects_give_defaults_and_unknown_keys_are_dropped) {
    // An array, a number, null and an empty object all give exactly the default record.
    for (const Json& raw : {Json::array(), Json(42), Json(), Json::object()}) {
        EXPECT_EQ(normalize_settings(raw), DEFAULT_SETTINGS) << raw.dump();
    }
    // The unknown key is dropped while the known key beside it still applies.
    Json record = settings_to_json(normalize_settings(Json{{"theme", "dark"}, {"keep_audio", true}}));
    EXPECT_FALSE(record.contains("theme"));
    ASSERT_EQ(record.size(), SETTINGS_KEYS.size());
    size_t i = 0;
    // The record holds exactly the keys of SETTINGS_KEYS, in the same order.
    for (auto it = record.begin(); it != record.end(); ++it) EXPECT_EQ(it.key(), SETTINGS_KEYS[i++]);
}

TEST(Settings, unreadable_or_invalid_files_give_the_defaults) {
    TempDir dir;
    // Several files begin with a valid port, so a loader that kept part of a broken file would
    // return 9000 instead of the defaults.
    const std::string good_port = "{\"server_port\": 9000, ";
    // The "s" suffix on the NUL case keeps the bytes after the NUL in the string; a plain literal
    // would end at it.
    const std::pair<const char*, std::string> files[] = {
        {"truncated", good_port + "\"keep_audio\": tr"},
        {"not utf-8", good_port + "\"microphone\": \"\xff\"}"},
        {"byte-order mark", "\xEF\xBB\xBF{\"server_port\": 9000}"},
        {"array", "[]"},
        {"number", "42"},
        {"null", "null"},
        {"empty", ""},
        {"text after a NUL byte", "{\"dictation_language\": \"en-US\"}\0 junk"s},
        {"nested 30,000 deep", "{\"server_url\":" + std::string(30000, '[') + std::string(30000, ']') + "}"},
        {"nested 50,000 deep, left open", "{\"server_url\":" + std::string(50000, '[')},
    };
    // Every case overwrites the same file, so each load sees only that case's bytes.
    for (const auto& [name, content] : files) {
        write_file(dir / "settings.json", content);
        EXPECT_EQ(load_settings(dir / "settings.json"), DEFAULT_SETTINGS) << name;
    }
    EXPECT_EQ(load_settings(dir / "missing.json"), DEFAULT_SETTINGS);
    fs::create_directory(dir / "directory.json");
    EXPECT_EQ(load_settings(dir / "directory.json"), DEFAULT_SETTINGS);
    ::mkfifo((dir / "fifo.json").c_str(), 0600);
    // A FIFO with no writer is not a regular file, so the load has to return the defaults rather
    // than wait on it.
    EXPECT_EQ(load_settings(dir / "fifo.json"), DEFAULT_SETTINGS);

    // Only a regular file of at most 1 MiB is read: a link to an endless device, or a file
    // past the bound, counts as invalid however valid its start.
    fs::create_symlink("/dev/zero", dir / "endless.json");
    EXPECT_EQ(load_settings(dir / "endless.json"), DEFAULT_SETTINGS);
    const std::string padded_start = "{\"server_port\": 9000, \"server_url\": \"";
    // Builds a valid file of exactly size bytes: the opening, blanks inside the URL string, then
    // the closing quote and brace, which take two bytes.
    const auto padded = [&](size_t size) {
        return padded_start + std::string(size - padded_start.size() - 2, ' ') + "\"}";
    };
    write_file(dir / "settings.json", padded(MAX_SETTINGS_FILE_BYTES));
    // At exactly MAX_SETTINGS_FILE_BYTES the file is read, so the bound is inclusive.
    EXPECT_EQ(load_settings(dir / "settings.json").server_port, 9000);
    write_file(dir / "settings.json", padded(MAX_SETTINGS_FILE_BYTES + 1));
    // One byte more and the whole file is ignored, its valid port included.
    EXPECT_EQ(load_settings(dir / "settings.json"), DEFAULT_SETTINGS);

    // A repeated key is not an error: the later value wins.
    write_file(dir / "settings.json", "{\"server_port\": 1, \"server_port\": 2}");
    EXPECT_EQ(load_settings(dir / "settings.json").server_port, 2);
}

// A number too large for the JSON reader costs only the key that holds it. The keep_audio member
// after each row checks that the rest of the file still loads.
TEST(Settings, numbers_beyond_the_readers_range_cost_only_their_key) {
    TempDir dir;
    const fs::path file = dir / "settings.json";
    struct Row {
        const char* member;  // one member beside "keep_audio": true
        const char* key;
        Json expected;
    };
    // An overflowing exponent resets its key to the default, and inside an unknown key it has no
    // effect at all. A huge integer goes through the timeout's clamp just as a huge numeric string
    // does. A free text such as the microphone keeps the digits as written, and an array in
    // server_url shows the overflowing value as null.
    const Row rows[] = {
        {"\"silence_timeout_ms\": 1e400", "silence_timeout_ms", 3000},
        {"\"silence_timeout_ms\": -1E+400", "silence_timeout_ms", 3000},
        {"\"server_port\": 1.5e999", "server_port", 8765},
        {"\"theme\": [1e400, {\"x\": -2e308}]", "server_port", 8765},
        {"\"silence_timeout_ms\": 123456789012345678901234567890", "silence_timeout_ms", 30000},
        {"\"silence_timeout_ms\": -123456789012345678901234567890", "silence_timeout_ms", 0},
        {"\"server_port\": 18446744073709551616", "server_port", 8765},
        {"\"microphone\": 123456789012345678901234567890", "microphone", "123456789012345678901234567890"},
        {"\"microphone\": -9223372036854775809", "microphone", "-9223372036854775809"},
        // A non-finite number in a free text is no device name: the key's default.
        {"\"microphone\": 1e400", "microphone", ""},
        {"\"shortcut\": -1e400", "shortcut", "Ctrl+Alt+D"},
        {"\"server_url\": [1e400]", "server_url", "[null]"},
        {"\"microphone\": 18446744073709551615", "microphone", "18446744073709551615"},
        {"\"microphone\": \"1e400 \\\" 99999999999999999999999\"", "microphone", "1e400 \" 99999999999999999999999"},
    };
    for (const auto& row : rows) {
        // The tested member comes first, so a reader that stopped at the bad number would also
        // lose keep_audio.
        write_file(file, std::string("{") + row.member + ", \"keep_audio\": true}");
        const Json loaded = settings_to_json(load_settings(file));
        EXPECT_EQ(loaded[row.key], row.expected) << row.member;
        EXPECT_EQ(loaded["keep_audio"], true) << row.member;
    }
    // A number where a key belongs still makes the file invalid.
    for (const char* text : {"{99999999999999999999999: 1, \"keep_audio\": true}",
                             "{1e400: 1, \"keep_audio\": true}", "{\"keep_audio\": true, \"server_port\": 1e400x}"}) {
        // A number used as a key, or a number followed by stray letters, is a syntax error rather
        // than a range error, so the whole file falls back to the defaults.
        write_file(file, text);
        EXPECT_EQ(load_settings(file), DEFAULT_SETTINGS) << text;
    }
}

// From the rows, a save deletes only files named after the target plus a dot and eight characters
// like q7x_2kf9 that are old enough. A young file, a different suffix, nine characters, upper case
// or another base name are all left alone.
TEST(Settings, a_save_removes_temporary_copies_left_over_a_minute_ago) {
    TempDir dir;
    const fs::path file = dir / "settings.json";
    // Two minutes back, clear of the one-minute age.
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(2);
    struct Row {
        const char* name;
        bool old;
        bool removed;
    } rows[] = {
        {"settings.json.q7x_2kf9", true, true},     // a temporary copy of a save that was killed
        {"settings.json.abcdefgh", false, false},   // may belong to a save still running
        {"settings.json.bak", true, false},          // not a temporary copy's name
        {"settings.json.q7x_2kf99", true, false},
        {"settings.json.Q7X_2KF9", true, false},
        {"other.json.q7x_2kf9", true, false},
    };
    for (const auto& row : rows) {
        write_file(dir / row.name, "{\"server_token\": \"secret\"}");
        // Only the rows marked old are backdated; the rest keep the present time.
        if (row.old) fs::last_write_time(dir / row.name, old);
    }
    save_settings(file, DEFAULT_SETTINGS);
    for (const auto& row : rows) EXPECT_EQ(fs::exists(dir / row.name), !row.removed) << row.name;
    // The left-over files held a token, yet the file now holds only what this save wrote.
    EXPECT_EQ(load_settings(file), DEFAULT_SETTINGS);
}

TEST(Settings, save_writes_the_fourteen_keys_in_order_privately) {
    TempDir dir;
    fs::path file = dir / "config/parlomo/settings.json";
    ::umask(022);
    // An empty object normalises to the defaults, and the returned record is the one written.
    Settings saved = save_settings(file, Json::object());
    EXPECT_EQ(saved, DEFAULT_SETTINGS);
    EXPECT_EQ(read_file(file), DEFAULT_FILE);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(dir / "config/parlomo"), 0700u);
    EXPECT_EQ(mode_of(dir / "config"), 0755u);

    // Keys in another order, an unknown key, text that needs escapes and non-ASCII text.
    Json raw = Json{{"microphone", "Micro « USB » é"},
                    {"theme", "dark"},
                    {"server_token", "a\"b\\c\n\x01"},
                    {"keep_audio", true},
                    {"ui_language", "de"}};
    Settings written = save_settings(file, raw);
    std::string text = read_file(file);
    EXPECT_NE(text.find("  \"microphone\": \"Micro « USB » é\"\n}\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  \"server_token\": \"a\\\"b\\\\c\\n\\u0001\",\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("theme"), std::string::npos);
    // Keys follow the record's order, not the order in which they were given.
    EXPECT_LT(text.find("ui_language"), text.find("keep_audio"));
    EXPECT_EQ(load_settings(file), written);
    // Saving what was loaded writes the same record again, so a load and a save round-trip.
    EXPECT_EQ(save_settings(file, load_settings(file)), written);
    // Only settings.json is left in its directory: no temporary copy remains after a save.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "config/parlomo"), fs::directory_iterator()), 1);
}

// Three ways a save can fail, each raising IOError. Afterwards the earlier file is unchanged and
// no temporary copy is left in the directory.
TEST(Settings, failed_save_keeps_the_previous_file_and_no_temporary) {
    TempDir dir;
    fs::path file = dir / "settings.json";
    save_settings(file, Json{{"server_port", 9000}});
    std::string before = read_file(file);

    // A directory in the target's place makes the rename fail after the write.
    fs::path blocked = dir / "blocked.json";
    fs::create_directory(blocked);
    // The directory is given an entry so that a rename cannot replace it.
    write_file(blocked / "inside", "");
    EXPECT_THROW(save_settings(blocked, DEFAULT_SETTINGS), IOError);

    // A write cut short by the file-size limit.
    bool raised = false;
    {
        // The limit holds only inside this block; the default file is longer than 100 bytes, so
        // the write stops partway.
        FileSizeLimit limit(100);
        // Makes the test fail rather than pass without a limit when the limit cannot be set.
        ASSERT_TRUE(limit.active());
        try {
            save_settings(file, DEFAULT_SETTINGS);
        } catch (const IOError&) {
            raised = true;
        }
    }
    EXPECT_TRUE(raised);

    // The parent directory is a file: nothing can be created.
    EXPECT_THROW(save_settings(file / "nested.json", DEFAULT_SETTINGS), IOError);

    EXPECT_EQ(read_file(file), before);
    // Only the saved file and the blocked directory remain, so each failed save removed its
    // temporary copy.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_TRUE(entry.path() == file || entry.path() == blocked) << entry.path();
    }
}

TEST(Settings, read_only_directory_refuses_the_save_and_keeps_the_file) {
    // The temporary root must be reachable by other users, since the save is run as an
    // unprivileged user.
    TempDir dir{"parlomo-test", parlomo::testing::temp_root_others_can_reach()};
    fs::path config = dir / "config";
    fs::path file = config / "settings.json";
    save_settings(file, Json{{"keep_audio", true}});
    std::string before = read_file(file);
    // When the test runs as root, the tree, the config directory and the file are handed to uid
    // 65534 before the unprivileged save is tried.
    if (::getuid() == 0) {
        ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
    // 0500 allows reading and searching but not writing, so no temporary copy can be created in
    // config.
    fs::permissions(config, fs::perms(0500));
    // The lambda returns 0 only if the save raised IOError, and that code comes back from the
    // unprivileged run.
    int code = as_unprivileged_user([&] {
        try {
            save_settings(file, DEFAULT_SETTINGS);
        } catch (const IOError&) {
            return 0;
        }
        return 1;
    });
    // Write access is restored before the checks, so that the TempDir can remove the tree
    // afterwards.
    fs::permissions(config, fs::perms(0700));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(file), before);
    // Only the original file remains in config.
    EXPECT_EQ(std::distance(fs::directory_iterator(config), fs::directory_iterator()), 1);
}
