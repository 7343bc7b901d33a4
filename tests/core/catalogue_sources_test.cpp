// The interface catalogues that the build writes from the reviewed translations: every offered
// language loads complete from the build tree through the real search, with the English texts'
// placeholders; and the build's tool refuses a translation that would reach users broken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/catalogue_texts.h"
#include "core/json.h"
#include "core/linux_contract.h"
#include "core/process.h"
#include "core/translator.h"
#include "parlomo/build_config.h"
#include "support/build_catalogues.h"
#include "support/temp_dir.h"

namespace parlomo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

// Collects every {n}, "{{" and "}}" into a multiset, so counts matter and order does not. For
// example, "{1} of {0}{{" yields {0}, {1} and {{.
std::multiset<std::string> placeholders(const std::string& text) {
    std::multiset<std::string> found;
    static const std::regex placeholder(R"(\{\d+\}|\{\{|\}\})");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder); it != std::sregex_iterator(); ++it) {
        found.insert(it->str());
    }
    return found;
}

TEST(ShippedCatalogues, every_offered_language_loads_complete_with_the_english_placeholders) {
    testing::TempDir dir("parlomo-shipped-catalogues");
    const fs::path repository = testing::build_tree_catalogues(dir);
    const Catalogue english = ENGLISH();
    const std::string cloud_host = cloud_host_of(build::CLOUD_URL);
    const fs::path resources = fs::path(PARLOMO_EXECUTABLE).parent_path() / "resources";
    for (const auto& [code, native_name] : SUPPORTED_UI_LANGUAGES) {
        // fr and en are skipped because they are not read from catalogue files, as the tool's
        // refusal of fr below shows.
        if (code == "fr" || code == "en") continue;
        SCOPED_TRACE(std::string(code));
        // The override file stays empty: the line file holds every text.
        EXPECT_EQ(read_file(resources / "mac-locales" / (std::string(code) + ".json")), "{}\n");
        std::unique_ptr<Translator> translator;
        ASSERT_NO_THROW(translator = std::make_unique<Translator>(code, repository));
        EXPECT_EQ(translator->language(), code);
        const Catalogue& catalogue = translator->catalogue();
        // An equal count, together with the check below that every English key is present, rules
        // out extra keys.
        EXPECT_EQ(catalogue.size(), LINUX_UI_KEYS().size()) << "no key the program does not know";
        size_t same_as_english = 0;
        for (const auto& [key, text] : english) {
            ASSERT_TRUE(catalogue.contains(key)) << key;
            const std::string& translated = catalogue.at(key);
            // Comparing the two sets catches a placeholder that was dropped, added or renumbered.
            EXPECT_EQ(placeholders(translated), placeholders(text)) << key << ": " << translated;
            EXPECT_FALSE(translated.empty()) << key;
            // Formats as the window formats it.
            EXPECT_NO_THROW(translator->text(key, "A", "B")) << key;
            // The bool adds 0 or 1.
            same_as_english += translated == text;
        }
        EXPECT_THAT(catalogue.at("destination.cloud-pending"), HasSubstr(cloud_host));
        // Four semicolons separate five columns.
        EXPECT_EQ(std::count(catalogue.at("history.export.csv-header").begin(),
                             catalogue.at("history.export.csv-header").end(), ';'), 4)
            << "five columns, as the export writes five fields";
        // Names, tiers and protocol texts stay as they are; the rest is the language's own.
        EXPECT_LT(same_as_english, english.size() / 10) << "texts left as in English";
    }
}

// Runs the build's catalogue tool; its status and what it said.
process::Result run_tool(const std::vector<std::string>& arguments) {
    // stdin is closed off and both output streams are captured, so the tests can check the tool's
    // messages. The 30 s limit bounds a stuck tool.
    process::Options options;
    options.argv = {PARLOMO_CATALOGUE_TOOL};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.in = process::Stdio::Null;
    options.out = process::Stdio::Pipe;
    options.err = process::Stdio::Pipe;
    return process::run(options, {}, 30s);
}

// A complete German source: every English text marked, the cloud host written as the mark
// the sources use for it.
Json complete_source() {
    const std::string cloud_host = cloud_host_of(build::CLOUD_URL);
    Json source = Json::object();
    // The structured binding copies each pair, so replace changes only the copy and the English
    // catalogue stays untouched.
    for (auto [key, text] : ENGLISH()) {
        // Only the first occurrence of the host is replaced with the mark that the tool expects in
        // sources.
        if (const size_t at = text.find(cloud_host); at != std::string::npos) text.replace(at, cloud_host.size(), "@CLOUD_HOST@");
        // The "de " prefix makes every text non-empty and different from English, and leaves its
        // placeholders unchanged.
        source[key] = "de " + text;
    }
    return source;
}

TEST(CatalogueTool, writes_both_files_from_a_complete_source) {
    testing::TempDir dir("parlomo-catalogue-tool");
    write_file(dir / "de.json", complete_source().dump(2));
    const fs::path lines = dir / "out/windows-locales/de.parlomo-l10n.gz";
    const fs::path overrides = dir / "out/mac-locales/de.json";
    const auto result = run_tool({"de", (dir / "de.json").string(), lines.string(), overrides.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // Loads from the two output directories, just as the program searches them.
    const Catalogue catalogue = _load_catalogue_from("de", {{lines.parent_path(), overrides.parent_path()}});
    EXPECT_EQ(catalogue.at("tray.quit"), "de Quit");
    EXPECT_EQ(catalogue.at("history.export.success"), "de {0} session(s) exported.\r\n{1}");
    // The tool puts the real host back where the source had @CLOUD_HOST@, so the result equals the
    // English text with the prefix.
    EXPECT_EQ(catalogue.at("destination.cloud-pending"), "de " + ENGLISH().at("destination.cloud-pending"));
    // The tool must leave no ".partial" file beside its output.
    EXPECT_FALSE(fs::exists(lines.string() + ".partial"));

    // The same source makes the same bytes: a rebuild changes no installed file.
    const std::string first = read_file(lines);
    // The second run writes over the first output; equal bytes show the compressed file is
    // reproducible.
    ASSERT_EQ(run_tool({"de", (dir / "de.json").string(), lines.string(), overrides.string()}).status, 0);
    EXPECT_EQ(read_file(lines), first);
}

TEST(CatalogueTool, refuses_a_source_that_would_reach_users_broken_naming_language_and_key) {
    struct Row {
        const char* name;
        std::function<void(Json&)> change;
        std::string message;
    };
    const std::vector<Row> rows{
        {"a missing key", [](Json& s) { s.erase("tray.quit"); }, "lacks the key tray.quit"},
        {"an unknown key", [](Json& s) { s["tray.quitter"] = "Beenden"; }, "unknown key tray.quitter"},
        {"a placeholder dropped", [](Json& s) { s["history.count.many"] = "Diktate"; },
         "the text of history.count.many has the placeholders none where English has {0}"},
        {"a placeholder renumbered", [](Json& s) { s["history.count.many"] = "{1} Diktate"; },
         "the text of history.count.many has the placeholders {1} where English has {0}"},
        {"a placeholder added", [](Json& s) { s["tray.quit"] = "{0} beenden"; },
         "the text of tray.quit has the placeholders {0} where English has none"},
        {"a stray brace", [](Json& s) { s["tray.quit"] = "Beenden}"; }, "the text of tray.quit has the placeholders }"},
        {"an empty text", [](Json& s) { s["tray.quit"] = ""; }, "the text of tray.quit is empty"},
        {"a control character", [](Json& s) { s["tray.quit"] = "Be\tenden"; },
         "the text of tray.quit holds a control character"},
        {"the cloud host's mark lost", [](Json& s) { s["destination.cloud-pending"] = "Cloud bald"; },
         "the text of destination.cloud-pending lacks @CLOUD_HOST@"},
        {"a text that is not a string", [](Json& s) { s["tray.quit"] = 5; }, "the text of tray.quit is not a string"},
    };
    testing::TempDir dir("parlomo-catalogue-tool");
    const fs::path lines = dir / "out/de.parlomo-l10n.gz";
    const fs::path overrides = dir / "out/de.json";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Json source = complete_source();
        // Each row changes a fresh complete source, so exactly one fault is present per run.
        row.change(source);
        write_file(dir / "de.json", source.dump(2));
        const auto result = run_tool({"de", (dir / "de.json").string(), lines.string(), overrides.string()});
        EXPECT_EQ(result.status, 1);
        // Every error names the language and the source path before the specific message.
        EXPECT_THAT(result.err, HasSubstr("Interface catalogue de (" + (dir / "de.json").string() + "): " + row.message));
        // The output is never created in this directory, so its absence shows that no refused run
        // wrote anything.
        EXPECT_FALSE(fs::exists(lines)) << "nothing written";
    }

    // A key written twice is refused, not settled by its last line.
    std::string twice = complete_source().dump(2);
    // The duplicate goes right after the opening brace, so the real tray.quit entry comes later. A
    // reader that kept the last value would accept this source.
    twice.insert(twice.find('{') + 1, "\n  \"tray.quit\": \"Beenden\",");
    write_file(dir / "de.json", twice);
    auto result = run_tool({"de", (dir / "de.json").string(), lines.string(), overrides.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("the key tray.quit is written twice"));

    // Only the languages read from files have sources.
    write_file(dir / "fr.json", complete_source().dump(2));
    // The source is complete, so the refusal can only come from the language code.
    result = run_tool({"fr", (dir / "fr.json").string(), lines.string(), overrides.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("fr is not an offered interface language read from files"));
    EXPECT_FALSE(fs::exists(lines));
}

TEST(CatalogueTool, every_offered_language_has_one_source_and_no_other) {
    testing::TempDir dir("parlomo-catalogue-languages");
    for (const auto& [code, name] : SUPPORTED_UI_LANGUAGES) {
        // Writes one empty source for each language that is read from files; --languages checks
        // only which sources exist, not what they contain.
        if (code != "fr" && code != "en") write_file(dir / (std::string(code) + ".json"), "{}");
    }
    EXPECT_EQ(run_tool({"--languages", dir.path().string()}).status, 0);
    // Removes one expected source and adds an unexpected one; the tool must report both, though
    // only the prefix of the nb message is checked.
    fs::remove(dir / "ja.json");
    write_file(dir / "nb.json", "{}");
    const auto result = run_tool({"--languages", dir.path().string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("Interface catalogue ja: no source"));
    EXPECT_THAT(result.err, HasSubstr("Interface catalogue nb: "));
    // The repository's own sources.
    EXPECT_EQ(run_tool({"--languages", PARLOMO_CATALOGUE_SOURCES}).status, 0) << "a language without its catalogue";
}

}  // namespace
}  // namespace parlomo
