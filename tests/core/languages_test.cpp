/*
 * Tests the language tables and normalizers. The UI and dictation tables keep fixed ends and
 * counts. UI codes, given as free text or JSON, reduce to a supported primary code or "auto". The
 * system UI language is read from locale variables in a fixed order, with "en" as the default.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/linux_contract.h"

using namespace parlomo;

TEST(Languages, tables_keep_their_invariants) {
    EXPECT_EQ(SUPPORTED_UI_LANGUAGES.front().first, "fr");
    EXPECT_EQ(SUPPORTED_UI_LANGUAGES.back().second, "中文（简体）");
    EXPECT_EQ(DICTATION_OPTIONS.size(), 28u);
    EXPECT_EQ(DICTATION_OPTIONS[0], (LanguagePair{"auto", "language.multilingual"}));
    EXPECT_EQ(DICTATION_OPTIONS[1].first, "fr-FR");
    EXPECT_EQ(DICTATION_OPTIONS[27].first, "ro-RO");
    EXPECT_FALSE(is_dictation_code("auto"));
    std::set<std::string_view> languages;
    // Each dictation code's first two letters must be a supported UI code, and the set counts the
    // distinct ones.
    for (auto code : DICTATION_CODES) {
        auto primary = code.substr(0, 2);
        EXPECT_TRUE(is_supported_ui_code(primary)) << code;
        languages.insert(primary);
    }
    EXPECT_EQ(languages.size(), 23u);
    EXPECT_TRUE(is_dictation_code("no-NO"));
    // "nb" itself is not a UI code; normalize_ui_language maps it to "no" instead.
    EXPECT_FALSE(is_supported_ui_code("nb"));
}

TEST(Languages, normalize_ui_language_of_texts) {
    const std::pair<const char*, const char*> rows[] = {
        {"", "auto"},        {"   ", "auto"},    {"AUTO", "auto"},   {" Auto ", "auto"}, {"auto-FR", "auto"},
        {"fr_CA", "fr"},     {"FR-ca", "fr"},    {"fr-FR", "fr"},    {"pt-BR", "pt"},    {"pt_PT", "pt"},
        {"en_US.UTF-8", "en"}, {"zh_TW", "zh"},  {"nb", "no"},       {"nb_NO", "no"},    {"NN-no", "no"},
        {"no", "no"},        {"fr.UTF-8", "auto"}, {"sr", "auto"},   {"ar-EG", "auto"},  {"C", "auto"},
        {"\u00a0de\u2003", "de"},
    };
    // Case, blanks (Unicode ones too), region and encoding are dropped. An unsupported code, "C",
    // and an encoding given with no region all fall back to "auto".
    for (const auto& [input, expected] : rows) EXPECT_EQ(normalize_ui_language(input), expected) << input;
}

TEST(Languages, normalize_ui_language_of_other_values) {
    for (const Json& value : {Json(), Json(5), Json(true), Json::array({"fr"}), Json::object({{"fr", 1}})}) {
        // Any JSON value that is not a string gives "auto".
        EXPECT_EQ(normalize_ui_language(value), "auto") << value.dump();
    }
    EXPECT_EQ(normalize_ui_language(Json("de_AT")), "de");
}

TEST(Languages, system_ui_language_follows_the_locale_then_lang) {
    struct Row {
        std::map<std::string, std::string> env;
        const char* expected;
    };
    const Row rows[] = {
        {{{"LANG", "fr_CA.UTF-8"}}, "fr"},
        {{{"LC_ALL", "nb_NO.UTF-8"}, {"LANG", "fr_FR.UTF-8"}}, "no"},
        {{{"LC_CTYPE", "sr_RS.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "en"},  // unsupported locale: no LANG fallback
        {{{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}, "de"},
        {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE.UTF-8"}}, "de"},
        {{{"LC_ALL", "C"}}, "en"},
        {{{"LC_ALL", "C"}, {"LANG", ""}}, "en"},
        {{{"LC_ALL", "C"}, {"LANG", "fr.UTF-8"}}, "en"},
        {{{"LC_ALL", "C.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "en"},
        {{{"LC_ALL", "C.utf8"}, {"LANG", "de_DE.UTF-8"}}, "en"},
        {{{"LC_ALL", ""}, {"LC_CTYPE", "it_IT@euro"}}, "it"},
        {{}, "en"},
    };
    // Each row is read from a fixed environment built from its map. The rows show LC_ALL first,
    // then LC_CTYPE, with LANG consulted only when the locale is plainly C or POSIX; "C.UTF-8", an
    // empty LANG or an unsupported language gives "en".
    for (const auto& row : rows) {
        EXPECT_EQ(system_ui_language(fixed_environment(row.env)), row.expected)
            << (row.env.empty() ? "(empty)" : row.env.begin()->second);
    }
}
