// The runtime manifest's rules, its decoding and its retrieval.
#include "provision/runtime_manifest.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "provision/provision.h"
#include "provision_test_support.h"
#include "support/download_host.h"

namespace parlomo::provision {
namespace {

// Identity and entry faults give NOT_AUTHENTIC, missing or empty structure gives INCOMPLETE, and a
// non-object gives INVALID.
const std::string NOT_AUTHENTIC = "Manifeste Whisper CTranslate2 Linux v1 non authentifie.";
const std::string INCOMPLETE = "Manifeste Whisper CTranslate2 Linux v1 incomplet.";
const std::string INVALID = "Manifeste de runtime invalide.";
// 64 lowercase hexadecimal characters, the shape the rules accept for sha256; capitals or a 65th
// character are rejected below.
const std::string DIGEST(64, 'a');

// Takes Json for bytes and sha so that cases can put wrongly typed values in them.
Json entry(const std::string& path, Json bytes = 10, Json sha = DIGEST) {
    return Json{{"path", path}, {"bytes", bytes}, {"sha256", sha}};
}

// base_url must equal RUNTIME_BASE + "/whisper-ctranslate2/linux-x64/v1" exactly, with no trailing
// slash, and source_commit must be 40 lowercase hexadecimal characters.
Json valid_manifest() {
    return Json{
        {"runtime", "whisper"},
        {"platform", "linux-x64"},
        {"runtime_version", "v1"},
        {"base_url", RUNTIME_BASE + "/whisper-ctranslate2/linux-x64/v1"},
        {"source_commit", std::string(40, '0')},
        {"shared", {entry("sorell-whisper-bridge")}},
        {"targets", {{"ctranslate2", {entry("providers/ctranslate2/libct2.so")}}}},
    };
}

// Returns "ok" or the ValueError's text; any other exception type escapes and fails the test.
std::string outcome(const Json& manifest, const std::string& prefix = "whisper") {
    try {
        _validate_runtime_manifest(prefix, manifest);
        return "ok";
    } catch (const ValueError& error) {
        return error.what();
    }
}

// The order of the checks is pinned: identity before structure (a wrong runtime wins over a
// missing shared), and shared entries before targets (a zero size in shared wins over an empty cpu
// array).
TEST(ManifestRules, each_fault_gives_its_message_in_the_order_of_the_checks) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string expected;
    } cases[] = {
        {"valid", [](Json&) {}, "ok"},
        {"unknown keys, architectures and parts stay", [](Json& m) {
             m["extra"] = {{"x", 1}};
             m["architectures"] = "anything";
             m["shared"][0]["parts"] = "anything";
         }, "ok"},
        {"empty targets object", [](Json& m) { m["targets"] = Json::object(); }, "ok"},
        {"backslashes are ordinary characters", [](Json& m) { m["shared"][0]["path"] = "a\\..\\b"; }, "ok"},
        {"empty and dot components", [](Json& m) { m["shared"][0]["path"] = "./a//b/."; }, "ok"},
        {"wrong runtime", [](Json& m) { m["runtime"] = "other"; }, NOT_AUTHENTIC},
        {"missing platform", [](Json& m) { m.erase("platform"); }, NOT_AUTHENTIC},
        {"other version", [](Json& m) { m["runtime_version"] = "v2"; }, NOT_AUTHENTIC},
        {"base_url with a trailing slash", [](Json& m) { m["base_url"] = m["base_url"].get<std::string>() + "/"; }, NOT_AUTHENTIC},
        {"commit in capitals", [](Json& m) { m["source_commit"] = std::string(40, 'A'); }, NOT_AUTHENTIC},
        {"commit too short", [](Json& m) { m["source_commit"] = std::string(39, 'a'); }, NOT_AUTHENTIC},
        {"identity before structure", [](Json& m) {
             m["runtime"] = "x";
             m.erase("shared");
         }, NOT_AUTHENTIC},
        {"shared missing", [](Json& m) { m.erase("shared"); }, INCOMPLETE},
        {"targets as an array", [](Json& m) { m["targets"] = Json::array(); }, INCOMPLETE},
        {"empty shared", [](Json& m) { m["shared"] = Json::array(); }, INCOMPLETE},
        {"empty target array", [](Json& m) { m["targets"]["cpu"] = Json::array(); }, INCOMPLETE},
        {"shared walked first", [](Json& m) {
             m["shared"][0]["bytes"] = 0;
             m["targets"]["cpu"] = Json::array();
         }, NOT_AUTHENTIC},
        {"entry not an object", [](Json& m) { m["shared"][0] = "sorell-whisper-bridge"; }, NOT_AUTHENTIC},
        {"bytes 0", [](Json& m) { m["shared"][0]["bytes"] = 0; }, NOT_AUTHENTIC},
        {"bytes -1", [](Json& m) { m["shared"][0]["bytes"] = -1; }, NOT_AUTHENTIC},
        {"bytes with a fraction", [](Json& m) { m["shared"][0]["bytes"] = 10.5; }, NOT_AUTHENTIC},
        {"bytes as a boolean", [](Json& m) { m["shared"][0]["bytes"] = true; }, NOT_AUTHENTIC},
        {"bytes as digits", [](Json& m) { m["shared"][0]["bytes"] = "10"; }, NOT_AUTHENTIC},
        {"sha256 in capitals", [](Json& m) { m["shared"][0]["sha256"] = std::string(64, 'A'); }, NOT_AUTHENTIC},
        {"sha256 too long", [](Json& m) { m["shared"][0]["sha256"] = std::string(65, 'a'); }, NOT_AUTHENTIC},
        {"absolute path", [](Json& m) { m["shared"][0]["path"] = "/etc/passwd"; }, NOT_AUTHENTIC},
        {"leading ..", [](Json& m) { m["shared"][0]["path"] = "../x"; }, NOT_AUTHENTIC},
        {"inner ..", [](Json& m) { m["targets"]["ctranslate2"][0]["path"] = "a/../../x"; }, NOT_AUTHENTIC},
        {"trailing ..", [](Json& m) { m["shared"][0]["path"] = "a/.."; }, NOT_AUTHENTIC},
        {"empty path", [](Json& m) { m["shared"][0]["path"] = ""; }, NOT_AUTHENTIC},
        {"NUL in path", [](Json& m) { m["shared"][0]["path"] = std::string("a\0b", 3); }, NOT_AUTHENTIC},
    };
    // Each case starts from a fresh valid manifest, so only its own change is judged.
    for (const auto& c : cases) {
        Json manifest = valid_manifest();
        c.change(manifest);
        EXPECT_EQ(outcome(manifest), c.expected) << c.name;
    }
}

// A non-object is invalid for any prefix, while any object passes for a prefix other than whisper;
// on success the call returns a reference to its own argument.
TEST(ManifestRules, only_an_object_is_a_manifest_and_other_prefixes_need_nothing_more) {
    EXPECT_EQ(outcome(Json::array()), INVALID);
    EXPECT_EQ(outcome(Json("text")), INVALID);
    EXPECT_EQ(outcome(Json::array(), "other"), INVALID);
    EXPECT_EQ(outcome(Json{{"anything", 1}}, "other"), "ok");
    const Json manifest = valid_manifest();
    EXPECT_EQ(&_validate_runtime_manifest("whisper", manifest), &manifest);
}

// Invalid UTF-8 raises DecodeError; a byte order mark, truncated text or empty text raises
// ValueError; nesting exactly MAX_MANIFEST_DEPTH deep parses, 100000 levels do not.
TEST(ManifestText, strict_utf8_no_byte_order_mark_and_a_nesting_limit) {
    EXPECT_EQ(_parse_manifest_text(R"({"a": [1, "é"]})")["a"][1], "é");
    EXPECT_THROW(_parse_manifest_text("{\"a\": \"\xff\"}"), DecodeError);
    EXPECT_THROW(_parse_manifest_text("\xEF\xBB\xBF{}"), ValueError);
    EXPECT_THROW(_parse_manifest_text("{"), ValueError);
    EXPECT_THROW(_parse_manifest_text(""), ValueError);
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(_parse_manifest_text(deep), ValueError);
    std::string fits = std::string(MAX_MANIFEST_DEPTH, '[') + std::string(MAX_MANIFEST_DEPTH, ']');
    EXPECT_NO_THROW(_parse_manifest_text(fits));
}

// Objects compare as sets of keys, arrays by position, and an extra key makes two manifests
// differ.
TEST(ManifestText, equality_ignores_key_order_but_not_list_order) {
    const Json a = Json::parse(R"({"x": 1, "y": [1, {"p": 1, "q": 2}]})");
    EXPECT_TRUE(_same_json(a, Json::parse(R"({"y": [1, {"q": 2, "p": 1}], "x": 1})")));
    EXPECT_FALSE(_same_json(a, Json::parse(R"({"y": [{"q": 2, "p": 1}, 1], "x": 1})")));
    EXPECT_FALSE(_same_json(a, Json::parse(R"({"x": 1, "y": [1, {"p": 1, "q": 2}], "z": 0})")));
}

TEST(ManifestPaths, addresses_and_cached_copy) {
    // Only the whisper manifest sits under a versioned directory; other prefixes use
    // runtimes/<prefix>/linux-x64 with no version.
    EXPECT_EQ(_manifest_url("whisper"), MODELS_BASE + "/runtimes/whisper-ctranslate2/linux-x64/v1/manifest.json");
    EXPECT_EQ(_manifest_url("other"), MODELS_BASE + "/runtimes/other/linux-x64/manifest.json");
    EXPECT_EQ(RUNTIME_BASE, MODELS_BASE + "/runtimes");
    EXPECT_EQ(_cached_manifest_path("/data/runtime/x"), std::filesystem::path("/data/runtime/x/runtime-manifest.json"));
    // Dot and empty components and a trailing slash are dropped.
    EXPECT_EQ(_normalized_path("./a//b/./c/"), "a/b/c");
}

}  // namespace
}  // namespace parlomo::provision
