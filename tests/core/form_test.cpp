/*
 * Checks a form built from a list of columns, where each column ties a JSON key to a member of a
 * struct and may add a command-line option and a rule for storing the value. A small struct made
 * up for the tests has columns of every kind compared here, and toy_form builds the form over it
 * once for the tests to share. From that one list the tests derive parameter rows, option lookup,
 * choices, defaults, reading, writing and the copy meant for storage. Column order matters
 * throughout, since it fixes row order, key order and the positions used when reading an array.
 */
#include "core/form.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using base::Json;
using core::form::Page;
using core::form::Stored;

enum class Shape { round, square };

// The label turns up in type errors (`expected enum Shape`), and the order here is the order of
// the choices in messages and in the column. The first entry doubles as the name for a value the
// list lacks, so moving it changes that fallback.
constexpr base::Names<Shape, 2> kShapes{"enum Shape", {{
    {Shape::round, "round"},
    {Shape::square, "square"},
}}};

// The defaults such as `c0` and 3 differ from what an empty value would give, so a test can tell a
// default that was kept from a field that was cleared. Member order matters too, because the
// round-trip test fills the struct by position.
struct ToyIntent {
  std::string url;
  Shape shape = Shape::square;
  std::string proxy;
  std::string cookie = "c0";
  std::string token;
  std::uint32_t tries = 3;
  bool loud = true;
  double ratio = 1.5;
  std::string extra;

  friend bool operator==(const ToyIntent&, const ToyIntent&) = default;
};

// The form is a function-local static: it is built on the first call, and the returned reference
// stays valid for later callers.
const core::form::Form<ToyIntent>& toy_form() {
  using I = ToyIntent;
  using core::form::column;
  // After the key, member and value kind come the option, the storing rule and the page rule, each
  // of which may be left out. An empty option text stands for no option, which lets `token` and
  // `extra` set a later argument.
  static const core::form::Form<I> form("toy-tool", "struct ToyIntent", {
      column("url", &I::url, core::form::text()),
      column("shape", &I::shape, core::form::choice(kShapes)),
      column("proxy", &I::proxy, core::form::text(), "--proxy", Stored::mask),
      column("cookie", &I::cookie, core::form::text(), "-c", Stored::blank),
      column("token", &I::token, core::form::text(), "", Stored::blank),  // sensitive with no option
      column("tries", &I::tries, core::form::u32(), "--tries"),
      column("loud", &I::loud, core::form::boolean(), "--loud"),
      column("ratio", &I::ratio, core::form::f64(), "--ratio"),
      column("extra", &I::extra, core::form::text(), "", Stored::keep, Page::hidden),
  });
  return form;
}

std::vector<std::string_view> keys(const std::vector<core::form::ParamMeta>& rows) {
  std::vector<std::string_view> out;
  for (const auto& row : rows) out.push_back(row.key);
  return out;
}

TEST(Form, ParameterRowsFollowTheColumnsAndMarkEveryColumnNotStoredAsSent) {
  const auto& table = toy_form().table();
  auto rows = table.params();
  EXPECT_EQ(keys(rows), (std::vector<std::string_view>{"url", "shape", "proxy", "cookie", "token", "tries", "loud",
                                                       "ratio", "extra"}));
  std::vector<bool> sensitive;
  for (const auto& row : rows) sensitive.push_back(row.sensitive);
  // The mark comes from the storing rule alone: `proxy` is masked, `cookie` and `token` are
  // blanked, so positions 2 to 4 are true. `extra` is hidden from the page but kept in storage, so
  // it stays false.
  EXPECT_EQ(sensitive, (std::vector<bool>{false, false, true, true, true, false, false, false, false}));
  EXPECT_EQ(rows[5].flag, "--tries");
  EXPECT_EQ(rows[0].flag, "");
  // Options of the sensitive columns that have one; keys of all of them.
  EXPECT_EQ(table.sensitive_flags(), (std::vector<std::string_view>{"--proxy", "-c"}));
  EXPECT_EQ(table.sensitive_keys(), (std::vector<std::string_view>{"proxy", "cookie", "token"}));
  // Positions count from zero and keys match by exact case; an unknown key gives nullopt.
  EXPECT_EQ(table.position("url"), 0u);
  EXPECT_EQ(table.position("extra"), 8u);
  EXPECT_EQ(table.position("Extra"), std::nullopt);
  EXPECT_EQ(table.columns[1].choices, (std::vector<std::string_view>{"round", "square"}));
  // Each column carries the kind of its value, which the page's module is typed by.
  using core::form::Kind;
  // `tries`, a u32, is a whole and `ratio`, an f64, is a number, so the two numeric columns stay
  // distinct.
  std::vector<Kind> kinds;
  for (const auto& c : table.columns) kinds.push_back(c.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::text, Kind::choice, Kind::text, Kind::text, Kind::text, Kind::whole,
                                      Kind::boolean, Kind::number, Kind::text}));
}

TEST(Form, AnEnumerationIsReadAndWrittenByItsOneListOfNames) {
  EXPECT_EQ(kShapes.name(Shape::round), "round");
  EXPECT_EQ(kShapes.name(static_cast<Shape>(7)), "round");  // a value the list lacks: its first name
  // A name may come as a plain string or as an object with that name as its one key and null as
  // its value. Case matters, so `Square` is an unknown variant, while 3 fails on its type before
  // any name is compared.
  struct Case {
    const char* json;
    std::optional<Shape> shape;
    const char* error;
  } cases[] = {
      {R"("square")", Shape::square, ""},
      {R"({"round":null})", Shape::round, ""},
      {R"("Square")", std::nullopt, "unknown variant `Square`, expected `round` or `square`"},
      {R"(3)", std::nullopt, "invalid type: integer `3`, expected enum Shape"},
  };
  const auto& form = toy_form();
  for (const auto& c : cases) {
    auto r = kShapes.read(Json::parse(c.json));
    if (c.shape) {
      ASSERT_TRUE(r) << c.json << ": " << r.error();
      EXPECT_EQ(*r, *c.shape) << c.json;
      // The column reads it the same way and writes it back by its name.
      auto intent = form.read(Json{{"shape", Json::parse(c.json)}});
      ASSERT_TRUE(intent) << intent.error();
      // Writing settles on the plain string: `{"round":null}` is read as round and written back as
      // `round`.
      EXPECT_EQ(form.write(*intent).at("shape"), kShapes.name(*c.shape)) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
}

TEST(Form, FlagOfAMemberIsItsColumnsOptionAndAMemberWithoutOneIsRefused) {
  const auto& form = toy_form();
  // The lookup goes by pointer to member, so code that builds a command line needs neither the key
  // nor the option's spelling.
  EXPECT_EQ(form.flag(&ToyIntent::proxy), "--proxy");
  EXPECT_EQ(form.flag(&ToyIntent::cookie), "-c");
  EXPECT_EQ(form.flag(&ToyIntent::tries), "--tries");
  EXPECT_EQ(form.flag(&ToyIntent::loud), "--loud");
  EXPECT_EQ(form.flag(&ToyIntent::ratio), "--ratio");
  EXPECT_THROW((void)form.flag(&ToyIntent::url), std::logic_error);    // a column without an option
  EXPECT_THROW((void)form.flag(&ToyIntent::token), std::logic_error);  // the same, sensitive
}

TEST(Form, DefaultsAreTheDefaultIntentWrittenOutAndReadBackUnchanged) {
  const auto& form = toy_form();
  const Json& defaults = form.table().defaults;
  // Comparing the dumped text rather than the Json value also pins the key order, which is that of
  // the columns.
  EXPECT_EQ(defaults.dump(),
            R"({"url":"","shape":"square","proxy":"","cookie":"c0","token":"","tries":3,"loud":true,"ratio":1.5,)"
            R"("extra":""})");
  // Every member differs from its default here, so a column that is not written or not read would
  // come back as the default and fail the comparison. 0.25 has an exact binary form, which keeps
  // the comparison of doubles exact.
  ToyIntent every{"u", Shape::round, "p", "c", "t", 7, false, 0.25, "--x"};
  for (const auto& intent : {ToyIntent{}, every}) {
    auto back = form.read(form.write(intent));
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(*back == intent) << form.write(intent).dump();
  }
}

TEST(Form, ReadsByKeyOrByPositionAndNamesTheFaultyField) {
  const auto& form = toy_form();
  // In an object, unknown keys are ignored and missing ones keep their defaults. An array fills
  // the columns from the left, so six elements reach `tries` and the rest stay default. Errors
  // count array elements from one: the 5 at index 3 is element 4, `cookie`. An array of ten is
  // refused for its length, before its first element, a number where `url` wants text, is
  // reported.
  struct Case {
    const char* data;
    const char* error;  // empty: read
  } cases[] = {
      {R"({"shape":"round","unknown":null,"tries":9})", ""},
      {R"(["u","round","p","c","t",9])", ""},
      {R"({"tries":-1})", "invalid value: integer `-1`, expected u32 at field `tries`"},
      {R"({"shape":"oval"})", "unknown variant `oval`, expected `round` or `square` at field `shape`"},
      {R"(["u",{"round":null},"p",5])", "invalid type: integer `5`, expected a string at element 4 (`cookie`)"},
      {R"([1,2,3,4,5,6,7,8,9,10])", "invalid length 10, expected struct ToyIntent with 9 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct ToyIntent"},
  };
  for (const auto& c : cases) {
    auto r = form.read(Json::parse(c.data));
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << c.data << ": " << r.error();
      EXPECT_EQ(r->shape, Shape::round) << c.data;
      EXPECT_EQ(r->tries, 9u) << c.data;
      // The array gives `c` for the cookie, while the object has no such key and leaves the
      // default `c0`.
      EXPECT_EQ(r->cookie, std::string_view(c.data).starts_with("[") ? "c" : "c0") << c.data;
    } else {
      ASSERT_FALSE(r) << c.data;
      EXPECT_EQ(r.error(), c.error) << c.data;
    }
  }
}

TEST(Form, StoredCopyBlanksOrMasksPresentSensitiveKeysOnlyAndLeavesOtherValuesAlone) {
  const auto& table = toy_form().table();
  // Writes both of its arguments into the result, so the expected text shows which option and
  // which value the table passed in.
  auto mask = [](std::string_view flag, std::string_view value) {
    return std::string(flag) + "(" + std::string(value) + ")";
  };
  // Blanking replaces a value of another type as well, so the cookie 5 becomes an empty text. A
  // key that no column has, such as `x`, is copied through.
  struct Case {
    Json form;
    Json stored;
  } cases[] = {
      {Json{{"url", "u"}, {"proxy", "http://a:b@h"}, {"token", "t"}, {"x", "y"}},
       Json{{"url", "u"}, {"proxy", "--proxy(http://a:b@h)"}, {"token", ""}, {"x", "y"}}},
      {Json{{"url", "u"}}, Json{{"url", "u"}}},                    // a missing key is not added
      {Json{{"cookie", 5}, {"proxy", 5}}, Json{{"cookie", ""}, {"proxy", 5}}},  // only a text is masked
      {Json::array({"u", "round", "p", "c"}), Json::array({"u", "round", "p", "c"})},
      {Json(nullptr), Json(nullptr)},
  };
  for (auto& c : cases) EXPECT_EQ(table.stored_copy(c.form, mask), c.stored) << c.form.dump();
  // Keys keep their position.
  EXPECT_EQ(table.stored_copy(Json::parse(R"({"token":"t","url":"u"})")).dump(), R"({"token":"","url":"u"})");
}

}  // namespace
