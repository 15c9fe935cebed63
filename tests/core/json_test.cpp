/*
 * Pins the text that dump_json writes: compact, with keys in insertion order, non-ASCII characters
 * left as they are and non-finite numbers as null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json.hpp"

using core::Json;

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
  for (const auto& c : cases) EXPECT_EQ(core::dump_json(c.value), c.text);
}

TEST(JsonTest, ReplacesInvalidUtf8InsteadOfThrowing) {
  // The literal is split because `\xffb` would be read as one longer hex escape.
  Json v = std::string("a\xff" "b");
  EXPECT_EQ(core::dump_json(v), "\"a\xEF\xBF\xBD" "b\"");
}
