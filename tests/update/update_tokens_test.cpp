/*
 * Tests the update token checks: the time envelope, how integer claims are read from JSON, strict
 * JSON parsing with a depth limit, signed notice and manifest verification, address splitting, and
 * version comparison. Most tests run a table of rows through one checker and compare the outcome
 * with the expected error message. `runtime_message` turns each call into either the text of a
 * thrown RuntimeError or "passes". The verifier tests sign payloads with `test_signer()` and check
 * them against its trust; tokens from `other_signer()` must fail on their signature.
 */
#include "update/update_tokens.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "update/update_json.h"
#include "update/update_test_support.h"

namespace parlomo {
namespace {

using testing::DAY_MS;
using testing::test_signer;

constexpr const char* ENVELOPE = "Claims temporels de mise à jour invalides.";
constexpr const char* MANIFEST = "Manifeste de mise à jour invalide.";

// Only RuntimeError is caught and turned into its message, so any other exception type propagates
// out of the test and gtest reports it instead of comparing a message.
std::string runtime_message(const std::function<void()>& call) {
    try {
        call();
    } catch (const RuntimeError& error) {
        return error.what();
    }
    // The sentinel that the tables compare against when a row is expected to pass; it can never
    // equal one of the error messages.
    return "passes";
}

// A payload read the way a token's payload is read, so numbers keep their JSON form.
Json claims(const std::string& json) { return parse_update_json(json, "claims"); }

TEST(UpdateEnvelope, every_timestamp_bound_holds_to_the_millisecond) {
    // A fixed clock keeps every row reproducible; skew and max are the library's own bounds, so
    // the rows follow them if they change.
    const int64_t now = 1772445600000;
    const int64_t skew = UPDATE_TOKEN_CLOCK_SKEW_MS;
    const int64_t max = MAX_UPDATE_TIMESTAMP_MS;
    struct Row {
        const char* name;
        int64_t now;
        int64_t issued_at;
        int64_t valid_until;
        bool passes;
    };
    // The rows pin each bound at its edge and one millisecond past it: issued_at must be above 0
    // and at most now plus the skew; valid_until must be no earlier than now or issued_at; neither
    // may exceed the last timestamp. With now = 2000 and valid_until = 1999, the row fails.
    const std::vector<Row> rows{
        {"issued now, valid a day", now, now, now + DAY_MS, true},
        {"issued exactly the skew ahead", now, now + skew, now + skew, true},
        {"issued one millisecond beyond the skew", now, now + skew + 1, now + skew + 1, false},
        {"issued long ago, still valid", now, 1, now, true},
        {"issued at 0", now, 0, now + DAY_MS, false},
        {"issued before the epoch", now, -1, now + DAY_MS, false},
        {"valid until now", now, now - DAY_MS, now, true},
        {"valid until one millisecond ago", now, now - DAY_MS, now - 1, false},
        {"valid until issued", now, now, now, true},
        {"valid until one millisecond before issued", now, now + 10, now + 9, false},
        {"valid until the last timestamp", now, now, max, true},
        {"valid until one millisecond beyond the last timestamp", now, now, max + 1, false},
        {"issued at the last timestamp", max, max, max, true},
        {"issued beyond the last timestamp", max, max + 1, max + 1, false},
        {"a clock far in the past", INT64_MIN, 1, 1, false},
        {"a clock far in the future", INT64_MAX, 1, max, false},
    };
    for (const auto& row : rows) {
        // Built directly as a Json object, so every claim here is a true integer and only the
        // values decide the outcome.
        Json payload{{"v", 1}, {"issued_at", row.issued_at}, {"valid_until", row.valid_until}};
        EXPECT_EQ(runtime_message([&] { _validate_update_token_envelope(payload, row.now); }),
                  row.passes ? "passes" : ENVELOPE)
            << row.name;
    }
}

TEST(UpdateEnvelope, claims_must_be_json_integers_of_64_bits) {
    // Both times are valid against `now`, so each failing row fails on the one claim it changes.
    const std::string times = R"("issued_at": 1772445600000, "valid_until": 1772532000000)";
    const int64_t now = 1772445600000;
    const std::vector<std::pair<std::string, bool>> rows{
        {R"({"v": 1, )" + times + "}", true},
        {R"({"v": 1.0, )" + times + "}", false},
        {R"({"v": 1e0, )" + times + "}", false},
        {R"({"v": true, )" + times + "}", false},
        {R"({"v": "1", )" + times + "}", false},
        {R"({"v": 2, )" + times + "}", false},
        {R"({"v": null, )" + times + "}", false},
        {"{" + times + "}", false},
        {R"({"v": 18446744073709551617, )" + times + "}", false},
        {R"({"v": 1, "issued_at": 1772445600000.0, "valid_until": 1772532000000})", false},
        {R"({"v": 1, "issued_at": 1.7724456e12, "valid_until": 1772532000000})", false},
        {R"({"v": 1, "issued_at": "1772445600000", "valid_until": 1772532000000})", false},
        {R"({"v": 1, "issued_at": 1772445600000, "valid_until": 18446744073709551615})", false},
        {R"({"v": 1, "issued_at": 1772445600000, "valid_until": 9223372036854775808})", false},
        {R"({"v": 1, "issued_at": 1772445600000, "valid_until": 99999999999999999999999})", false},
        {R"({"v": 1, "issued_at": 1772445600000, "valid_until": true})", false},
        {R"({"v": 1, "issued_at": 1772445600000})", false},
    };
    for (const auto& [json, passes] : rows) {
        // Parsed from text rather than built, so 1.0 and 1e0 stay floating-point values instead of
        // becoming integers.
        const Json payload = claims(json);
        EXPECT_EQ(runtime_message([&] { _validate_update_token_envelope(payload, now); }), passes ? "passes" : ENVELOPE)
            << json;
    }
}

TEST(UpdateJson, integers_are_integers_and_never_wrap) {
    EXPECT_EQ(json_integer(claims("5")), 5);
    EXPECT_EQ(json_integer(claims("-5")), -5);
    // Negative zero is read as the integer 0, not as a float.
    EXPECT_EQ(json_integer(claims("-0")), 0);
    EXPECT_EQ(json_integer(claims("9223372036854775807")), INT64_MAX);
    // An unsigned value above INT64_MAX saturates at INT64_MAX instead of wrapping to a negative
    // number.
    EXPECT_EQ(json_integer(claims("18446744073709551615")), INT64_MAX);
    // Each of these must be refused by both helpers: booleans, floats written with a point or an
    // exponent, strings, null, arrays, and values outside every 64-bit range.
    for (const char* not_integer : {"true", "false", "1.0", "1e3", "1E3", "\"1\"", "null", "[1]", "-9223372036854775809",
                                    "18446744073709551616"}) {
        EXPECT_FALSE(json_integer(claims(not_integer))) << not_integer;
        EXPECT_FALSE(is_json_integer(claims(not_integer))) << not_integer;
    }
}

TEST(UpdateJson, outside_json_is_strict_and_bounded_in_depth) {
    // Nesting exactly MAX_UPDATE_JSON_DEPTH deep is still accepted, so the limit is inclusive.
    EXPECT_NO_THROW(claims(std::string(MAX_UPDATE_JSON_DEPTH, '[') + std::string(MAX_UPDATE_JSON_DEPTH, ']')));
    // The rejected inputs: one level too deep, a very deep opening run, a leading byte-order mark,
    // a trailing comma, NaN, content after the first value, an invalid UTF-8 byte inside a string,
    // and empty input. All of them throw ValueError.
    for (const std::string& bad : {std::string(MAX_UPDATE_JSON_DEPTH + 1, '[') + std::string(MAX_UPDATE_JSON_DEPTH + 1, ']'),
                                   std::string(100000, '['), std::string("\xEF\xBB\xBF{}"), std::string("{\"a\": 1,}"),
                                   std::string("{\"a\": NaN}"), std::string("{} {}"), std::string("{\"a\": \"\xff\"}"),
                                   std::string("")}) {
        // Only the first 20 characters are printed, so the 100000-bracket input does not flood the
        // failure output.
        EXPECT_THROW(claims(bad), ValueError) << bad.substr(0, 20);
    }
}

TEST(UpdateTokens, a_notice_and_a_manifest_verify_whole_and_not_as_each_other) {
    const auto& signer = test_signer();
    Json notice_payload = testing::notice_payload();
    // A claim the verifier does not know about is kept, and the verified payload must still equal
    // the signed one exactly.
    notice_payload["future_claim"] = Json{{"kept", true}};
    const UpdateNotice notice = verify_update_notice(signer.token(notice_payload), signer.trust());
    EXPECT_EQ(notice.payload, notice_payload);

    const Json manifest_payload = testing::manifest_payload();
    const UpdateManifest manifest = verify_update_manifest(signer.token(manifest_payload), signer.trust());
    EXPECT_EQ(manifest.payload, manifest_payload);
    // These expected values come from the defaults of `testing::manifest_payload()`.
    EXPECT_EQ(manifest.url, "https://downloads.parlomo.test/Parlomo-Linux-1.6.0.tar.gz");
    EXPECT_EQ(manifest.sha256, std::string(64, 'a'));
    EXPECT_EQ(manifest.size, 1048576);

    // A valid signature is not enough: each verifier also checks the claims that tell a notice
    // from a manifest, so a token of one kind fails as the other.
    EXPECT_EQ(runtime_message([&] { verify_update_notice(signer.token(manifest_payload), signer.trust()); }),
              "Avis de mise à jour invalide.");
    EXPECT_EQ(runtime_message([&] { verify_update_manifest(signer.token(notice_payload), signer.trust()); }), MANIFEST);
    Json other_platform = notice_payload;
    // A platform other than the one the verifier expects makes an otherwise good notice invalid.
    other_platform["platform"] = "windows";
    EXPECT_EQ(runtime_message([&] { verify_update_notice(signer.token(other_platform), signer.trust()); }),
              "Avis de mise à jour invalide.");
    // A token signed by another key fails on its signature before anything else is read.
    EXPECT_EQ(runtime_message([&] { verify_update_notice(testing::other_signer().token(notice_payload), signer.trust()); }),
              "Signature invalide.");
}

TEST(UpdateTokens, the_clock_is_read_once_after_the_signature_and_judges_the_envelope) {
    const auto& signer = test_signer();
    Json payload = testing::notice_payload();
    // Tiny timestamps make the clock values given to `at` easy to compare with the bounds.
    payload["issued_at"] = 1000;
    payload["valid_until"] = 2000;
    const std::string token = signer.token(payload);
    int reads = 0;
    // Makes a clock that always returns `now` and counts each call in `reads`, which is shared by
    // every clock it makes.
    const auto at = [&reads](int64_t now) {
        return [&reads, now] {
            ++reads;
            return now;
        };
    };
    // valid_until is inclusive: at 2000 the token passes, and at 2001 it fails with the envelope
    // message.
    EXPECT_NO_THROW(verify_update_notice(token, signer.trust(), at(2000)));
    EXPECT_EQ(runtime_message([&] { verify_update_notice(token, signer.trust(), at(2001)); }), ENVELOPE);
    // One read per verification: two calls give two reads.
    EXPECT_EQ(reads, 2);
    EXPECT_THROW(verify_update_notice(testing::other_signer().token(payload), signer.trust(), at(2000)), RuntimeError);
    // The signature fails before the clock is asked, so the count stays at 2.
    EXPECT_EQ(reads, 2) << "no clock read for a token whose signature fails";
}

TEST(UpdateTokens, manifest_archive_claims_are_checked_exactly) {
    const auto& signer = test_signer();
    const std::string host_url = "https://downloads.parlomo.test/a.tar.gz";
    struct Row {
        const char* name;
        std::function<void(Json&)> change;
        bool passes;
    };
    const std::vector<Row> rows{
        {"as issued", [](Json&) {}, true},
        {"sha256 in upper case", [](Json& p) { p["sha256"] = std::string(64, 'A'); }, false},
        {"sha256 of 63 characters", [](Json& p) { p["sha256"] = std::string(63, 'a'); }, false},
        {"sha256 of 65 characters", [](Json& p) { p["sha256"] = std::string(65, 'a'); }, false},
        {"sha256 with a non-hex letter", [](Json& p) { p["sha256"] = std::string(63, 'a') + "g"; }, false},
        {"sha256 missing", [](Json& p) { p.erase("sha256"); }, false},
        {"sha256 a number", [](Json& p) { p["sha256"] = 1; }, false},
        {"size 0", [](Json& p) { p["size"] = 0; }, false},
        {"size 1", [](Json& p) { p["size"] = 1; }, true},
        {"size the maximum", [](Json& p) { p["size"] = MAX_UPDATE_ARTIFACT_BYTES; }, true},
        {"size one above the maximum", [](Json& p) { p["size"] = MAX_UPDATE_ARTIFACT_BYTES + 1; }, false},
        {"size 1.5", [](Json& p) { p["size"] = 1.5; }, false},
        {"size 1.0", [](Json& p) { p["size"] = 1.0; }, false},
        {"size true", [](Json& p) { p["size"] = true; }, false},
        {"size as digits", [](Json& p) { p["size"] = "1048576"; }, false},
        {"size beyond 64 bits", [](Json& p) { p["size"] = UINT64_MAX; }, false},
        {"size missing", [](Json& p) { p.erase("size"); }, false},
        {"url in capitals", [](Json& p) { p["url"] = "HTTPS://DOWNLOADS.PARLOMO.TEST/A.TAR.GZ"; }, true},
        {"url with user and port", [](Json& p) { p["url"] = "https://user:pw@updates.parlomo.test:8443/a"; }, true},
        {"url over plain http", [](Json& p) { p["url"] = "http://downloads.parlomo.test/a.tar.gz"; }, false},
        {"url on a host ending with an allowed name",
         [](Json& p) { p["url"] = "https://evil-downloads.parlomo.test/a"; }, false},
        {"url on a sub-domain", [](Json& p) { p["url"] = "https://x.downloads.parlomo.test/a"; }, false},
        {"url with a trailing dot", [](Json& p) { p["url"] = "https://downloads.parlomo.test./a"; }, false},
        {"url with the allowed host as user", [](Json& p) { p["url"] = "https://downloads.parlomo.test@evil.test/a"; },
         false},
        {"url missing", [](Json& p) { p.erase("url"); }, false},
        {"url a number", [](Json& p) { p["url"] = 5; }, false},
        {"product of a notice", [](Json& p) { p["product"] = "sorell-update-notice"; }, false},
        {"another platform", [](Json& p) { p["platform"] = "Linux"; }, false},
    };
    for (const auto& row : rows) {
        Json payload = testing::manifest_payload();
        // Every row starts from an allowed host, so each row tests only the claim it changes.
        payload["url"] = host_url;
        row.change(payload);
        EXPECT_EQ(runtime_message([&] { verify_update_manifest(signer.token(payload), signer.trust()); }),
                  row.passes ? "passes" : MANIFEST)
            << row.name;
    }
    // An unbalanced bracket in the address throws ValueError out of verification instead of giving
    // the manifest message.
    Json unbalanced = testing::manifest_payload();
    unbalanced["url"] = "https://[downloads.parlomo.test/a";
    EXPECT_THROW(verify_update_manifest(signer.token(unbalanced), signer.trust()), ValueError);
}

TEST(UpdateAddress, web_addresses_are_split_after_the_generic_syntax) {
    struct Row {
        const char* address;
        const char* scheme;
        const char* host;
        bool secure;
    };
    // Scheme and host come back lower-cased. The user part is cut at the last '@', the port is
    // dropped even when it is not a number, and brackets around a host are removed. A backslash
    // does not end the user part, so the last row's host is evil.test.
    const std::vector<Row> rows{
        {"https://updates.parlomo.test/account", "https", "updates.parlomo.test", true},
        {"HTTPS://Updates.Parlomo.TEST", "https", "updates.parlomo.test", true},
        {"https://updates.parlomo.test?x#y", "https", "updates.parlomo.test", true},
        {"https://a@b@updates.parlomo.test:1/", "https", "updates.parlomo.test", true},
        {"https://updates.parlomo.test:notaport", "https", "updates.parlomo.test", true},
        {"https://[::1]:443/", "https", "::1", false},
        {"https://[Updates.Parlomo.Test]/", "https", "updates.parlomo.test", true},
        {"https:updates.parlomo.test", "https", "", false},
        {"https:///updates.parlomo.test", "https", "", false},
        {"//updates.parlomo.test/", "", "updates.parlomo.test", false},
        {"updates.parlomo.test", "", "", false},
        {"1https://updates.parlomo.test", "", "", false},
        {"ht tps://updates.parlomo.test", "", "", false},
        {" https://updates.parlomo.test", "", "", false},
        {"http://updates.parlomo.test", "http", "updates.parlomo.test", false},
        {"https://updates.parlomo.test.evil.test", "https", "updates.parlomo.test.evil.test", false},
        {"https://updates.parlomo.test\\@evil.test", "https", "evil.test", false},
        {"", "", "", false},
    };
    const UpdateTrust trust = test_signer().trust();
    for (const auto& row : rows) {
        const UpdateAddress address = split_update_address(row.address);
        EXPECT_EQ(address.scheme, row.scheme) << row.address;
        EXPECT_EQ(address.host, row.host) << row.address;
        // Only https with the trust's allowed host is secure; a loopback address in brackets and a
        // host that merely contains the allowed name both fail.
        EXPECT_EQ(_secure_parlomo_url(row.address, trust), row.secure) << row.address;
    }
    // Brackets that do not pair up inside the address part throw rather than giving an empty host.
    for (const char* unbalanced : {"https://[::1/", "https://::1]/", "https://u[@host/"}) {
        EXPECT_THROW(split_update_address(unbalanced), ValueError) << unbalanced;
    }
    // Brackets after the authority are path, not host.
    EXPECT_EQ(split_update_address("https://updates.parlomo.test/[x").host, "updates.parlomo.test");
}

TEST(UpdateVersions, versions_compare_part_by_part_as_integers) {
    struct Row {
        const char* left;
        const char* right;
        int expected;
    };
    // Parts are compared as numbers, and missing parts count as zero: "1.5" equals "1.5.0", and
    // "1.10" is above "1.9". Leading zeros, spaces around parts and a leading sign are accepted.
    const std::vector<Row> rows{
        {"1.5", "1.5.0", 0},          {"1.10", "1.9", 1},        {"1.5.119", "1.5.120", -1},
        {"1.5.119", "1.5.119", 0},    {"1.6.0", "1.5.119", 1},   {"2", "1.99.99", 1},
        {"1.5.119.0.0", "1.5.119", 0}, {"01.005.0119", "1.5.119", 0}, {" 1 . 5 ", "1.5", 0},
        {"+1.5", "1.5", 0},           {"-1.5", "0.5", -1},       {"1.5.9223372036854775807", "1.5.1", 1},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(compare_versions(row.left, row.right), row.expected) << row.left << " vs " << row.right;
        // Swapping the two sides must negate the result, which checks that the comparison is
        // antisymmetric.
        EXPECT_EQ(compare_versions(row.right, row.left), -row.expected) << row.right << " vs " << row.left;
    }
    // Empty parts, letters, suffixes, a part above INT64_MAX, a lone sign, an underscore and
    // non-ASCII bytes all make the version invalid on either side of the comparison.
    for (const char* bad : {"1.5.x", "", "1..5", "1.5.", ".1", "1.5-beta", "1.5.119b", "v1.5", "1.5.9223372036854775808",
                            "+-1", "-", "1.5.1_0", "1.0x10", "1.\xd9\xa9"}) {
        EXPECT_EQ(runtime_message([&] { compare_versions(bad, "1.5"); }), "Version de mise à jour invalide.") << bad;
        EXPECT_EQ(runtime_message([&] { compare_versions("1.5", bad); }), "Version de mise à jour invalide.") << bad;
    }
}

}  // namespace
}  // namespace parlomo
