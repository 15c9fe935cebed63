/*
 * Checks a JSON value's kind before converting it, and words the error when it does not fit. The
 * scalar readers stand alone and can be passed to read_list, read_optional or field as building
 * blocks. The record helpers supply the error texts for the read_record template, steered by its
 * RecordRules. Enumerations go through read_variant_name to get the text, then a search of the
 * allowed names, with unknown_variant wording a miss.
 */
#include "base/json_read.hpp"

#include <fmt/format.h>

#include <limits>

namespace base {

base::Error invalid_type(const base::Json& value, std::string_view expected) {
  return base::err(fmt::format("invalid type: {}, expected {}", describe_json(value), expected));
}

base::Result<std::string> read_text(const base::Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

base::Result<bool> read_bool(const base::Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

base::Result<std::uint64_t> read_unsigned(const base::Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // is_number_integer also holds for unsigned numbers, so this test must come second. From parsed
  // text, only integers written with a minus sign get here: -1 gives "invalid value: integer `-1`,
  // expected an unsigned integer".
  if (v.is_number_integer()) {
    return base::err(fmt::format("invalid value: {}, expected an unsigned integer", describe_json(v)));
  }
  return invalid_type(v, "an unsigned integer");
}

base::Result<std::uint32_t> read_u32(const base::Json& v) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // 4294967295 is the largest accepted value; 4294967296 is reported here rather than truncated
    // by the cast.
    if (n > kMax) return base::err(fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<std::uint32_t>(n);
  }
  // A non-negative number can also be stored as signed, for instance when built from an int in
  // C++, and is accepted if it fits.
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > kMax)
      return base::err(fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<std::uint32_t>(n);
  }
  return invalid_type(v, "u32");
}

base::Result<double> read_f64(const base::Json& v) {
  if (!v.is_number()) return invalid_type(v, "f64");
  // Integers are converted too, and those beyond 2^53 may be rounded.
  return v.get<double>();
}

base::Result<base::Json> read_map(const base::Json& v) {
  if (!v.is_object()) return invalid_type(v, "a map");
  return v;
}

base::Result<base::Json> read_any(const base::Json& v) { return v; }

base::Error missing_field(std::string_view key) { return base::err(fmt::format("missing field `{}`", key)); }

// The located form tells objects from arrays by position alone, so array callers must count from
// 1; a 0 would be worded as an object's field.
base::Error field_fault(const RecordRules& rules, const std::string& reason, std::string_view key,
                        std::size_t position) {
  switch (rules.faults) {
    case FieldFaults::bare: break;
    case FieldFaults::located:
      if (position == 0) return base::err(fmt::format("{} at field `{}`", reason, key));
      return base::err(fmt::format("{} at element {} (`{}`)", reason, position, key));
    case FieldFaults::keyed: return base::err(fmt::format("{}: {}", key, reason));
  }
  return base::err(reason);
}

base::Error record_length_error(const RecordRules& rules, std::size_t size, std::size_t count) {
  // Applies to arrays that are too long; one that is too short always gets the counted wording
  // below.
  if (size > count && rules.long_array == LongArray::fewer)
    return base::err(fmt::format("invalid length {}, expected fewer elements in array", size));
  const std::size_t least = rules.min_elements;
  std::string elements;
  // With a minimum of 0 no array is too short, so only the upper bound is worth naming: 6 elements
  // for 5 fields reads "with 5 elements". A minimum of 8 for 9 fields gives "8 or 9", and 1 for 5
  // gives "1 to 5".
  if (least == 0 || least == count) {
    elements = std::to_string(count);
  } else if (least + 1 == count) {
    elements = fmt::format("{} or {}", least, count);
  } else {
    elements = fmt::format("{} to {}", least, count);
  }
  return base::err(fmt::format("invalid length {}, expected {} with {} elements", size, rules.expected, elements));
}

base::Result<std::vector<std::string>> read_text_list(const base::Json& v) {
  // Stops at the first bad element, whose error does not say where it stood: ["a",1] gives
  // "invalid type: integer `1`, expected a string".
  return read_list(v, read_text);
}

base::Result<std::vector<std::uint64_t>> read_unsigned_list(const base::Json& v) {
  return read_list(v, read_unsigned);
}

std::string unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  std::string expected;
  std::size_t i = 0;
  for (auto name : names) {
    // Two names are joined by "or"; three or more by commas, introduced below with "one of".
    if (i > 0) expected += (names.size() == 2) ? " or " : ", ";
    expected += fmt::format("`{}`", name);
    ++i;
  }
  if (names.size() > 2) return fmt::format("unknown variant `{}`, expected one of {}", found, expected);
  return fmt::format("unknown variant `{}`, expected {}", found, expected);
}

// The view returned points into value's own string or key, so value must outlive it and stay
// unchanged.
base::Result<std::string_view> read_variant_name(const base::Json& value, std::string_view what) {
  if (value.is_string()) return std::string_view(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1) {
    auto it = value.begin();
    // The key counts only with a null beside it: {"a":1} fails with "invalid type: integer `1`,
    // expected unit variant". An object with no keys or several falls through to the error naming
    // what.
    if (!it.value().is_null()) return invalid_type(it.value(), "unit variant");
    return std::string_view(it.key());
  }
  return invalid_type(value, what);
}

base::Result<std::size_t> read_enum(const base::Json& value, std::string_view what,
                                    std::span<const std::string_view> names) {
  auto name = read_variant_name(value, what);
  if (!name) return base::err(name.error());
  std::size_t i = 0;
  for (auto n : names) {
    // The result is a position in names, so reordering that list changes what callers receive; of
    // equal names the first wins.
    if (n == *name) return i;
    ++i;
  }
  return base::err(unknown_variant(*name, names));
}

}  // namespace base
