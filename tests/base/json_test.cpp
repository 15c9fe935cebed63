#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/json.hpp"

using base::Json;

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
  Json v = std::string("a\xff" "b");
  EXPECT_EQ(base::dump_json(v), "\"a\xEF\xBF\xBD" "b\"");
}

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
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  struct Case {
    std::string text;
    bool too_deep;
  };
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
    EXPECT_EQ(base::json_too_deep(c.text), c.too_deep) << c.text.substr(0, 40);
    base::Json out;
    if (c.too_deep) {
      EXPECT_FALSE(base::parse_json(c.text, out));
    }
  }
  base::Json ok;
  EXPECT_TRUE(base::parse_json(nested(512, '[', ']'), ok));
  EXPECT_EQ(base::json_depth_error(), "JSON nested deeper than 512 levels");
}
