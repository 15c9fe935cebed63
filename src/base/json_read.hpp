#pragma once
// Strict readers of JSON values (command arguments, stored records, a tool's
// output): each takes a value and gives the typed value or a reason in the
// usual reader form ("invalid type: integer `1`, expected a string").

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace base {

// "invalid type: <describe_json(value)>, expected <expected>".
base::Error invalid_type(const base::Json& value, std::string_view expected);

base::Result<std::string> read_text(const base::Json& value);
base::Result<bool> read_bool(const base::Json& value);
base::Result<std::uint64_t> read_unsigned(const base::Json& value);
base::Result<std::vector<std::string>> read_text_list(const base::Json& value);
base::Result<std::vector<std::uint64_t>> read_unsigned_list(const base::Json& value);
// An unsigned integer that fits 32 bits ("invalid value: integer `-1`,
// expected u32" otherwise).
base::Result<std::uint32_t> read_u32(const base::Json& value);
// Any JSON number.
base::Result<double> read_f64(const base::Json& value);
// An object, kept as given ("invalid type: …, expected a map" otherwise).
base::Result<base::Json> read_map(const base::Json& value);
// Any value, null included, kept as given.
base::Result<base::Json> read_any(const base::Json& value);


// The name an enumeration's value is given by: the text "name", or a
// one-key object {"name": null}. `what` names the type in errors.
base::Result<std::string_view> read_variant_name(const base::Json& value, std::string_view what);

// An enumeration given by its name: the text "name", or a one-key object
// {"name": null}. `what` names the type in errors ("enum ToolName"); names
// lists every value's text in order, and the value's index is returned.
base::Result<std::size_t> read_enum(const base::Json& value, std::string_view what,
                                    std::span<const std::string_view> names);
inline base::Result<std::size_t> read_enum(const base::Json& value, std::string_view what,
                                           std::initializer_list<std::string_view> names) {
  return read_enum(value, what, std::span<const std::string_view>(names.begin(), names.size()));
}

// "unknown variant `x`, expected one of `a`, `b`" (or "expected `a` or `b"
// for two names, "expected `a`" for one).
std::string unknown_variant(std::string_view found, std::span<const std::string_view> names);
inline std::string unknown_variant(std::string_view found, std::initializer_list<std::string_view> names) {
  return unknown_variant(found, std::span<const std::string_view>(names.begin(), names.size()));
}

// The type a reader gives: T for a reader returning base::Result<T>.
template <typename Read>
using read_value_t = std::remove_cvref_t<decltype(std::declval<Read&>()(std::declval<const base::Json&>()).value())>;

// A list whose every element `read` accepts ("invalid type: …, expected a
// sequence" for anything but an array); the first refused element's error.
template <typename Read>
base::Result<std::vector<read_value_t<Read>>> read_list(const base::Json& value, Read read) {
  using T = read_value_t<Read>;
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto r = read(item);
    if (!r) return base::err(r.error());
    out.push_back(std::move(r).value());
  }
  return out;
}

// A value that may be null: null reads as absent, anything else as `read`
// reads it.
template <typename Read>
auto read_optional(Read read) {
  using T = read_value_t<Read>;
  return [read](const base::Json& value) -> base::Result<std::optional<T>> {
    if (value.is_null()) return std::optional<T>{};
    auto r = read(value);
    if (!r) return base::err(r.error());
    return std::optional<T>(std::move(r).value());
  };
}

// ---------------------------------------------------------------- records
//
// A record (a struct of command arguments, a stored row, a tool's output) is
// read from a table of its fields in their declared order: from an object by
// key, where a key the table does not name is skipped without looking at its
// value, or, where the record allows it, from an array by position. Each
// record states how it treats what differs between its readers: which keys
// must be present, the lengths its array form takes, in which order faults
// are found and how a field's fault is named.

enum class Presence {
  optional,  // a missing key keeps the field's default
  required,  // a missing key fails with "missing field `key`"
};

template <typename R>
struct Field {
  std::string_view key;
  std::function<base::Status(R&, const base::Json&)> read;
  Presence presence = Presence::optional;
};

// The reader of one field: reads the value with `read` and stores it in
// `member`.
template <typename R, typename T, typename Read>
std::function<base::Status(R&, const base::Json&)> field(T R::*member, Read read) {
  return [member, read](R& out, const base::Json& v) -> base::Status {
    auto r = read(v);
    if (!r) return base::err(r.error());
    out.*member = std::move(r).value();
    return {};
  };
}

// A field of the record R holds in `member`, read as one of R's own: the
// fields of a record nested in C++ that stand beside R's in the JSON.
template <typename R, typename Inner>
Field<R> nested_field(Inner R::*member, Field<Inner> inner) {
  return {inner.key,
          [member, read = std::move(inner.read)](R& out, const base::Json& v) { return read(out.*member, v); },
          inner.presence};
}

// The order in which a record's faults are found; reading stops at the first.
enum class FaultOrder {
  // Fields in declared order, a missing required field when its turn comes;
  // an array's length before any element.
  declared,
  // The same, but every required field's presence is checked first.
  required_first,
  // An object's members in the order given, missing required fields after
  // the last member; an array's elements before its shortness.
  given,
};

// How a fault inside one field is named.
enum class FieldFaults {
  bare,     // the field reader's text alone
  located,  // "<text> at field `key`", "<text> at element 3 (`key`)"
  keyed,    // "key: <text>"
};

// How an array longer than the record is refused: "invalid length 12,
// expected <expected> with 10 elements", or "invalid length 12, expected
// fewer elements in array".
enum class LongArray { counted, fewer };

struct RecordRules {
  // The expected value in the invalid-type and invalid-length errors
  // ("struct NetworkIntent").
  std::string_view expected;
  bool arrays = true;  // also read an array by position
  // The fewest elements of the array form (the most: one per field). An
  // array shorter than that fails with "invalid length 1, expected
  // <expected> with 3 elements" ("with 8 or 9", "with 1 to 5" where the
  // record takes several lengths).
  std::size_t min_elements = 0;
  FaultOrder order = FaultOrder::declared;
  FieldFaults faults = FieldFaults::bare;
  LongArray long_array = LongArray::counted;
};

// The rules of the features' forms: every key optional, any prefix of the
// fields as an array, a field's fault located.
constexpr RecordRules form_rules(std::string_view expected) {
  return RecordRules{expected, true, 0, FaultOrder::declared, FieldFaults::located, LongArray::counted};
}

// "missing field `key`".
base::Error missing_field(std::string_view key);
// A field reader's error named as `faults` says; `position` counts array
// elements from 1 and is 0 for an object's member.
base::Error field_fault(const RecordRules& rules, const std::string& reason, std::string_view key,
                        std::size_t position);
// The invalid-length error of an array of `size` elements for a record of
// `count` fields.
base::Error record_length_error(const RecordRules& rules, std::size_t size, std::size_t count);

template <typename R>
base::Result<R> read_record(const base::Json& value, const RecordRules& rules, std::span<const Field<R>> fields) {
  R out;
  if (value.is_object()) {
    if (rules.order == FaultOrder::given) {
      std::vector<bool> seen(fields.size(), false);
      for (auto it = value.begin(); it != value.end(); ++it) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (fields[i].key != it.key()) continue;
          seen[i] = true;
          if (auto st = fields[i].read(out, it.value()); !st) return field_fault(rules, st.error(), fields[i].key, 0);
          break;
        }
      }
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (!seen[i] && fields[i].presence == Presence::required) return missing_field(fields[i].key);
      return out;
    }
    if (rules.order == FaultOrder::required_first) {
      for (const auto& f : fields)
        if (f.presence == Presence::required && !value.contains(f.key)) return missing_field(f.key);
    }
    for (const auto& f : fields) {
      auto it = value.find(f.key);
      if (it == value.end()) {
        if (f.presence == Presence::required) return missing_field(f.key);
        continue;
      }
      if (auto st = f.read(out, *it); !st) return field_fault(rules, st.error(), f.key, 0);
    }
    return out;
  }
  if (value.is_array() && rules.arrays) {
    const bool short_array = value.size() < rules.min_elements;
    if (value.size() > fields.size() || (short_array && rules.order != FaultOrder::given))
      return record_length_error(rules, value.size(), fields.size());
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto st = fields[i].read(out, value[i]); !st) return field_fault(rules, st.error(), fields[i].key, i + 1);
    if (short_array) return record_length_error(rules, value.size(), fields.size());
    return out;
  }
  return invalid_type(value, rules.expected);
}

template <typename R, std::size_t N>
base::Result<R> read_record(const base::Json& value, const RecordRules& rules, const std::array<Field<R>, N>& fields) {
  return read_record(value, rules, std::span<const Field<R>>(fields));
}

template <typename R>
base::Result<R> read_record(const base::Json& value, const RecordRules& rules, const std::vector<Field<R>>& fields) {
  return read_record(value, rules, std::span<const Field<R>>(fields));
}

}  // namespace base
