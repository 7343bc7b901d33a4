/*
 * Tests the translator and its catalogues. Translator reduces a language code, looks up a text by
 * key and fills its positional placeholders through format_catalogue_text, raising KeyLookupError
 * for an unknown key and ValueError for missing arguments. The CatalogueFiles fixture builds files
 * on disk at test time: a gzip line file of key, TAB and Base64 text, paired with a JSON override
 * file, in each directory pair that _resource_directories returns. Its tests then check the search
 * order, merging, size bounds and error messages of _load_catalogue_from.
 */
#include "core/translator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "core/base64.h"
#include "core/catalogue_texts.h"
#include "core/linux_contract.h"
#include "core/unicode.h"
#include "parlomo/build_config.h"
#include "support/failure_of.h"

namespace parlomo {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using ::testing::HasSubstr;

using parlomo::testing::failure_of;

// Every DICTATION_OPTIONS key resolves to a non-empty text in both built-in catalogues.
TEST(Translator, every_dictation_choice_has_a_text) {
    const Translator french("fr");
    const Translator english("en");
    for (const auto& [code, key] : DICTATION_OPTIONS) {
        EXPECT_FALSE(french.text(key).empty()) << code;
        EXPECT_FALSE(english.text(key).empty()) << code;
    }
}

TEST(Translator, french_texts_with_and_without_arguments) {
    // The region and the underscore are dropped: FR_ca gives fr as both the requested and the
    // chosen language.
    const Translator french("FR_ca");
    EXPECT_EQ(french.requested_language(), "fr");
    EXPECT_EQ(french.language(), "fr");
    EXPECT_EQ(french.text("common.close"), "Fermer");
    EXPECT_EQ(french.text("history.count.many", 3), "3 dictées");
    // With no arguments the placeholder stays as written.
    EXPECT_EQ(french.text("history.count.many"), "{0} dictées");
    EXPECT_EQ(french.text("overlay.role.server-error", "disque plein"),
              "Impossible de démarrer le serveur intégré.\r\n\r\ndisque plein");

    const Translator english("en-GB");
    // A path argument appears as plain text, /tmp/out.txt.
    EXPECT_EQ(english.text("history.export.success", 2, fs::path("/tmp/out.txt")),
              "2 session(s) exported.\r\n/tmp/out.txt");
    // Arguments beyond the text's placeholders are ignored.
    EXPECT_EQ(english.text("history.export.file-name", "2024", std::string("full"), "ignored"),
              "Parlomo-history-2024-full");

    // The message names the key whether or not arguments are given.
    EXPECT_EQ(failure_of<KeyLookupError>([&] { english.text("no.such.key"); }),
              "Untranslated Linux UI key: no.such.key");
    EXPECT_EQ(failure_of<KeyLookupError>([&] { english.text("no.such.key", 1); }),
              "Untranslated Linux UI key: no.such.key");
    // Fewer arguments than the text's placeholders raise ValueError.
    EXPECT_THROW(english.text("history.export.success", 2), ValueError);
}

// The outcome depends on the machine's language. If it is fr or en, then auto, an unknown code and
// an empty code all resolve to it, and requested_language reports auto; for any other system
// language construction throws.
TEST(Translator, auto_and_unsupported_codes_follow_the_system_language) {
    const std::string system = system_ui_language();
    for (const char* code : {"auto", "xx", ""}) {
        SCOPED_TRACE(code);
        if (system != "fr" && system != "en") {
            EXPECT_THROW(Translator{code}, RuntimeError);  // no catalogue files beside the tests
            continue;
        }
        const Translator translator(code);
        EXPECT_EQ(translator.requested_language(), "auto");
        EXPECT_EQ(translator.language(), system);
    }
}

// Editing a loaded catalogue leaves the next load untouched, and en-GB loads the English
// catalogue.
TEST(Translator, builtin_catalogues_are_handed_out_as_copies) {
    Catalogue first = load_catalogue("fr");
    first["common.close"] = "changed";
    first.erase("tray.quit");
    const Catalogue again = load_catalogue("fr");
    EXPECT_EQ(again.at("common.close"), "Fermer");
    EXPECT_EQ(again, FRENCH());
    EXPECT_EQ(load_catalogue("en-GB"), ENGLISH());
}

// {n} takes the nth argument and doubled braces are literal; an index out of range, a lone brace,
// a non-number, an empty pair or a format spec raises ValueError.
TEST(CatalogueText, formats_positional_placeholders) {
    const std::vector<std::string> two{"A", "B"};
    struct Case {
        const char* text;
        const char* expected;
    };
    for (const Case& c : {Case{"{1} then {0}", "B then A"}, Case{"{0}{0}", "AA"}, Case{"{{0}} {0}", "{0} A"},
                          Case{"none", "none"}, Case{"}}{{", "}{"}}) {
        EXPECT_EQ(format_catalogue_text(c.text, two), c.expected) << c.text;
    }
    for (const char* bad : {"{2}", "{", "}", "{x}", "{}", "{0:>3}"}) {
        EXPECT_THROW(format_catalogue_text(bad, two), ValueError) << bad;
    }
}

// Characters outside the Base64 alphabet are skipped and text after the padding is ignored, but
// missing or short padding, or non-ASCII bytes before or after it, raise ValueError.
TEST(CatalogueText, base64_is_decoded_leniently_but_checks_padding) {
    struct Case {
        const char* encoded;
        const char* decoded;
    };
    for (const Case& c : {Case{"SGVsbG8=", "Hello"}, Case{" SG\x01Vs*bG8=\t", "Hello"}, Case{"SGVsbA==", "Hell"},
                          Case{"SGVsbG8=ignored", "Hello"}, Case{"", ""}, Case{"w6k=", "\xC3\xA9"}}) {
        EXPECT_EQ(decode_base64_lenient(c.encoded), c.decoded) << c.encoded;
    }
    for (const char* bad : {"SGVsbG8", "SGVsb", "SGVsbA=", "SGVsbG8\xC3\xA9=", "SGVsbG8=\xC3\xA9"}) {
        EXPECT_THROW(decode_base64_lenient(bad), ValueError) << bad;
    }
}

// ---------------------------------------------------------------------------------------------
// Catalogue files, built at test time.

std::string base64(const std::string& bytes) {
    // Room for four characters per three input bytes, rounded up, plus one for the NUL that
    // EVP_EncodeBlock writes; for example, 5 bytes need 8 characters and 9 slots.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    // The returned length excludes the NUL, which is cut off here.
    out.resize(static_cast<size_t>(length));
    return out;
}

std::string gzip(const std::string& text) {
    z_stream stream{};
    // Window bits of 16 + MAX_WBITS make zlib write a gzip header and trailer instead of a zlib
    // stream.
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives room for the whole output, so a single Z_FINISH call completes the
    // stream.
    std::string out(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

void write_catalogue_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // The temporary ofstream is flushed and closed at the end of the statement.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Every built-in key with a German stand-in text, as lines of a line file.
std::string german_lines(const std::set<std::string>& leave_out = {}) {
    std::string lines;
    for (const auto& [key, text] : ENGLISH()) {
        // Each English text is Base64-encoded with a de: prefix, so a text from the line file can
        // be told apart from the English one; tray.quit, for example, gives de:Quit.
        if (!leave_out.contains(key)) lines += key + "\t" + base64("de:" + text) + "\n";
    }
    return lines;
}

// Builds an install tree and a repository root under a fresh directory, and removes it all after
// each test.
class CatalogueFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/parlomo-catalogue-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        program = root / "install" / "bin";
        repository = root / "repo";
        fs::create_directories(program);
    }
    void TearDown() override { fs::remove_all(root); }

    // Recomputed on each call from the fixture's repository root and program directory.
    std::vector<CatalogueDirectories> search() const { return _resource_directories(repository, program); }
    Catalogue load() const { return _load_catalogue_from("de", search()); }

    // The pair under the program directory, the repository root or the parent directory.
    static fs::path lines_file(const CatalogueDirectories& pair) { return pair.lines / "de.parlomo-l10n.gz"; }
    static fs::path override_file(const CatalogueDirectories& pair) { return pair.overrides / "de.json"; }
    // Writes a gzip line file and an override file for the pair at the given index of search().
    void write_pair(size_t which, const std::string& lines, const std::string& overrides = "{}") const {
        write_catalogue_file(lines_file(search()[which]), gzip(lines));
        write_catalogue_file(override_file(search()[which]), overrides);
    }

    fs::path root, program, repository;
};

TEST_F(CatalogueFiles, searches_program_repository_then_parent_directories) {
    const auto pairs = search();
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].lines, program / "resources" / "windows-locales");
    EXPECT_EQ(pairs[0].overrides, program / "resources" / "mac-locales");
    EXPECT_EQ(pairs[1].lines, repository / "assets" / "localization");
    EXPECT_EQ(pairs[1].overrides, repository / "client-mac/Sources/ParlomoCore/Resources/locales");
    EXPECT_EQ(pairs[2].lines, root / "install" / "assets" / "localization");
    // Without a repository root only the program and parent pairs remain.
    EXPECT_EQ(_resource_directories(std::nullopt, program).size(), 2u);

    EXPECT_EQ(failure_of<RuntimeError>([&] { load(); }), "Parlomo catalogue not found: de");

    // A line file alone, or an override file alone, does not make a pair.
    write_catalogue_file(lines_file(pairs[0]), gzip(german_lines()));
    write_catalogue_file(override_file(pairs[1]), "{}");
    EXPECT_EQ(failure_of<RuntimeError>([&] { load(); }), "Parlomo catalogue not found: de");

    // Each complete pair earlier in the search order takes over from the ones after it.
    write_pair(2, german_lines(), R"({"common.close": "Parent"})");
    EXPECT_EQ(load().at("common.close"), "Parent");
    write_pair(1, german_lines(), R"({"common.close": "Repository"})");
    EXPECT_EQ(load().at("common.close"), "Repository");
    // The program pair already had its line file, so this override completes it, and it now wins.
    write_catalogue_file(override_file(pairs[0]), R"({"common.close": "Program"})");
    const Catalogue catalogue = load();
    EXPECT_EQ(catalogue.at("common.close"), "Program");
    // Keys that are not overridden come from the winning pair's line file.
    EXPECT_EQ(catalogue.at("tray.quit"), "de:Quit");
}

// A broken first pair is not skipped in favour of a good later one: its error comes through and
// names its line file.
TEST_F(CatalogueFiles, only_the_first_complete_pair_is_read) {
    write_pair(1, german_lines());
    write_catalogue_file(lines_file(search()[0]), "not gzip at all\n");
    write_catalogue_file(override_file(search()[0]), "{}");
    const std::string message = failure_of<IOError>([&] { load(); });
    EXPECT_THAT(message, HasSubstr(lines_file(search()[0]).string()));
}

TEST_F(CatalogueFiles, override_members_replace_only_with_non_blank_strings) {
    // The override keeps a string that is not blank, with its surrounding blanks, and adds a new
    // key only when its text is non-blank; blank strings, numbers, null and arrays leave the
    // line-file text in place.
    write_pair(1, german_lines(),
               R"({"common.cancel": " Abbrechen ", "common.close": "   ", "tray.quit": 5,
                   "tray.show": null, "tray.history": ["x"], "extra.key": "Extra", "extra.blank": ""})");
    const Catalogue catalogue = load();
    EXPECT_EQ(catalogue.at("common.cancel"), " Abbrechen ");
    EXPECT_EQ(catalogue.at("common.close"), "de:Close");
    EXPECT_EQ(catalogue.at("tray.quit"), "de:Quit");
    EXPECT_EQ(catalogue.at("tray.show"), "de:Show Parlomo");
    EXPECT_EQ(catalogue.at("tray.history"), "de:History");
    EXPECT_EQ(catalogue.at("extra.key"), "Extra");
    EXPECT_FALSE(catalogue.contains("extra.blank"));

    // The public road, with this repository root, gives the same catalogue to a Translator.
    const Translator translator("de_DE.UTF-8", repository);
    EXPECT_EQ(translator.language(), "de");
    EXPECT_EQ(translator.catalogue(), catalogue);
    EXPECT_EQ(translator.text("history.count.many", 4), "de:4 dictations");
}

TEST_F(CatalogueFiles, override_file_errors) {
    const fs::path path = override_file(search()[1]);
    write_pair(1, german_lines(), R"(["common.close"])");
    // A top-level array or string is valid JSON but not a catalogue, so it raises RuntimeError.
    EXPECT_EQ(failure_of<RuntimeError>([&] { load(); }), "Invalid Parlomo catalogue: " + path.string());
    write_catalogue_file(path, "\"text\"");
    EXPECT_EQ(failure_of<RuntimeError>([&] { load(); }), "Invalid Parlomo catalogue: " + path.string());
    // A truncated document, a byte-order mark and invalid UTF-8 are JSON errors, so they raise
    // ValueError.
    for (const std::string& bad : {std::string("{\"a\": "), std::string("\xEF\xBB\xBF{}"), std::string("{\"a\": \"\xFF\"}")}) {
        write_catalogue_file(path, bad);
        EXPECT_THROW(load(), ValueError) << bad;
    }
    // A number beyond the floating-point range is a JSON error that names the file.
    write_catalogue_file(path, R"({"note": 1e400})");
    // rfind at position 0 checks that the message starts with the prefix that names the file.
    EXPECT_EQ(failure_of<ValueError>([&] { load(); }).rfind("Invalid JSON in " + path.string() + ": ", 0), 0u);
    // Text after a NUL byte is not ignored.
    write_catalogue_file(path, "{}\0 junk"s);
    EXPECT_THROW(load(), ValueError);
    // Nesting beyond any catalogue's makes the catalogue invalid.
    write_catalogue_file(path, "{\"a\":" + std::string(30000, '[') + std::string(30000, ']') + "}");
    EXPECT_EQ(failure_of<RuntimeError>([&] { load(); }), "Invalid Parlomo catalogue: " + path.string());
    // A file past the size bound is not read: valid JSON, but an invalid catalogue.
    write_catalogue_file(path, "{\"note\": \"" + std::string(MAX_CATALOGUE_OVERRIDES_BYTES, 'x') + "\"}");
    EXPECT_EQ(failure_of<RuntimeError>([&] { load(); }), "Invalid Parlomo catalogue: " + path.string());
    write_catalogue_file(path, "{}");
    // A valid file loads again afterwards, which shows that each earlier failure came from the
    // file's content.
    EXPECT_EQ(load().at("common.close"), "de:Close");
}

TEST_F(CatalogueFiles, missing_keys_are_listed_in_sorted_order) {
    // The two keys are listed sorted, common.close first.
    write_pair(1, german_lines({"tray.quit", "common.close"}));
    EXPECT_EQ(failure_of<RuntimeError>([&] { load(); }), "Incomplete Parlomo catalogue de: common.close, tray.quit");

    // A key present with an empty text counts; an override can supply a missing key.
    write_pair(1, german_lines({"tray.quit", "common.close"}) + "tray.quit\t\n", R"({"common.close": "Schließen"})");
    const Catalogue catalogue = load();
    // An empty text is still a present key and is kept as it is.
    EXPECT_EQ(catalogue.at("tray.quit"), "");
    EXPECT_EQ(catalogue.at("common.close"), "Schließen");
}

TEST_F(CatalogueFiles, line_file_format) {
    // Mixed line ends, a repeated key (the last wins), a key taken exactly as written, a TAB
    // inside the Base64 text (skipped), and a last line without a line end.
    std::string lines = german_lines({"tray.quit"});
    lines += "tray.quit\t" + base64("first") + "\r\n";
    lines += "tray.quit\t" + base64("Beenden") + "\r";
    // A key with a leading blank is stored as written and does not replace common.close.
    lines += " common.close\t" + base64("spaced key") + "\n";
    // Only the first TAB splits the line; the second falls inside the Base64 text, where it is
    // skipped.
    lines += "extra\t\t" + base64("split at the first TAB");
    write_pair(1, lines);
    const Catalogue catalogue = load();
    EXPECT_EQ(catalogue.at("tray.quit"), "Beenden");
    EXPECT_EQ(catalogue.at(" common.close"), "spaced key");
    EXPECT_EQ(catalogue.at("common.close"), "de:Close");
    EXPECT_EQ(catalogue.at("extra"), "split at the first TAB");

    // A byte-order mark becomes part of the first key, whose own key then counts as missing.
    const std::string first_key = ENGLISH().begin()->first;
    // The mark bytes join the first line's key, so that key no longer matches.
    write_pair(1, "\xEF\xBB\xBF" + german_lines());
    EXPECT_EQ(failure_of<RuntimeError>([&] { load(); }), "Incomplete Parlomo catalogue de: " + first_key);
}

TEST_F(CatalogueFiles, broken_line_files_fail_with_their_readers_errors) {
    const fs::path path = lines_file(search()[1]);
    struct Case {
        const char* what;
        std::string lines;
    };
    const std::vector<Case> value_errors{
        {"blank line", german_lines() + "\n" + "tray.quit\t" + base64("x") + "\n"},
        {"line without a TAB", "tray.quit " + base64("x") + "\n" + german_lines()},
        {"wrong padding", german_lines() + "tray.quit\tQmVlbmRlbg\n"},
        {"non-ASCII in Base64", german_lines() + "tray.quit\tQmV\xC3\xA9lbmRlbg==\n"},
        {"decoded text not UTF-8", german_lines() + "tray.quit\t" + base64("\xFF\xFE") + "\n"},
        {"file text not UTF-8", german_lines() + "tr\xFFy.quit\t" + base64("x") + "\n"},
    };
    for (const Case& c : value_errors) {
        write_pair(1, c.lines);
        EXPECT_THROW(load(), ValueError) << c.what;
    }
    // The file still holds the last case, file text that is not UTF-8, and its error is also a
    // DecodeError.
    EXPECT_THROW(load(), DecodeError);  // the last case

    // Not gzip, and a gzip stream cut short: the gzip reader's errors, naming the file.
    write_catalogue_file(path, german_lines());
    EXPECT_THAT(failure_of<IOError>([&] { load(); }), HasSubstr(path.string()));
    const std::string packed = gzip(german_lines());
    // Dropping the last 12 bytes ends the stream early.
    write_catalogue_file(path, packed.substr(0, packed.size() - 12));
    EXPECT_THAT(failure_of<IOError>([&] { load(); }), HasSubstr(path.string()));
    // Bytes after the stream that do not form another member also fail.
    write_catalogue_file(path, packed + "junk");
    EXPECT_THROW(load(), IOError);

    // Concatenated members and trailing zero padding are still one valid file.
    const std::string all = german_lines();
    // Splits just after a line end past the middle, so each member holds whole lines.
    const size_t half = all.find('\n', all.size() / 2) + 1;
    // Two gzip members back to back, followed by eight zero bytes.
    write_catalogue_file(path, gzip(all.substr(0, half)) + gzip(all.substr(half)) + std::string(8, '\0'));
    EXPECT_EQ(load().at("tray.quit"), "de:Quit");

    // A few kilobytes that inflate past the bound, and a file past it, are invalid catalogues,
    // refused before the text is held: neither is ever read whole.
    const std::string bomb = gzip(german_lines() + "extra\t" + std::string(MAX_CATALOGUE_LINES_BYTES, 'A'));
    ASSERT_LT(bomb.size(), 8192u);
    write_catalogue_file(path, bomb);
    EXPECT_EQ(failure_of<RuntimeError>([&] { load(); }), "Invalid Parlomo catalogue: " + path.string());
    // A valid stream followed by zero padding that makes the file itself larger than the bound.
    write_catalogue_file(path, packed + std::string(MAX_CATALOGUE_LINES_BYTES, '\0'));
    EXPECT_EQ(failure_of<RuntimeError>([&] { load(); }), "Invalid Parlomo catalogue: " + path.string());
    // Just under the bound is read.
    write_catalogue_file(path, gzip(german_lines() + "extra\t" + std::string(MAX_CATALOGUE_LINES_BYTES / 2, 'A')));
    EXPECT_EQ(load().at("tray.quit"), "de:Quit");

    // A line "file" that is a directory is no pair at all.
    fs::remove(path);
    // A directory where the line file should be leaves the only complete pair without a file to
    // read.
    fs::create_directories(path);
    EXPECT_EQ(failure_of<RuntimeError>([&] { load(); }), "Parlomo catalogue not found: de");
}

}  // namespace
}  // namespace parlomo
