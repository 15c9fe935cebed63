#pragma once
// Strict readers of JSON values (command arguments, stored records): each
// takes a value and gives the typed value or a reason in the usual reader
// form ("invalid type: integer `1`, expected a string").

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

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

// A form (a struct of command arguments) is read from a table of its fields
// in their declared order: from an object by key (missing keys keep their
// defaults, unknown keys are ignored) or from an array by position (fewer
// elements than fields are allowed, more are not).
template <typename Form>
struct FormField {
  std::string_view key;
  std::function<base::Status(Form&, const base::Json&)> read;
};

// The reader of one field: reads the value with `read` and stores it in
// `member`.
template <typename Form, typename T, typename Read>
std::function<base::Status(Form&, const base::Json&)> field(T Form::*member, Read read) {
  return [member, read](Form& out, const base::Json& v) -> base::Status {
    auto r = read(v);
    if (!r) return base::err(r.error());
    out.*member = std::move(r).value();
    return {};
  };
}

// "<reason> at field `key`".
base::Error form_field_error(const std::string& reason, std::string_view key);
// "<reason> at element <position> (`key`)", position counted from 1.
base::Error form_element_error(const std::string& reason, std::size_t position, std::string_view key);
// "invalid length <size>, expected <what> with <count> elements".
base::Error form_length_error(std::size_t size, std::string_view what, std::size_t count);

// `what` names the form in errors ("struct NetworkIntent").
template <typename Form, std::size_t N>
base::Result<Form> read_form(const base::Json& value, std::string_view what,
                             const std::array<FormField<Form>, N>& fields) {
  Form out;
  if (value.is_object()) {
    for (const auto& f : fields) {
      auto it = value.find(std::string(f.key));
      if (it == value.end()) continue;
      if (auto st = f.read(out, *it); !st) return form_field_error(st.error(), f.key);
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() > N) return form_length_error(value.size(), what, N);
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto st = fields[i].read(out, value[i]); !st) return form_element_error(st.error(), i + 1, fields[i].key);
    }
    return out;
  }
  return invalid_type(value, what);
}

}  // namespace base
