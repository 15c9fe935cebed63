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
