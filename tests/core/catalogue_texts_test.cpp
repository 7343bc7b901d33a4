/*
 * Checks the built-in French and English catalogues. Both must hold exactly the keys of the Linux
 * UI key list, with matching numbered placeholders and tidy text, and selected texts must keep
 * their exact typography and CR LF pairs. The tests also check that the cloud host is taken from
 * an address and that the start-up key check rejects catalogues whose key sets differ. One helper
 * collects a text's {n} placeholders; the other turns the check's outcome into a string a test can
 * compare.
 */
#include "core/catalogue_texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "core/errors.h"
#include "core/unicode.h"
#include "parlomo/build_config.h"

namespace parlomo {
namespace {

using ::testing::StartsWith;

// Returns the distinct placeholders as a set, so order and repetition do not count: "{0} of {1},
// {0}" gives {"{0}", "{1}"}. Only digits between braces match, so "{x}" or a lone brace is not
// collected.
std::set<std::string> numbered_placeholders(const std::string& text) {
    std::set<std::string> found;
    // Static so the pattern is compiled once for all calls.
    static const std::regex placeholder(R"(\{[0-9]+\})");
    for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
        found.insert(it->str());
    }
    return found;
}

// Gives the RuntimeError's message when the check throws and "(passed)" otherwise, so one
// EXPECT_EQ covers both outcomes; other exception types pass through uncaught.
std::string start_up_check_message(const Catalogue& french, const Catalogue& english) {
    try {
        require_same_keys(french, english);
    } catch (const RuntimeError& error) {
        return error.what();
    }
    return "(passed)";
}

TEST(BuiltinCatalogues, french_and_english_cover_the_same_keys_with_the_same_placeholders) {
    const Catalogue french = FRENCH();
    const Catalogue english = ENGLISH();
    EXPECT_NO_THROW(check_builtin_catalogues());
    // Pins the catalogue size, so adding or removing a key means updating this number and the
    // Linux key list together.
    EXPECT_EQ(french.size(), 152u);
    const CatalogueKeys& keys = LINUX_UI_KEYS();
    // Equal sizes, plus every French key being in the list as checked below, make the two key sets
    // identical.
    ASSERT_EQ(keys.size(), french.size());
    for (const auto& [key, text] : french) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(keys.contains(key));
        // ASSERT ends the test here, since english.at below would throw for a missing key.
        ASSERT_TRUE(english.contains(key));
        const std::string& other = english.at(key);
        // Compares sets, not order, so a translation may move {0} and {1} around in its sentence.
        EXPECT_EQ(numbered_placeholders(text), numbered_placeholders(other));
        for (const std::string* t : {&text, &other}) {
            EXPECT_FALSE(t->empty());
            EXPECT_EQ(unicode::trim(*t), *t) << "blank at an end";
            EXPECT_TRUE(unicode::is_valid_utf8(*t));
            // Placeholders are the only braces, so every text formats cleanly.
            EXPECT_EQ(std::regex_replace(*t, std::regex(R"(\{[01]\})"), "").find_first_of("{}"), std::string::npos);
        }
        // Only the French side is held to typographic apostrophes; the English texts use straight
        // ones, as "This PC's server" below shows.
        EXPECT_EQ(text.find('\''), std::string::npos) << "French apostrophes are typographic";
    }
}

TEST(BuiltinCatalogues, texts_keep_their_typography_and_line_ends) {
    const Catalogue french = FRENCH();
    const Catalogue english = ENGLISH();
    EXPECT_EQ(french.at("error.title"), "Parlomo");
    EXPECT_EQ(english.at("error.title"), "Parlomo");
    EXPECT_EQ(french.at("settings.ui-language.label"), "Langue de l\u2019interface");
    EXPECT_EQ(french.at("overlay.status.finalizing"), "Finalisation\u2026");
    EXPECT_THAT(english.at("overlay.role.port-tooltip"), StartsWith("This PC's server"));
    EXPECT_EQ(french.at("vocabulary.limit"), "80 entrées maximum · 800 caractères d’indication");
    EXPECT_EQ(french.at("common.language.chinese-china"), "Chinois mandarin (Chine)");
    EXPECT_EQ(english.at("history.export.csv-header"), "date;language;duration_ms;audio;text");
    // The CR LF pairs are kept exactly as written, giving a blank line before the {0} detail.
    EXPECT_EQ(english.at("overlay.role.server-error"), "Unable to start the integrated server.\r\n\r\n{0}");

    // The cloud host is the build's, between the words and a middle dot.
    const std::string host = cloud_host_of(build::CLOUD_URL);
    EXPECT_EQ(french.at("destination.cloud-pending"), "Cloud en préparation · " + host);
    EXPECT_EQ(english.at("destination.cloud-pending"), "Cloud coming soon · " + host);
}

TEST(BuiltinCatalogues, cloud_host_is_taken_from_the_address) {
    // The scheme, path and port are dropped and the host is lower-cased.
    EXPECT_EQ(cloud_host_of("wss://Realtime.Example.org/v1/realtime"), "realtime.example.org");
    EXPECT_EQ(cloud_host_of("wss://localhost:47443/v1/realtime"), "localhost");
    // User info and the brackets around an IPv6 literal are removed as well.
    EXPECT_EQ(cloud_host_of("wss://user@[::1]:443/x"), "::1");
}

TEST(BuiltinCatalogues, differing_key_sets_fail_the_start_up_check) {
    Catalogue french = FRENCH();
    Catalogue english = ENGLISH();
    EXPECT_EQ(start_up_check_message(french, english), "(passed)");
    // Renaming one English key keeps both sizes equal, so the check has to compare the keys
    // themselves, not their counts.
    english.erase("tray.quit");
    english.emplace("tray.quit-now", "Quit");
    EXPECT_EQ(start_up_check_message(french, english), "French and English Linux catalogues differ");
    // With the French key gone too, "tray.quit-now" is still only in English, so the check still
    // fails.
    french.erase("tray.quit");
    EXPECT_EQ(start_up_check_message(french, english), "French and English Linux catalogues differ");
}

}  // namespace
}  // namespace parlomo
