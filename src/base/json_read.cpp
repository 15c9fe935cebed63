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
  if (v.is_number_integer()) {
    return base::err(fmt::format("invalid value: {}, expected an unsigned integer", describe_json(v)));
  }
  return invalid_type(v, "an unsigned integer");
}

base::Result<std::uint32_t> read_u32(const base::Json& v) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > kMax) return base::err(fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<std::uint32_t>(n);
  }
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
  return v.get<double>();
}

base::Error form_field_error(const std::string& reason, std::string_view key) {
  return base::err(fmt::format("{} at field `{}`", reason, key));
}

base::Error form_element_error(const std::string& reason, std::size_t position, std::string_view key) {
  return base::err(fmt::format("{} at element {} (`{}`)", reason, position, key));
}

base::Error form_length_error(std::size_t size, std::string_view what, std::size_t count) {
  return base::err(fmt::format("invalid length {}, expected {} with {} elements", size, what, count));
}

template <typename T, typename Read>
static base::Result<std::vector<T>> read_list(const base::Json& v, Read read) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto r = read(item);
    if (!r) return base::err(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

base::Result<std::vector<std::string>> read_text_list(const base::Json& v) {
  return read_list<std::string>(v, read_text);
}

base::Result<std::vector<std::uint64_t>> read_unsigned_list(const base::Json& v) {
  return read_list<std::uint64_t>(v, read_unsigned);
}

std::string unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  std::string expected;
  std::size_t i = 0;
  for (auto name : names) {
    if (i > 0) expected += (names.size() == 2) ? " or " : ", ";
    expected += fmt::format("`{}`", name);
    ++i;
  }
  if (names.size() > 2) return fmt::format("unknown variant `{}`, expected one of {}", found, expected);
  return fmt::format("unknown variant `{}`, expected {}", found, expected);
}

base::Result<std::size_t> read_enum(const base::Json& value, std::string_view what,
                                    std::span<const std::string_view> names) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1) {
    auto it = value.begin();
    if (!it.value().is_null()) return invalid_type(it.value(), "unit variant");
    name = &it.key();
  } else {
    return invalid_type(value, what);
  }
  std::size_t i = 0;
  for (auto n : names) {
    if (n == *name) return i;
    ++i;
  }
  return base::err(unknown_variant(*name, names));
}

}  // namespace base
