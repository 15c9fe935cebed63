// An enumeration's one list of values and names: its writer, and its
// readers of a text and of a JSON value, strict and lenient.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/names.hpp"

using base::Json;

namespace {

// Declared out of the list's order, so that a reader that took a name's
// place in the list for the value would be caught.
enum class Shade { dark = 7, light = 3, none = 5 };

constexpr base::Names<Shade, 3> kShades{"enum Shade", {{
    {Shade::light, "light"},
    {Shade::dark, "dark"},
    {Shade::none, "none"},
}}};

}  // namespace

TEST(NamesTest, EveryValueIsWrittenAndReadBackByItsName) {
  for (const auto& [value, name] : kShades.values) {
    EXPECT_EQ(kShades.name(value), name);
    EXPECT_EQ(kShades.find(name), value) << name;
    EXPECT_EQ(kShades.parse(name).value(), value) << name;
    EXPECT_EQ(kShades.read(Json(std::string(name))).value(), value) << name;
  }
  // A value the list lacks is written as the first name.
  EXPECT_EQ(kShades.name(static_cast<Shade>(99)), "light");
}

TEST(NamesTest, ReadersRefuseWhatIsNotOneOfTheNames) {
  struct Case {
    const char* json;
    std::optional<Shade> strict;   // read: the value, or refused with `error`
    const char* error;
    std::optional<Shade> lenient;  // read_or(…, none): the value, or refused with the same error
  };
  const Case cases[] = {
      {R"("dark")", Shade::dark, "", Shade::dark},
      {R"({"light":null})", Shade::light, "", Shade::light},
      {R"("Dark")", std::nullopt, "unknown variant `Dark`, expected one of `light`, `dark`, `none`", Shade::none},
      {R"("")", std::nullopt, "unknown variant ``, expected one of `light`, `dark`, `none`", Shade::none},
      {R"({"grey":null})", std::nullopt, "unknown variant `grey`, expected one of `light`, `dark`, `none`",
       Shade::none},
      {R"({"dark":1})", std::nullopt, "invalid type: integer `1`, expected unit variant", std::nullopt},
      {R"({"dark":null,"light":null})", std::nullopt, "invalid type: map, expected enum Shade", std::nullopt},
      {R"(3)", std::nullopt, "invalid type: integer `3`, expected enum Shade", std::nullopt},
      {"null", std::nullopt, "invalid type: null, expected enum Shade", std::nullopt},
  };
  for (const auto& c : cases) {
    auto json = Json::parse(c.json);
    auto strict = kShades.read(json);
    if (c.strict) {
      ASSERT_TRUE(strict) << c.json << ": " << strict.error();
      EXPECT_EQ(*strict, *c.strict) << c.json;
    } else {
      EXPECT_EQ(strict.error(), c.error) << c.json;
    }
    auto lenient = kShades.read_or(json, Shade::none);
    if (c.lenient) {
      ASSERT_TRUE(lenient) << c.json << ": " << lenient.error();
      EXPECT_EQ(*lenient, *c.lenient) << c.json;
    } else {
      EXPECT_EQ(lenient.error(), c.error) << c.json;
    }
  }
  // A text is read exactly: no trimming, no folding of case.
  for (const char* text : {" dark", "dark ", "DARK", "dar"}) {
    EXPECT_FALSE(kShades.find(text)) << text;
    EXPECT_EQ(kShades.parse(text).error(),
              "unknown variant `" + std::string(text) + "`, expected one of `light`, `dark`, `none`");
  }
}
