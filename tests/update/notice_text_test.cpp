/*
 * Tests that update_notice_text renders each policy shape word for word in French and English.
 * Rows take the test support's necessary and optional keys and change them to reach four shapes.
 * They check that the automatic-installation line appears only when a time is set, and that the
 * closing sentences differ between necessary, retained-version and contract-resolution policies.
 * The two languages must also keep the same number of lines. A second test shows that policy
 * strings are inserted unchanged, with no trimming, and that neither text ends with a line end.
 */
#include "update/notice_text.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "update/update_test_support.h"

namespace parlomo {
namespace {

// Parses the keys with the test signer's trust, so an invalid set of keys would throw here and not
// inside the text code.
UpdatePolicy policy_of(const Json& keys) { return parse_update_policy(keys, testing::test_signer().trust()); }

// With no automatic installation time and legacy_eligible false, the "Installation automatique au
// plus tôt" line disappears and everything else stays the same.
Json necessary_without_automatic() {
    Json keys = testing::necessary_policy_keys();
    keys["automatic_install_after"] = nullptr;
    keys["legacy_eligible"] = false;
    return keys;
}

// A contract-resolution remedy without a rollback version replaces the sentence about keeping
// version 1.5.119 with the one about free resolution within 30 days.
Json optional_contract() {
    Json keys = testing::optional_policy_keys();
    keys["remedy"]["kind"] = "contract_resolution";
    keys["remedy"]["rollback_version"] = nullptr;
    return keys;
}

TEST(NoticeText, every_policy_shape_reads_word_for_word_in_both_languages) {
    struct Row {
        const char* shape;
        Json keys;
        const char* french;
        const char* english;
    };
    const std::vector<Row> rows{
        {"necessary with an automatic installation", testing::necessary_policy_keys(),
         "Mise à jour Parlomo 1.6.0\n"
         "Nécessaire au maintien de la conformité\n"
         "Raison : Correctif de sécurité\n"
         "Date proposée : 2026-03-03 10:00:00 UTC\n"
         "Installation automatique au plus tôt : 2026-03-10 10:00:00 UTC\n"
         "\n"
         "Corrige une faille.\n"
         "\n"
         "Conséquences de la non-installation : La faille reste ouverte.\n"
         "Instructions : Installez la mise à jour.\n"
         "Cette mise à jour est nécessaire au maintien de la conformité. Vous restez libre de ne pas "
         "l\u2019installer ; les conséquences et les instructions figurent ci-dessus.\n"
         "Sans coût supplémentaire.\n"
         "https://updates.parlomo.test/account\n"
         "Notice: update-1.6.0-2026-03-02",
         "Parlomo update 1.6.0\n"
         "Necessary to maintain conformity\n"
         "Reason: Security fix\n"
         "Proposed date: 2026-03-03 10:00:00 UTC\n"
         "Automatic installation no earlier than: 2026-03-10 10:00:00 UTC\n"
         "\n"
         "Fixes a flaw.\n"
         "\n"
         "Consequences of not installing: The flaw stays open.\n"
         "Instructions: Install the update.\n"
         "This update is necessary to maintain conformity. You remain free not to install it; the consequences "
         "and instructions appear above.\n"
         "No additional cost.\n"
         "https://updates.parlomo.test/account\n"
         "Notice: update-1.6.0-2026-03-02"},
        {"necessary without an automatic installation", necessary_without_automatic(),
         "Mise à jour Parlomo 1.6.0\n"
         "Nécessaire au maintien de la conformité\n"
         "Raison : Correctif de sécurité\n"
         "Date proposée : 2026-03-03 10:00:00 UTC\n"
         "\n"
         "Corrige une faille.\n"
         "\n"
         "Conséquences de la non-installation : La faille reste ouverte.\n"
         "Instructions : Installez la mise à jour.\n"
         "Cette mise à jour est nécessaire au maintien de la conformité. Vous restez libre de ne pas "
         "l\u2019installer ; les conséquences et les instructions figurent ci-dessus.\n"
         "Sans coût supplémentaire.\n"
         "https://updates.parlomo.test/account\n"
         "Notice: update-1.6.0-2026-03-02",
         "Parlomo update 1.6.0\n"
         "Necessary to maintain conformity\n"
         "Reason: Security fix\n"
         "Proposed date: 2026-03-03 10:00:00 UTC\n"
         "\n"
         "Fixes a flaw.\n"
         "\n"
         "Consequences of not installing: The flaw stays open.\n"
         "Instructions: Install the update.\n"
         "This update is necessary to maintain conformity. You remain free not to install it; the consequences "
         "and instructions appear above.\n"
         "No additional cost.\n"
         "https://updates.parlomo.test/account\n"
         "Notice: update-1.6.0-2026-03-02"},
        {"optional, previous version retained", testing::optional_policy_keys(),
         "Mise à jour Parlomo 1.6.0\n"
         "Facultative\n"
         "Raison : Correctif de sécurité\n"
         "Date proposée : 2026-03-03 10:00:00 UTC\n"
         "\n"
         "Corrige une faille.\n"
         "\n"
         "Conséquences de la non-installation : La faille reste ouverte.\n"
         "Instructions : Installez la mise à jour.\n"
         "Vous pouvez refuser ou désinstaller cette mise à jour et conserver la version conforme 1.5.119.\n"
         "Sans coût supplémentaire.\n"
         "https://updates.parlomo.test/account\n"
         "https://updates.parlomo.test/resolution\n"
         "Notice: update-1.6.0-2026-03-02",
         "Parlomo update 1.6.0\n"
         "Optional\n"
         "Reason: Security fix\n"
         "Proposed date: 2026-03-03 10:00:00 UTC\n"
         "\n"
         "Fixes a flaw.\n"
         "\n"
         "Consequences of not installing: The flaw stays open.\n"
         "Instructions: Install the update.\n"
         "You may refuse or uninstall this update and retain conforming version 1.5.119.\n"
         "No additional cost.\n"
         "https://updates.parlomo.test/account\n"
         "https://updates.parlomo.test/resolution\n"
         "Notice: update-1.6.0-2026-03-02"},
        {"optional, contract resolution", optional_contract(),
         "Mise à jour Parlomo 1.6.0\n"
         "Facultative\n"
         "Raison : Correctif de sécurité\n"
         "Date proposée : 2026-03-03 10:00:00 UTC\n"
         "\n"
         "Corrige une faille.\n"
         "\n"
         "Conséquences de la non-installation : La faille reste ouverte.\n"
         "Instructions : Installez la mise à jour.\n"
         "Vous pouvez refuser cette mise à jour ou la désinstaller. En cas d'incidence négative non mineure, la "
         "résolution est sans frais et intervient dans un délai maximal de 30 jours suivant votre décision, sauf si "
         "une version conforme peut être conservée.\n"
         "Sans coût supplémentaire.\n"
         "https://updates.parlomo.test/account\n"
         "https://updates.parlomo.test/resolution\n"
         "Notice: update-1.6.0-2026-03-02",
         "Parlomo update 1.6.0\n"
         "Optional\n"
         "Reason: Security fix\n"
         "Proposed date: 2026-03-03 10:00:00 UTC\n"
         "\n"
         "Fixes a flaw.\n"
         "\n"
         "Consequences of not installing: The flaw stays open.\n"
         "Instructions: Install the update.\n"
         "You may refuse this update or uninstall it. In case of a non-minor negative impact, termination is free "
         "of charge and takes place within a maximum of 30 days after your decision, unless a conforming version "
         "can be retained.\n"
         "No additional cost.\n"
         "https://updates.parlomo.test/account\n"
         "https://updates.parlomo.test/resolution\n"
         "Notice: update-1.6.0-2026-03-02"},
    };
    // Each shape is rendered in both languages and compared whole, so any changed word, space or
    // line order fails the row.
    for (const auto& row : rows) {
        const UpdatePolicy policy = policy_of(row.keys);
        const std::string french = update_notice_text(policy, true);
        const std::string english = update_notice_text(policy, false);
        EXPECT_EQ(french, row.french) << row.shape;
        EXPECT_EQ(english, row.english) << row.shape;
        // Equal line counts keep the two languages aligned line for line, even where an optional
        // line such as the automatic-installation date is dropped from both.
        EXPECT_EQ(std::count(french.begin(), french.end(), '\n'), std::count(english.begin(), english.end(), '\n'))
            << row.shape;
    }
    // The typographic apostrophe of the necessary sentence, the ASCII one of the other.
    EXPECT_NE(update_notice_text(policy_of(testing::necessary_policy_keys()), true).find("l\xe2\x80\x99installer"),
              std::string::npos);
}

TEST(NoticeText, policy_texts_go_in_unchanged_and_the_text_never_ends_with_a_line_end) {
    Json keys = testing::optional_policy_keys();
    // The summaries carry leading and trailing spaces and line ends, to show that the text copies
    // them as they are.
    keys["summary"] = testing::bilingual("  Première ligne\nseconde ligne  ", "First line\nsecond line\n");
    keys["instructions"]["en"] = " Spaced ";
    const UpdatePolicy policy = policy_of(keys);
    const std::string french = update_notice_text(policy, true);
    const std::string english = update_notice_text(policy, false);
    EXPECT_NE(french.find("\n\n  Première ligne\nseconde ligne  \n\n"), std::string::npos) << french;
    // The English summary's own final line end stays, so three line ends come before
    // "Consequences": its own plus the blank line that the layout adds.
    EXPECT_NE(english.find("\n\nFirst line\nsecond line\n\n\nConsequences"), std::string::npos) << english;
    // The leading space of the instructions follows the label's space, giving two spaces. The
    // trailing space is kept as well.
    EXPECT_NE(english.find("\nInstructions:  Spaced \n"), std::string::npos) << english;
    // The text still ends on a character other than a line end, even when a policy string inside
    // it ends with one.
    EXPECT_NE(french.back(), '\n');
    EXPECT_NE(english.back(), '\n');
}

}  // namespace
}  // namespace parlomo
