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
    EXPECT_EQ(Json::parse(ascii), value);
    // Broken UTF-8 becomes the escaped replacement character.
    EXPECT_EQ(parlomo::json_compact(Json("bad\xff"), true), R"("bad\ufffd")");
    EXPECT_EQ(parlomo::json_compact(value), R"({"clé":"é – )" "\U0001F600" R"( \"x\"\n","n":1.5})");
}
