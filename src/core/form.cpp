/*
 * Derives from a form's column list what the core asks of it: a key's position, the parameter
 * rows, the credential keys and flags, and the copy stored with a task. The last three and the
 * rows' sensitive mark share one test, any stored mode but keep, so changing a column's mode
 * changes them together.
 */
#include "core/form.hpp"

namespace core::form {

namespace {

template <typename T>
Value<T> plain(Kind kind, base::Result<T> (*read)(const base::Json&)) {
  return Value<T>{kind, read, [](const T& v) { return base::Json(v); }, {}};
}

}  // namespace

Value<std::string> text() { return plain<std::string>(Kind::text, base::read_text); }
Value<bool> boolean() { return plain<bool>(Kind::boolean, base::read_bool); }
Value<std::uint32_t> u32() { return plain<std::uint32_t>(Kind::whole, base::read_u32); }
Value<double> f64() { return plain<double>(Kind::number, base::read_f64); }

std::optional<std::size_t> Table::position(std::string_view key) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].key == key) return i;
  return std::nullopt;
}

std::vector<ParamMeta> Table::params() const {
  std::vector<ParamMeta> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back({c.key, c.flag, c.stored != Stored::keep});
  return out;
}

std::vector<std::string_view> Table::sensitive_keys() const {
  std::vector<std::string_view> out;
  for (const auto& c : columns)
    if (c.stored != Stored::keep) out.push_back(c.key);
  return out;
}

std::vector<std::string_view> Table::sensitive_flags() const {
  std::vector<std::string_view> out;
  // A credential given without an option has no flag to report, so this list can be shorter than
  // sensitive_keys.
  for (const auto& c : columns)
    if (c.stored != Stored::keep && !c.flag.empty()) out.push_back(c.flag);
  return out;
}

base::Json Table::stored_copy(base::Json data, const Mask& mask) const {
  if (!data.is_object()) return data;
  for (const auto& c : columns) {
    if (c.stored == Stored::keep) continue;
    auto it = data.find(std::string(c.key));
    if (it == data.end()) continue;
    // Blank ignores the value's type, so a number or null becomes "" too. Mask touches text only,
    // and with no mask function the text stays as sent.
    if (c.stored == Stored::blank) {
      *it = "";
    } else if (it->is_string() && mask) {
      *it = mask(c.flag, it->get_ref<const std::string&>());
    }
  }
  return data;
}

}  // namespace core::form
