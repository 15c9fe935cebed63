// The strict JSON readers: single values, and records read by key or by
// position under each record's rules.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"

using base::FaultOrder;
using base::FieldFaults;
using base::Json;
using base::LongArray;
using base::Presence;
using base::RecordRules;

namespace {

// Two defaults stand apart from what an empty JSON value would give: `count` is 7 rather than 0
// and `tags` holds "t" rather than nothing. A field the reader left alone can so be told from one
// it read as `0` or `[]`. The defaulted comparison covers all members, so a case checks the whole
// record at once.
struct Sample {
  std::string name;
  std::uint32_t count = 7;
  std::optional<std::string> note;
  bool flag = false;
  std::vector<std::string> tags{"t"};
  bool operator==(const Sample&) const = default;
};

// Two required fields, one at each end, so that the fault orders differ.
const std::array<base::Field<Sample>, 5>& sample_fields() {
  // The order of the entries carries meaning. An array's elements are matched to them by position,
  // so `count` is element 2 in the error texts, and `FaultOrder::declared` walks them from top to
  // bottom. Moving an entry changes which JSON arrays read and which fault is reported first. An
  // entry without `Presence::required` keeps the member's default when its key is missing.
  static const std::array<base::Field<Sample>, 5> table{{
      {"name", base::field(&Sample::name, base::read_text), Presence::required},
      {"count", base::field(&Sample::count, base::read_u32)},
      {"note", base::field(&Sample::note, base::read_optional(base::read_text))},
      {"flag", base::field(&Sample::flag, base::read_bool)},
      {"tags", base::field(&Sample::tags, base::read_text_list), Presence::required},
  }};
  return table;
}

// The defaults describe the loosest array handling: arrays are accepted, and a minimum of 0 lets
// any prefix of the fields read. A case names just the rules it is about.
RecordRules rules(FaultOrder order, FieldFaults faults = FieldFaults::bare, std::size_t min_elements = 0,
                  LongArray long_array = LongArray::counted, bool arrays = true) {
  // The members of `RecordRules` come in another order than the parameters here: `arrays` and
  // `min_elements` stand before the two fault settings. The name given first is what the error
  // texts put after "expected".
  return RecordRules{"struct Sample", arrays, min_elements, order, faults, long_array};
}

// Builds an expected record from the members a case sets. The default arguments repeat those of
// `Sample` and have to change together with them; otherwise cases that leave a field out of the
// JSON would compare against the wrong value.
Sample sample(std::string name, std::uint32_t count = 7, std::optional<std::string> note = std::nullopt,
              bool flag = false, std::vector<std::string> tags = {"t"}) {
  return Sample{std::move(name), count, std::move(note), flag, std::move(tags)};
}

// One row of the record tests, used in one of two ways: with `read` set the JSON must give exactly
// that record and `error` is ignored, with `read` empty the reader must fail with exactly the text
// in `error`.
struct Case {
  const char* what;
  RecordRules rules;
  const char* json;
  std::optional<Sample> read;  // nothing: fails with `error`
  const char* error = "";
};

// Runs one row against the table of `Sample`. A failed ASSERT returns from this function and not
// from the test that called it, so the caller's loop still goes on to the remaining rows.
void run(const Case& c) {
  auto r = base::read_record(Json::parse(c.json), c.rules, sample_fields());
  if (c.read) {
    // Has to be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(*r, *c.read) << c.what;
  } else {
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

// The error of a read, empty when the value was read.
template <typename T>
std::string fault(const base::Result<T>& r) {
  // Folds success and failure into one string, so that readers of different value types can share
  // a table. The empty text stands for success, which works as long as no reader fails with an
  // empty message.
  return r ? std::string() : r.error();
}

}  // namespace

// Two kinds of refusal are told apart. "Invalid type" means the JSON value is of the wrong kind,
// while "invalid value" means an integer of the right kind that is out of range: `-1` for an
// unsigned reader, or 4294967296, one more than a u32 can hold. No reader converts: `1` is no
// boolean, "1" is no number, and `3.0` is no u32 although it is whole.
TEST(JsonReadTest, ValueReadersAreStrictAndDescribeWhatTheyFound) {
  struct ValueCase {
    const char* json;
    // The lambdas below all have types of their own; this wrapper lets them sit in one column.
    std::function<std::string(const Json&)> read;  // "" when the value reads
    const char* error;
  };
  auto text = [](const Json& v) { return fault(base::read_text(v)); };
  auto boolean = [](const Json& v) { return fault(base::read_bool(v)); };
  auto unsigned64 = [](const Json& v) { return fault(base::read_unsigned(v)); };
  auto u32 = [](const Json& v) { return fault(base::read_u32(v)); };
  auto f64 = [](const Json& v) { return fault(base::read_f64(v)); };
  auto map = [](const Json& v) { return fault(base::read_map(v)); };
  auto texts = [](const Json& v) { return fault(base::read_text_list(v)); };
  // `read_optional` takes a reader and returns another, hence the two calls. Null is accepted
  // before the inner reader sees it, and any other value gets the inner reader's fault unchanged:
  // `-5` still says "expected u32".
  auto optional_count = [](const Json& v) { return fault(base::read_optional(base::read_u32)(v)); };
  // The integer rows sit on both sides of each bound. 18446744073709551615 is the largest 64-bit
  // unsigned value and reads; one more no longer fits an integer, so the parser holds it as a
  // double and the reader reports a floating point number, rounded to 1.8446744073709552e+19.
  const ValueCase cases[] = {
      {R"("")", text, ""},
      {"null", text, "invalid type: null, expected a string"},
      {"1", text, "invalid type: integer `1`, expected a string"},
      {"true", boolean, ""},
      {"1", boolean, "invalid type: integer `1`, expected a boolean"},
      {R"("true")", boolean, "invalid type: string \"true\", expected a boolean"},
      {"18446744073709551615", unsigned64, ""},
      {"-1", unsigned64, "invalid value: integer `-1`, expected an unsigned integer"},
      {"2.5", unsigned64, "invalid type: floating point `2.5`, expected an unsigned integer"},
      {"18446744073709551616", unsigned64, "invalid type: floating point `1.8446744073709552e+19`, expected an unsigned integer"},
      {"4294967295", u32, ""},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32"},
      {"-1", u32, "invalid value: integer `-1`, expected u32"},
      {"3.0", u32, "invalid type: floating point `3.0`, expected u32"},
      {"-2.5", f64, ""},
      {R"("1")", f64, "invalid type: string \"1\", expected f64"},
      {"{}", map, ""},
      {"[]", map, "invalid type: sequence, expected a map"},
      {"null", map, "invalid type: null, expected a map"},
      {R"(["a",""])", texts, ""},
      {R"(["a",1])", texts, "invalid type: integer `1`, expected a string"},
      {R"({"0":"a"})", texts, "invalid type: map, expected a sequence"},
      {"null", optional_count, ""},
      {"5", optional_count, ""},
      {"-5", optional_count, "invalid value: integer `-5`, expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(Json::parse(c.json)), c.error) << c.json;

  // The table above looks at faults alone, so the values are checked here: null becomes an absent
  // value, not an empty string.
  EXPECT_EQ(base::read_optional(base::read_text)(Json(nullptr)).value(), std::nullopt);
  EXPECT_EQ(base::read_optional(base::read_text)(Json("x")).value(), "x");
  // Null is a value like others to `read_any`; it comes back as null and not as a fault.
  EXPECT_TRUE(base::read_any(Json(nullptr)).value().is_null());
}

// `read_enum` answers with the position of the name in the list, so "audio" gives 1. It takes a
// string, or an object with exactly one key whose value is null. The faults follow that shape: no
// key or two keys fail as a map, a known key with a value other than null fails as "expected unit
// variant", and names are compared with their case.
TEST(JsonReadTest, EnumerationsByNameOrOneKeyObject) {
  const std::initializer_list<std::string_view> names = {"video", "audio", "thumbnail"};
  struct EnumCase {
    const char* json;
    // Empty when the read must fail with `error`.
    std::optional<std::size_t> index;
    const char* error;
  };
  const EnumCase cases[] = {
      {R"("audio")", 1, ""},
      {R"({"thumbnail":null})", 2, ""},
      {R"("Audio")", std::nullopt, "unknown variant `Audio`, expected one of `video`, `audio`, `thumbnail`"},
      {R"({"audio":1})", std::nullopt, "invalid type: integer `1`, expected unit variant"},
      {R"({"audio":null,"video":null})", std::nullopt, "invalid type: map, expected enum Mode"},
      {R"({})", std::nullopt, "invalid type: map, expected enum Mode"},
      {"null", std::nullopt, "invalid type: null, expected enum Mode"},
  };
  for (const auto& c : cases) {
    auto r = base::read_enum(Json::parse(c.json), "enum Mode", names);
    if (c.index) {
      ASSERT_TRUE(r) << c.json << ": " << r.error();
      EXPECT_EQ(*r, *c.index) << c.json;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
  // The wording depends on how many names there are: one stands alone, two are joined by "or", and
  // the three above are introduced by "one of".
  EXPECT_EQ(base::unknown_variant("x", {"form", "manual"}), "unknown variant `x`, expected `form` or `manual`");
  EXPECT_EQ(base::unknown_variant("x", {"only"}), "unknown variant `x`, expected `only`");
}

// Keys may come in any order, and a missing key is not the same as null. Without `count` the
// record keeps 7, but `"count":null` is refused, because null is a value that goes to the field's
// reader; `note` accepts it since its reader is an optional one.
TEST(JsonReadTest, ObjectsByKey) {
  const auto declared = rules(FaultOrder::declared);
  // In the row with unknown keys, "Count" holds a text that the u32 reader would refuse. That the
  // row reads, with `count` still 7, shows the key was never matched. The located and keyed rows
  // differ in the decoration alone: the same fault gets " at field `count`" behind it or "count: "
  // before it.
  const Case cases[] = {
      {"required keys only", declared, R"({"name":"n","tags":[]})", sample("n", 7, std::nullopt, false, {})},
      {"every key", declared, R"({"tags":["a"],"flag":true,"note":"x","count":0,"name":"n"})",
       sample("n", 0, "x", true, {"a"})},
      {"unknown keys skipped whatever their value, keys case-sensitive", declared,
       R"({"name":"n","tags":[],"Count":"x","extra":[1,{"z":null}],"more":null})",
       sample("n", 7, std::nullopt, false, {})},
      {"null where the field allows it", declared, R"({"name":"n","tags":[],"note":null})",
       sample("n", 7, std::nullopt, false, {})},
      {"missing required key", declared, R"({"name":"n"})", std::nullopt, "missing field `tags`"},
      {"empty object", declared, "{}", std::nullopt, "missing field `name`"},
      {"null for a text", declared, R"({"name":null,"tags":[]})", std::nullopt,
       "invalid type: null, expected a string"},
      {"null for a number", declared, R"({"name":"n","tags":[],"count":null})", std::nullopt,
       "invalid type: null, expected u32"},
      {"text for a boolean", declared, R"({"name":"n","tags":[],"flag":"true"})", std::nullopt,
       "invalid type: string \"true\", expected a boolean"},
      {"fault located", rules(FaultOrder::declared, FieldFaults::located), R"({"name":"n","tags":[],"count":1.5})",
       std::nullopt, "invalid type: floating point `1.5`, expected u32 at field `count`"},
      {"fault keyed", rules(FaultOrder::declared, FieldFaults::keyed), R"({"name":"n","tags":[],"count":1.5})",
       std::nullopt, "count: invalid type: floating point `1.5`, expected u32"},
      {"missing texts are never decorated", rules(FaultOrder::declared, FieldFaults::keyed), "{}", std::nullopt,
       "missing field `name`"},
      {"scalar", declared, "3", std::nullopt, "invalid type: integer `3`, expected struct Sample"},
      {"null", declared, "null", std::nullopt, "invalid type: null, expected struct Sample"},
      {"text", declared, R"("n")", std::nullopt, "invalid type: string \"n\", expected struct Sample"},
  };
  for (const auto& c : cases) run(c);
}

// The inputs hold two faults each, so the one reported shows the order in which the reader went.
// `declared` walks the field table, `given` walks the members as written and looks for missing
// fields afterwards, and `required_first` looks for missing fields before reading values.
TEST(JsonReadTest, EachFaultOrderReportsItsFirstFault) {
  const auto declared = rules(FaultOrder::declared);
  const auto required_first = rules(FaultOrder::required_first);
  const auto given = rules(FaultOrder::given);
  // Both `flag` and `count` are bad, and they stand here in the reverse of their table order:
  // `declared` meets `count` first, `given` meets `flag`. This needs a `Json` that keeps members
  // in the order of the text.
  const char* flag_then_count = R"({"flag":1,"count":"x","name":"n","tags":[]})";
  // `count` is bad and `tags`, the last field of the table, is missing. `declared` reaches `count`
  // before it would miss `tags`, so only `required_first` reports the missing field.
  const char* fault_and_missing = R"({"name":"n","count":"x"})";
  // Here the missing field is `name`, the first of the table, so `declared` reports it before it
  // gets to the bad `count`.
  const char* missing_first_field = R"({"tags":[],"count":"x"})";
  const Case cases[] = {
      {"declared: fields in table order", declared, flag_then_count, std::nullopt,
       "invalid type: string \"x\", expected u32"},
      {"given: members in object order", given, flag_then_count, std::nullopt,
       "invalid type: integer `1`, expected a boolean"},
      {"declared: a fault before a later missing field", declared, fault_and_missing, std::nullopt,
       "invalid type: string \"x\", expected u32"},
      {"required first: the missing field before any fault", required_first, fault_and_missing, std::nullopt,
       "missing field `tags`"},
      {"given: every member before the missing field", given, fault_and_missing, std::nullopt,
       "invalid type: string \"x\", expected u32"},
      {"declared: a missing field when its turn comes", declared, missing_first_field, std::nullopt,
       "missing field `name`"},
      {"given: missing fields only after the last member", given, missing_first_field, std::nullopt,
       "invalid type: string \"x\", expected u32"},
  };
  for (const auto& c : cases) run(c);
}

// By position, the length decides what may be left out, not `Presence::required`: with a minimum
// of 0 even `[]` reads, and `name` and `tags` keep their defaults.
TEST(JsonReadTest, ArraysByPosition) {
  // As the rows show, these rules accept any prefix of the fields and name a bad element by its
  // position, counted from 1, and its key.
  const auto forms = base::form_rules("struct Sample");
  // An array that is too long is refused before an element is read: in `[1,2,3,4,5,6]` the very
  // first element is no string, yet the length is reported. Shortness depends on the order: with a
  // minimum of 5, `["n","x"]` fails for its length under `declared` and for "x" under `given`. The
  // expected length is worded from the minimum: 0 or 5 gives "5 elements", 4 gives "4 or 5", 1
  // gives "1 to 5".
  const Case cases[] = {
      {"empty prefix keeps every default", forms, "[]", sample("")},
      {"a prefix", forms, R"(["n",3])", sample("n", 3)},
      {"every element", forms, R"(["n",0,null,true,[]])", sample("n", 0, std::nullopt, true, {})},
      {"one too many", forms, R"(["n",0,null,true,[],1])", std::nullopt,
       "invalid length 6, expected struct Sample with 5 elements"},
      {"fault located by position", forms, R"(["n","x"])", std::nullopt,
       "invalid type: string \"x\", expected u32 at element 2 (`count`)"},
      {"fault keyed", rules(FaultOrder::declared, FieldFaults::keyed), R"(["n","x"])", std::nullopt,
       "count: invalid type: string \"x\", expected u32"},
      {"exact length, too short", rules(FaultOrder::declared, FieldFaults::bare, 5), R"(["n","x"])", std::nullopt,
       "invalid length 2, expected struct Sample with 5 elements"},
      {"given: elements read before shortness", rules(FaultOrder::given, FieldFaults::bare, 5), R"(["n","x"])",
       std::nullopt, "invalid type: string \"x\", expected u32"},
      {"given: then the shortness", rules(FaultOrder::given, FieldFaults::bare, 5), R"(["n",1])", std::nullopt,
       "invalid length 2, expected struct Sample with 5 elements"},
      {"two lengths", rules(FaultOrder::given, FieldFaults::bare, 4), R"(["n",1,null])", std::nullopt,
       "invalid length 3, expected struct Sample with 4 or 5 elements"},
      {"the shorter of two lengths reads", rules(FaultOrder::given, FieldFaults::bare, 4), R"(["n",1,null,true])",
       sample("n", 1, std::nullopt, true)},
      {"a range of lengths", rules(FaultOrder::declared, FieldFaults::keyed, 1), "[]", std::nullopt,
       "invalid length 0, expected struct Sample with 1 to 5 elements"},
      {"a range, too long", rules(FaultOrder::declared, FieldFaults::keyed, 1), "[1,2,3,4,5,6]", std::nullopt,
       "invalid length 6, expected struct Sample with 1 to 5 elements"},
      {"too long, fewer expected", rules(FaultOrder::given, FieldFaults::bare, 5, LongArray::fewer),
       R"(["n",0,null,true,[],1])", std::nullopt, "invalid length 6, expected fewer elements in array"},
      {"too long is found before any element", rules(FaultOrder::declared, FieldFaults::bare, 0, LongArray::fewer),
       "[1,2,3,4,5,6]", std::nullopt, "invalid length 6, expected fewer elements in array"},
      {"objects only", rules(FaultOrder::declared, FieldFaults::bare, 0, LongArray::counted, false), R"(["n"])",
       std::nullopt, "invalid type: sequence, expected struct Sample"},
  };
  for (const auto& c : cases) run(c);
}
