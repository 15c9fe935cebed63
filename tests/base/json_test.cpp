/*
 * Checks JSON text in both directions: what is written for a value, how a value is named in error
 * messages, and which texts are refused on parsing. One nesting limit governs the plain and the
 * strict parser, and it is tested on the raw text as well as through both of them. The strict
 * parser also lists repeated keys, which the parsed value cannot show because the last one wins.
 * Its tests compare the value through `dump_json`, so they rely on the compact, order-keeping
 * output tested first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

using base::Json;

// Members are written in the order they were given, so "b" stays before "a". Infinity and NaN have
// no JSON form and become null.
TEST(JsonTest, WritesCompactUnescapedText) {
  struct Case {
    Json value;
    std::string text;
  } cases[] = {
      {Json::object({{"b", 1}, {"a", "x/y"}}), R"({"b":1,"a":"x/y"})"},
      {Json("中文"), "\"中文\""},
      {Json(0.1), "0.1"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json(std::nan("")), "null"},
      {Json("tab\t\"q\"\\"), R"("tab\t\"q\"\\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::dump_json(c.value), c.text);
}

TEST(JsonTest, ReplacesInvalidUtf8InsteadOfThrowing) {
  // The literal is split because `b` is a hexadecimal digit: in one piece, the escape would run on
  // and take it in.
  Json v = std::string("a\xff" "b");
  // The bad byte becomes EF BF BD, the UTF-8 form of U+FFFD, and the text around it is kept.
  EXPECT_EQ(base::dump_json(v), "\"a\xEF\xBF\xBD" "b\"");
}

// The description is the kind followed by the value: scalars stand in backquotes, while a string
// stands in double quotes with JSON escapes. Null, arrays and objects are described by their kind
// alone.
TEST(JsonTest, NamesValuesAsReadersDoInTheirErrors) {
  struct Case {
    Json value;
    const char* kind;
    const char* described;
  } cases[] = {
      {Json(nullptr), "null", "null"},
      {Json(true), "boolean", "boolean `true`"},
      {Json(-3), "integer", "integer `-3`"},
      {Json(std::uint64_t{18446744073709551615u}), "integer", "integer `18446744073709551615`"},
      {Json(1.5), "floating point", "floating point `1.5`"},
      {Json("a \"b\""), "string", "string \"a \\\"b\\\"\""},
      {Json::array({1}), "sequence", "sequence"},
      {Json::object({{"k", 1}}), "map", "map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::json_kind(c.value), c.kind) << c.value.dump();
    EXPECT_EQ(base::describe_json(c.value), c.described) << c.value.dump();
  }
}

TEST(JsonTest, RefusesTextNestedDeeperThanTheOneLimitBeforeParsing) {
  // Gives balanced text, such as `[[]]` for a depth of 2.
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  struct Case {
    std::string text;
    bool too_deep;
  };
  // The rows straddle the limit of 512. Objects and arrays count alike: an object around 511
  // arrays is 512 deep and passes, around 512 arrays it is 513 deep and is refused.
  const Case cases[] = {
      {nested(512, '[', ']'), false},
      {nested(513, '[', ']'), true},
      {nested(100000, '[', ']'), true},
      {"{\"a\":" + nested(511, '[', ']') + "}", false},
      {"{\"a\":" + nested(512, '[', ']') + "}", true},
      {"\"" + std::string(1000, '[') + "\"", false},             // brackets inside a text do not count
      {"[\"\\\"[[[[\"," + nested(511, '[', ']') + "]", false},  // nor after an escaped quote
      {std::string(600, '['), true},                            // refused even unclosed
  };
  for (const auto& c : cases) {
    // The label is cut to 40 characters, as one row is 200000 characters long.
    EXPECT_EQ(base::json_too_deep(c.text), c.too_deep) << c.text.substr(0, 40);
    base::Json out;
    // The other rows are not parsed here; a text exactly at the limit is parsed after the loop.
    if (c.too_deep) {
      EXPECT_FALSE(base::parse_json(c.text, out));
    }
  }
  base::Json ok;
  EXPECT_TRUE(base::parse_json(nested(512, '[', ']'), ok));
  EXPECT_EQ(base::json_depth_error(), "JSON nested deeper than 512 levels");
}

// The strict parse keeps the parser's value and names each key an object
// repeats by the members and positions that lead to that object.
TEST(StrictJson, NamesEveryRepeatedKeyWithItsPlace) {
  using Path = std::vector<std::string>;
  struct Case {
    const char* text;
    // One entry for each repetition, in the order met, so a key given three times appears twice.
    // An empty path is the outermost object, and array positions are written as text counted from
    // 0: `{"b", "1"}` is the second element of `b`.
    std::vector<std::pair<Path, std::string>> repeated;
    const char* value;  // the parsed value as compact text
  } cases[] = {
      {R"({"a":1,"b":2})", {}, R"({"a":1,"b":2})"},
      {R"({"a":1,"a":2})", {{{}, "a"}}, R"({"a":2})"},
      {R"({"a":{"x":1,"x":2},"b":[{"y":0},{"y":1,"y":2}]})",
       {{{"a"}, "x"}, {{"b", "1"}, "y"}},
       R"({"a":{"x":2},"b":[{"y":0},{"y":2}]})"},
      {R"([1,[2,{"k":1,"k":1}],{"k":0}])", {{{"1", "1"}, "k"}}, R"([1,[2,{"k":1}],{"k":0}])"},
      // Equal keys in different objects are no repetition.
      {R"({"a":{"k":1},"b":{"k":1}})", {}, R"({"a":{"k":1},"b":{"k":1}})"},
      {R"({"a":1,"a":2,"a":3})", {{{}, "a"}, {{}, "a"}}, R"({"a":3})"},
      {" \"text\" ", {}, "\"text\""},
  };
  for (const auto& c : cases) {
    auto parsed = base::parse_json_strict(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    // Comparing text checks the order of the members along with their values.
    EXPECT_EQ(base::dump_json(parsed->value), c.value) << c.text;
    std::vector<std::pair<Path, std::string>> seen;
    for (const auto& r : parsed->repeated) seen.emplace_back(r.path, r.key);
    EXPECT_EQ(seen, c.repeated) << c.text;
    for (const auto& [path, key] : c.repeated) EXPECT_TRUE(parsed->repeats(path, key)) << c.text;
  }
  auto nested = base::parse_json_strict(R"({"a":{"x":1,"x":2}})");
  ASSERT_TRUE(nested);
  // Path and key must both match: `x` is repeated inside `a` but not in the outer object, and `a`
  // itself is not repeated.
  EXPECT_FALSE(nested->repeats({}, "x"));
  EXPECT_FALSE(nested->repeats({"a"}, "a"));
}

TEST(StrictJson, RefusesWhatTheParserRefusesWithItsText) {
  // Built from the constant, so this test follows a changed limit, while the test of
  // `json_too_deep` pins the number 512.
  const std::string deep = std::string(base::kJsonDepthLimit + 1, '[') + std::string(base::kJsonDepthLimit + 1, ']');
  const std::string ok_deep = std::string(base::kJsonDepthLimit, '[') + std::string(base::kJsonDepthLimit, ']');
  EXPECT_TRUE(base::parse_json_strict(ok_deep));
  auto too_deep = base::parse_json_strict(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), base::json_depth_error());
  // An empty text, an unclosed object, a trailing comma, text after the value and a cut-off
  // literal: all must carry the parser's own message.
  for (const char* text : {"", "{", R"({"a":1,})", "[1] 2", "nul"}) {
    auto parsed = base::parse_json_strict(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().find("parse error"), std::string::npos) << text << ": " << parsed.error();
  }
}
