/*
 * Turns JSON command arguments into typed values, or into an error that names what was found and
 * what was expected. The scalar readers test the stored JSON type and convert nothing, so the
 * string "1" is not taken as an integer. The list readers run a scalar reader over the elements in
 * order, and the reasons take their wording for the found value from one shared function.
 */
#include "app/args.hpp"

#include <fmt/format.h>

namespace app::args {

std::string unexpected(const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::null:
      return "null";
    case core::Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case core::Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case core::Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case core::Json::value_t::number_float:
      return fmt::format("floating point `{}`", core::dump_json(v));
    case core::Json::value_t::string:
      return fmt::format("string {}", core::dump_json(v));
    case core::Json::value_t::array:
      return "sequence";
    case core::Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const core::Json& value, const std::string& expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

core::Result<std::string> read_text(const core::Json& v) {
  if (!v.is_string()) return core::err(invalid_type(v, "a string"));
  return v.get<std::string>();
}

core::Result<bool> read_bool(const core::Json& v) {
  if (!v.is_boolean()) return core::err(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

core::Result<std::uint64_t> read_unsigned(const core::Json& v) {
  // Has to come before the signed test, because is_number_integer is true for unsigned numbers
  // too. A parsed 5 is stored unsigned and passes; a parsed -5 falls through and gives "invalid
  // value: integer `-5`, expected an unsigned integer".
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    return core::err(fmt::format("invalid value: {}, expected an unsigned integer", unexpected(v)));
  }
  return core::err(invalid_type(v, "an unsigned integer"));
}

template <typename T, typename Read>
static core::Result<std::vector<T>> read_list(const core::Json& v, Read read) {
  if (!v.is_array()) return core::err(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto r = read(item);
    // The first bad element ends the read: its reason goes out without an index, and the values
    // gathered so far are dropped.
    if (!r) return core::err(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

core::Result<std::vector<std::string>> read_text_list(const core::Json& v) {
  return read_list<std::string>(v, read_text);
}

core::Result<std::vector<std::uint64_t>> read_unsigned_list(const core::Json& v) {
  return read_list<std::uint64_t>(v, read_unsigned);
}

}  // namespace app::args
