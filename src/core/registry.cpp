/*
 * Looks up rows in a caller-owned parameter table by linear search, and blanks credentials in a
 * form according to the rows' sensitive marks. The returned pointers and string views refer to the
 * table's rows and their text, so they must not outlive them.
 */
#include "core/registry.hpp"

namespace core::registry {

const ParamMeta* find_param(std::span<const ParamMeta> table, std::string_view key) {
  for (const auto& row : table)
    if (row.key == key) return &row;
  return nullptr;
}

const ParamMeta* find_flag(std::span<const ParamMeta> table, std::string_view flag) {
  // Rows without an option hold an empty flag, so an empty query would otherwise match the first
  // of them.
  if (flag.empty()) return nullptr;
  for (const auto& row : table)
    if (row.flag == flag) return &row;
  return nullptr;
}

bool is_sensitive_key(std::span<const ParamMeta> table, std::string_view key) {
  const ParamMeta* row = find_param(table, key);
  return row && row->sensitive;
}

bool is_sensitive_flag(std::span<const ParamMeta> table, std::string_view flag) {
  const ParamMeta* row = find_flag(table, flag);
  return row && row->sensitive;
}

std::vector<std::string_view> sensitive_flags(std::span<const ParamMeta> table) {
  std::vector<std::string_view> out;
  for (const auto& row : table)
    if (row.sensitive && !row.flag.empty()) out.push_back(row.flag);
  return out;
}

std::vector<std::string_view> sensitive_keys(std::span<const ParamMeta> table) {
  std::vector<std::string_view> out;
  for (const auto& row : table)
    if (row.sensitive) out.push_back(row.key);
  return out;
}

void blank_sensitive_keys(base::Json& form, std::span<const ParamMeta> table) {
  if (!form.is_object()) return;
  for (const auto& row : table) {
    if (!row.sensitive) continue;
    // Keys the form lacks are not added.
    auto it = form.find(std::string(row.key));
    if (it != form.end()) *it = "";
  }
}

}  // namespace core::registry
