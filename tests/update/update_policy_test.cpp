/*
 * Tests the parsing of update policy payloads, the choice of update action and the UTC formatting
 * of update timestamps. Each rule test starts from a valid necessary or optional payload from the
 * test support, changes one thing, and passes the result through reread and outcome. outcome turns
 * the parser's RuntimeError into its message text, so every row checks which rule rejected the
 * payload. The action test walks a policy past its install and automatic-installation moments with
 * each stored decision. The timestamp test checks rounding to the second and the rejection of
 * values outside the year range 0001 to 9999.
 */
#include "update/update_policy.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/errors.h"
#include "update/update_json.h"
#include "update/update_test_support.h"
#include "update/update_tokens.h"

namespace parlomo {
namespace {

using testing::DAY_MS;
using testing::TEST_PUBLISHED_AT;

// General rejection message: the rows expect it for missing or mistyped keys, out-of-range
// numbers, bad patterns and addresses outside the trusted hosts.
constexpr const char* M1 = "Politique de mise à jour invalide.";
// Expected when the notice id fits its pattern but its version or date does not match the
// payload's version and the UTC date of published_at.
constexpr const char* M2 = "Identifiant d'avis de mise à jour incohérent.";
// Expected for an optional update that carries an automatic installation date or is legacy
// eligible.
constexpr const char* M3 = "Mise à jour facultative non sûre.";
// Expected when automatic_install_after comes before install_at plus UPDATE_NOTICE_MINIMUM_MS.
constexpr const char* M4 = "Installation automatique non sûre.";
// Expected for a legacy-eligible policy with no automatic installation date.
constexpr const char* M5 = "Transition historique invalide.";
// Expected for a necessary update whose remedy is not necessary_information or carries a
// rollback_version or resolution_url, even an empty one.
constexpr const char* M6 = "Information de mise à jour nécessaire invalide.";
// Expected for optional remedies that break their rules, including a resolution_url over http or
// on an untrusted host.
constexpr const char* M7 = "Remède de mise à jour facultative invalide.";
// Marker for a payload that parses; no rejection message in this file has this text.
constexpr const char* PASSES = "passes";

// Only RuntimeError is turned into text. Any other exception escapes and fails the test instead of
// comparing as a message.
std::string outcome(const Json& payload) {
    try {
        // Parsed against the per-process test key's trust, whose hosts are the test update hosts.
        parse_update_policy(payload, testing::test_signer().trust());
    } catch (const RuntimeError& error) {
        return error.what();
    }
    return PASSES;
}

// Round-trips through the token JSON reader, so 1.0 stays a fraction and big numbers stay big.
Json reread(const Json& payload) { return parse_update_json(json_compact(payload), "payload"); }

TEST(UpdatePolicy, a_valid_payload_becomes_the_twenty_field_record) {
    const UpdatePolicy necessary = parse_update_policy(testing::necessary_policy_keys(), testing::test_signer().trust());
    UpdatePolicy expected;
    expected.version = "1.6.0";
    expected.classification = "necessary";
    expected.reason_code = "security_fix";
    expected.reason_fr = "Correctif de sécurité";
    expected.reason_en = "Security fix";
    expected.summary_fr = "Corrige une faille.";
    expected.summary_en = "Fixes a flaw.";
    expected.consequences_fr = "La faille reste ouverte.";
    expected.consequences_en = "The flaw stays open.";
    expected.instructions_fr = "Installez la mise à jour.";
    expected.instructions_en = "Install the update.";
    expected.published_at = TEST_PUBLISHED_AT;
    expected.install_at = TEST_PUBLISHED_AT + DAY_MS;
    // Published plus 8 days is install_at plus 7 days, the exact minimum gap the rule rows accept.
    expected.automatic_install_after = TEST_PUBLISHED_AT + 8 * DAY_MS;
    // The id joins the version with the UTC date of published_at.
    expected.notice_id = "update-1.6.0-2026-03-02";
    expected.account_url = "https://updates.parlomo.test/account";
    expected.remedy_kind = "necessary_information";
    expected.legacy_eligible = true;
    // Compares the whole record, so fields left unset here, such as rollback_version and
    // resolution_url, must be empty in the parsed record too.
    EXPECT_EQ(necessary, expected);

    const UpdatePolicy optional = parse_update_policy(testing::optional_policy_keys(), testing::test_signer().trust());
    EXPECT_EQ(optional.classification, "optional");
    EXPECT_EQ(optional.rollback_version, "1.5.119");
    EXPECT_EQ(optional.resolution_url, "https://updates.parlomo.test/resolution");
    // An optional policy parses with no automatic installation date.
    EXPECT_FALSE(optional.automatic_install_after);

    // Texts are kept as sent, leading blanks and line breaks included.
    Json spaced = testing::necessary_policy_keys();
    // Leading and trailing blanks plus a line break, to show they are kept in the text and not
    // trimmed.
    spaced["summary"]["fr"] = "  deux\nlignes ";
    EXPECT_EQ(parse_update_policy(spaced, testing::test_signer().trust()).summary_fr, "  deux\nlignes ");
}

TEST(UpdatePolicy, every_rule_fails_with_its_own_message) {
    using Change = std::function<void(Json&)>;
    struct Row {
        const char* name;
        bool optional;  // start from the optional policy rather than the necessary one
        Change change;
        const char* expected;
    };
    // The helpers return closures that copy the key and value, so each row owns its change and can
    // run after the helper returns.
    const auto set = [](const char* key, Json value) { return [key, value](Json& p) { p[key] = value; }; };
    const auto set_in = [](const char* map, const char* key, Json value) {
        return [map, key, value](Json& p) { p[map][key] = value; };
    };
    const auto erase = [](const char* key) { return [key](Json& p) { p.erase(key); }; };
    const auto erase_in = [](const char* map, const char* key) { return [map, key](Json& p) { p[map].erase(key); }; };
    // The base install date of both starting payloads, one day after publication.
    const int64_t install_at = TEST_PUBLISHED_AT + DAY_MS;
    const int64_t max = MAX_UPDATE_TIMESTAMP_MS;

    // Each row names its case, picks its starting payload, applies one change and gives the
    // expected message or PASSES.
    const std::vector<Row> rows{
        {"necessary as issued", false, [](Json&) {}, PASSES},
        {"optional as issued", true, [](Json&) {}, PASSES},
        // Maps and presence of keys.
        {"reason missing", false, erase("reason"), M1},
        {"summary a string", false, set("summary", "text"), M1},
        {"remedy an array", false, set("remedy", Json::array()), M1},
        {"notice missing", false, erase("notice"), M1},
        {"automatic_install_after missing", false, erase("automatic_install_after"), M1},
        {"automatic_install_after null", false,
         [](Json& p) {
             // A null automatic date passes only when legacy_eligible is also cleared. Otherwise
             // the legacy rule fails with M5.
             p["automatic_install_after"] = nullptr;
             p["legacy_eligible"] = false;
         },
         PASSES},
        {"automatic_install_after a fraction", false, set("automatic_install_after", 1.5), M1},
        {"automatic_install_after true", false, set("automatic_install_after", true), M1},
        {"rollback_version missing", false, erase_in("remedy", "rollback_version"), M1},
        {"rollback_version a number", false, set_in("remedy", "rollback_version", 5), M1},
        {"resolution_url missing", false, erase_in("remedy", "resolution_url"), M1},
        {"resolution_url false", false, set_in("remedy", "resolution_url", false), M1},
        {"legacy_eligible missing", false, erase("legacy_eligible"), M1},
        {"legacy_eligible a number", false, set("legacy_eligible", 1), M1},
        {"legacy_eligible a string", false, set("legacy_eligible", "true"), M1},
        // Strings.
        {"version blank", false, set("version", " \t"), M1},
        {"version a number", false, set("version", 1.6), M1},
        {"reason text only spaces", false, set_in("reason", "en", "   "), M1},
        {"reason text only no-break spaces", false, set_in("reason", "fr", "\u00a0\u2003"), M1},
        {"reason text with leading spaces", false, set_in("reason", "fr", "  ok"), PASSES},
        {"summary without en", false, erase_in("summary", "en"), M1},
        {"notice id missing", false, erase_in("notice", "id"), M1},
        {"remedy kind empty", false, set_in("remedy", "kind", ""), M1},
        {"unknown keys ignored", false,
         [](Json& p) {
             // Unknown top-level keys and extra languages are ignored, even with empty text.
             p["extra"] = 1;
             p["reason"]["de"] = "";
         },
         PASSES},
        // Integers.
        {"published_at true", false, set("published_at", true), M1},
        {"published_at with a fraction", false, set("published_at", 1772445600000.5), M1},
        {"published_at written with a fraction", false, set("published_at", 1772445600000.0), M1},
        {"published_at a string", false, set("published_at", "1772445600000"), M1},
        {"install_at true", false, set("install_at", true), M1},
        {"install_at beyond 64 bits", false, set("install_at", UINT64_MAX), M1},
        {"additional_cost_cents true", false, set("additional_cost_cents", true), M1},
        {"additional_cost_cents 0.0", false, set("additional_cost_cents", 0.0), M1},
        {"additional_cost_cents a string", false, set("additional_cost_cents", "0"), M1},
        {"additional_cost_cents 1", false, set("additional_cost_cents", 1), M1},
        {"additional_cost_cents missing", false, erase("additional_cost_cents"), M1},
        // Classification, reason code, identifier.
        {"classification unknown", false, set("classification", "recommended"), M1},
        {"classification in capitals", false, set("classification", "Necessary"), M1},
        {"reason code of 2", false, set("reason_code", "ab"), M1},
        {"reason code of 3", false, set("reason_code", "abc"), PASSES},
        {"reason code of 80", false, set("reason_code", std::string(80, 'a')), PASSES},
        {"reason code of 81", false, set("reason_code", std::string(81, 'a')), M1},
        {"reason code with a capital", false, set("reason_code", "Security_fix"), M1},
        {"reason code with a hyphen", false, set("reason_code", "security-fix"), M1},
        {"reason code with a line end", false, set("reason_code", "security\n"), M1},
        {"notice id out of pattern", false, set_in("notice", "id", "update-1.6-2026-03-02"), M1},
        {"notice id with a suffix", false, set_in("notice", "id", "update-1.6.0-2026-03-02x"), M1},
        {"notice id with a slash", false, set_in("notice", "id", "update-1.6.0-2026-03-0/"), M1},
        {"notice id of another version", false, set_in("notice", "id", "update-1.6.1-2026-03-02"), M2},
        {"notice id with the local date", false, set_in("notice", "id", "update-1.6.0-2026-03-03"), M2},
        {"version with a suffix", false,
         [](Json& p) {
             // With the suffix in both places, the id no longer fits its pattern (M1). With the
             // suffix only in the version, the id fits but mismatches (M2).
             p["version"] = "1.6.0-beta";
             p["notice"]["id"] = "update-1.6.0-beta-2026-03-02";
         },
         M1},
        {"version with a suffix, identifier in pattern", false, set("version", "1.6.0-beta"), M2},
        // Timestamps.
        {"published_at 0", false, set("published_at", 0), M1},
        {"published_at negative", false, set("published_at", -1), M1},
        {"published_at 1", false,
         [](Json& p) {
             // The smallest accepted timestamp; the id date follows it to 1970-01-01.
             p["published_at"] = 1;
             p["notice"]["id"] = "update-1.6.0-1970-01-01";
         },
         PASSES},
        {"published_at beyond the last timestamp", false, set("published_at", max + 1), M1},
        {"install_at equal to published_at", false,
         [](Json& p) {
             // install_at may equal published_at. The automatic date moves with it to keep exactly
             // the seven-day gap.
             p["install_at"] = TEST_PUBLISHED_AT;
             p["automatic_install_after"] = TEST_PUBLISHED_AT + 7 * DAY_MS;
         },
         PASSES},
        {"install_at before published_at", false, set("install_at", TEST_PUBLISHED_AT - 1), M1},
        {"install_at the last timestamp", true, set("install_at", max), PASSES},
        {"install_at beyond the last timestamp", true, set("install_at", max + 1), M1},
        {"automatic installation at the last timestamp", false, set("automatic_install_after", max), PASSES},
        {"automatic installation beyond the last timestamp", false, set("automatic_install_after", max + 1), M1},
        // Addresses.
        {"account_url over http", false, set_in("notice", "account_url", "http://updates.parlomo.test/a"), M1},
        {"account_url on another host", false, set_in("notice", "account_url", "https://parlomo.evil/a"), M1},
        {"resolution_url over http", true, set_in("remedy", "resolution_url", "http://updates.parlomo.test/r"), M7},
        {"resolution_url on another host", true, set_in("remedy", "resolution_url", "https://evil.test/r"), M7},
        // Optional updates.
        {"optional with an automatic installation", true, set("automatic_install_after", install_at + 8 * DAY_MS), M3},
        {"optional and legacy eligible", true, set("legacy_eligible", true), M3},
        {"optional with necessary information", true, set_in("remedy", "kind", "necessary_information"), M7},
        {"optional without resolution_url", true, set_in("remedy", "resolution_url", nullptr), M7},
        {"retain_previous without rollback", true, set_in("remedy", "rollback_version", nullptr), M7},
        {"retain_previous with an empty rollback", true, set_in("remedy", "rollback_version", ""), M7},
        {"retain_previous with a blank rollback", true, set_in("remedy", "rollback_version", " "), PASSES},
        {"contract_resolution without rollback", true,
         [](Json& p) {
             // contract_resolution may have a null rollback_version but not an empty one.
             // retain_previous needs a non-empty one, where a single space is enough.
             p["remedy"]["kind"] = "contract_resolution";
             p["remedy"]["rollback_version"] = nullptr;
         },
         PASSES},
        {"contract_resolution with an empty rollback", true,
         [](Json& p) {
             p["remedy"]["kind"] = "contract_resolution";
             p["remedy"]["rollback_version"] = "";
         },
         M7},
        // Necessary updates.
        {"automatic installation exactly seven days after", false,
         set("automatic_install_after", install_at + UPDATE_NOTICE_MINIMUM_MS), PASSES},
        {"automatic installation one millisecond early", false,
         set("automatic_install_after", install_at + UPDATE_NOTICE_MINIMUM_MS - 1), M4},
        {"automatic installation before the proposed date", false, set("automatic_install_after", install_at - 1), M4},
        {"legacy without automatic installation", false, set("automatic_install_after", nullptr), M5},
        {"necessary with a resolution_url", false,
         set_in("remedy", "resolution_url", "https://updates.parlomo.test/r"), M6},
        {"necessary with a rollback_version", false, set_in("remedy", "rollback_version", "1.5.119"), M6},
        {"necessary with an empty rollback_version", false, set_in("remedy", "rollback_version", ""), M6},
        {"necessary with retain_previous", false, set_in("remedy", "kind", "retain_previous"), M6},
    };
    // Every row starts from a fresh copy of its base payload, so changes never carry over between
    // rows.
    for (const auto& row : rows) {
        Json payload = row.optional ? testing::optional_policy_keys() : testing::necessary_policy_keys();
        row.change(payload);
        // The row name is streamed so a failing case is identified.
        EXPECT_EQ(outcome(reread(payload)), row.expected) << row.name;
    }
}

// Checks update_policy_action against the clock and the stored decision.
TEST(UpdatePolicy, the_action_follows_the_moment_and_the_stored_decision) {
    UpdatePolicy necessary = parse_update_policy(testing::necessary_policy_keys(), testing::test_signer().trust());
    // A necessary policy without automatic installation. legacy_eligible is cleared too, as the
    // parser requires for such a policy.
    UpdatePolicy manual = necessary;
    manual.automatic_install_after.reset();
    manual.legacy_eligible = false;
    const UpdatePolicy optional = parse_update_policy(testing::optional_policy_keys(), testing::test_signer().trust());
    const int64_t install_at = necessary.install_at;
    // Dereferenced without a check; the necessary test payload always has an automatic date.
    const int64_t automatic = *necessary.automatic_install_after;
    using A = UpdateAction;
    const std::optional<std::string> none;
    struct Row {
        const UpdatePolicy* policy;
        int64_t now;
        std::optional<std::string> decision;
        UpdateAction expected;
    };
    // Optional before install_at: refused stays refused, anything else is notice only. From
    // install_at: accepted installs and other decisions prompt. Necessary before install_at is
    // notice only whatever the decision. From install_at only accepted installs, and from the
    // automatic date every decision installs. The manual policy still prompts a year later.
    const std::vector<Row> rows{
        {&optional, install_at - 1, "refused", A::refused},
        {&optional, install_at, "refused", A::refused},
        {&optional, install_at - 1, none, A::notice_only},
        {&optional, install_at - 1, "accepted", A::notice_only},
        {&optional, install_at, none, A::prompt_optional},
        {&optional, install_at, "later", A::prompt_optional},
        {&optional, install_at, "accepted", A::install_required},
        {&necessary, install_at - 1, "refused", A::notice_only},
        {&necessary, install_at - 1, "accepted", A::notice_only},
        {&necessary, install_at, none, A::prompt_necessary},
        {&necessary, install_at, "refused", A::prompt_necessary},
        {&necessary, install_at, "later", A::prompt_necessary},
        {&necessary, install_at, "accepted", A::install_required},
        {&necessary, automatic - 1, "later", A::prompt_necessary},
        {&necessary, automatic, none, A::install_required},
        {&necessary, automatic, "refused", A::install_required},
        {&manual, automatic + 365 * DAY_MS, "later", A::prompt_necessary},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(update_action_text(update_policy_action(*row.policy, row.now, row.decision)),
                  update_action_text(row.expected))
            << row.policy->classification << " at " << row.now - install_at << " ms, " << row.decision.value_or("none");
    }
}

// Checks that _format_update_timestamp floors milliseconds to the second and rejects values
// outside its range.
TEST(UpdatePolicy, timestamps_are_written_in_utc_to_the_second) {
    // Flooring works toward negative infinity: 1999 gives second 1, -1 and -1000 both give
    // 23:59:59, and -1001 gives 23:59:58. The last two rows are the range ends, 9999-12-31
    // 23:59:59 and 0001-01-01.
    const std::vector<std::pair<int64_t, std::string>> rows{
        {0, "1970-01-01 00:00:00 UTC"},
        {1999, "1970-01-01 00:00:01 UTC"},
        {-1, "1969-12-31 23:59:59 UTC"},
        {-1000, "1969-12-31 23:59:59 UTC"},
        {-1001, "1969-12-31 23:59:58 UTC"},
        {TEST_PUBLISHED_AT, "2026-03-02 10:00:00 UTC"},
        {951782400000, "2000-02-29 00:00:00 UTC"},
        {4107542399999, "2100-02-28 23:59:59 UTC"},
        {MAX_UPDATE_TIMESTAMP_MS, "9999-12-31 23:59:59 UTC"},
        {-62135596800000, "0001-01-01 00:00:00 UTC"},
    };
    for (const auto& [value, text] : rows) EXPECT_EQ(_format_update_timestamp(value), text) << value;

    // One millisecond past each end of the range, plus the int64 extremes.
    for (int64_t bad : {MAX_UPDATE_TIMESTAMP_MS + 1, int64_t{-62135596800001}, INT64_MAX, INT64_MIN}) {
        try {
            _format_update_timestamp(bad);
            // Reached only if no exception was thrown.
            ADD_FAILURE() << bad << " formatted";
        } catch (const RuntimeError& error) {
            EXPECT_STREQ(error.what(), "invalid update timestamp");
            // The parser's error must keep the underlying std::out_of_range as its nested cause.
            EXPECT_THROW(std::rethrow_if_nested(error), std::out_of_range) << "the cause is kept";
        }
    }
}

}  // namespace
}  // namespace parlomo
