/*
 * Tests the JSON helpers. json_line writes spaced separators and json_compact none; both keep
 * insertion order and can escape every non-ASCII character. json_quote escapes only what JSON
 * requires and turns broken UTF-8 into the replacement character. parse_json must agree with the
 * library's own parser on valid text and refuse NUL bytes, out-of-range numbers, trailing text and
 * nesting past MAX_JSON_DEPTH or a smaller caller limit. Writers refuse a tree too deep to write.
 */
#include <gtest/gtest.h>

#include "core/json.h"

using parlomo::Json;

TEST(JsonLine, spaced_separators_and_insertion_order) {
    Json value = Json::object();
    value["ok"] = true;
    value["status"] = "ready";
    value["list"] = Json::array({1, 2});
    value["nested"] = Json{{"a", nullptr}};
    EXPECT_EQ(parlomo::json_line(value),
              R"({"ok": true, "status": "ready", "list": [1, 2], "nested": {"a": null}})");
    EXPECT_EQ(parlomo::json_compact(value), R"({"ok":true,"status":"ready","list":[1,2],"nested":{"a":null}})");
}

TEST(JsonLine, escapes_only_what_json_requires) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"é – “x”", "\"é – “x”\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"bad\xff", "\"bad\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(parlomo::json_quote(c.in), c.out) << c.in;
}

TEST(JsonLine, compact_ascii_only_escapes_every_non_ascii_character_keys_included) {
    Json value = Json::object();
    value["clé"] = "é – \U0001F600 \"x\"\n";
    value["n"] = 1.5;
    const std::string ascii = parlomo::json_compact(value, true);
    EXPECT_EQ(ascii, R"({"cl\u00e9":"\u00e9 \u2013 \ud83d\ude00 \"x\"\n","n":1.5})");
    // Parsing the ASCII form gives back the same value, so the escaping loses nothing.
    EXPECT_EQ(Json::parse(ascii), value);
    // Broken UTF-8 becomes the escaped replacement character.
    EXPECT_EQ(parlomo::json_compact(Json("bad\xff"), true), R"("bad\ufffd")");
    EXPECT_EQ(parlomo::json_compact(value), R"({"clé":"é – )" "\U0001F600" R"( \"x\"\n","n":1.5})");
    EXPECT_EQ(parlomo::json_line(value, true), R"({"cl\u00e9": "\u00e9 \u2013 \ud83d\ude00 \"x\"\n", "n": 1.5})");
}

using namespace std::string_literals;

namespace {
// Builds `levels` openings, a 1, then the matching closings: nested(2) is "[[1]]". With open
// "{\"k\":[" each level adds two nesting steps, so nested(MAX_JSON_DEPTH, ...) below reaches twice
// the limit.
std::string nested(int levels, const std::string& open = "[", const std::string& close = "]") {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    text += "1";
    for (int i = 0; i < levels; ++i) text += close;
    return text;
}
}  // namespace

TEST(ParseJson, refuses_what_the_library_would_misread_or_nest_without_bound) {
    using parlomo::JsonDepthError;
    using parlomo::JsonError;
    using parlomo::MAX_JSON_DEPTH;
    struct Row {
        const char* name;
        std::string text;
        bool depth;  // refused for its nesting
    } rows[] = {
        {"text after a NUL byte", "{\"a\": 1}\0 junk"s, false},
        {"a NUL byte inside a string", "{\"a\": \"x\0y\"}"s, false},
        {"a NUL byte after an escape", "{\"a\": \"x\\\0\"}"s, false},
        {"a number beyond the floating-point range", "{\"note\": 1e400}", false},
        {"a syntax error", "{\"a\": tr}", false},
        {"trailing text", "{} {}", false},
        {"one level too deep, arrays", nested(MAX_JSON_DEPTH + 1), true},
        {"one level too deep, objects", nested(MAX_JSON_DEPTH, "{\"k\":[", "]}"), true},
        {"a server error nested 30,000 deep",
         "{\"type\":\"error\",\"error\":" + std::string(30000, '[') + std::string(30000, ']') + "}", true},
        {"100,000 levels left open", std::string(100000, '{'), true},
    };
    // Each row must be refused, with a JsonDepthError only for rows marked depth and any other
    // JsonError only for the rest; accepting a row fails the test.
    for (const auto& row : rows) {
        try {
            parlomo::parse_json(row.text);
            ADD_FAILURE() << row.name << ": accepted";
        } catch (const JsonDepthError& error) {
            EXPECT_TRUE(row.depth) << row.name << ": " << error.what();
        } catch (const JsonError& error) {
            EXPECT_FALSE(row.depth) << row.name << ": " << error.what();
            // The message must not contain "[json.", so the library's own exception text is not
            // passed on as is.
            EXPECT_EQ(std::string(error.what()).find("[json."), std::string::npos) << error.what();
        }
    }
}

TEST(ParseJson, reads_valid_text_up_to_the_nesting_limit_as_the_library_does) {
    const std::string rows[] = {
        nested(parlomo::MAX_JSON_DEPTH),
        R"({"a": "[[[{{{", "b": "\"[\\", "c": [1, {"d": null}], "é": 1.5e300})",
        " \t\r\n 42 \n",
        R"("x\u0000y")",
    };
    // Accepted text must parse to exactly what the library gives, including an escaped NUL and
    // brackets inside strings that do not count as nesting.
    for (const auto& text : rows) EXPECT_EQ(parlomo::parse_json(text), Json::parse(text)) << text;
}

TEST(ParseJson, a_reader_of_shallow_documents_sets_a_smaller_limit_but_never_a_larger_one) {
    // With a limit of 8, eight array levels pass and nine fail.
    EXPECT_EQ(parlomo::parse_json(nested(8), 8), Json::parse(nested(8)));
    EXPECT_THROW(parlomo::parse_json(nested(9), 8), parlomo::JsonDepthError);
    // Two objects inside a third make three levels, over a limit of 2.
    EXPECT_THROW(parlomo::parse_json("{\"k\": {\"k\": {}}}", 2), parlomo::JsonDepthError);
    // A limit above MAX_JSON_DEPTH is not honoured.
    EXPECT_THROW(parlomo::parse_json(nested(parlomo::MAX_JSON_DEPTH + 1), 100000), parlomo::JsonDepthError);
    // A limit of 0 allows scalars only.
    EXPECT_EQ(parlomo::parse_json("7", 0), 7);
    EXPECT_THROW(parlomo::parse_json("[]", 0), parlomo::JsonDepthError);
}

TEST(JsonLine, writers_refuse_a_tree_deeper_than_any_read_one_instead_of_overflowing) {
    Json deep = 1;
    // The loop builds the tree without recursion, to 100,000 levels, beyond any depth parse_json
    // accepts.
    for (int i = 0; i < 100000; ++i) deep = Json::array({std::move(deep)});
    EXPECT_THROW(parlomo::json_compact(deep), parlomo::ValueError);
    EXPECT_THROW(parlomo::json_line(deep), parlomo::ValueError);
}
