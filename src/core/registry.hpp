#pragma once
// One row of a feature's constant table of command-line parameters.

#include <span>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace core::registry {

struct ParamMeta {
  std::string_view key;   // form field name
  std::string_view flag;  // the tool's option; empty when the value is given without one
  bool sensitive = false; // a credential: "***" in argument lists, cleared or masked in stored forms
};

// The row with this form key, or null.
const ParamMeta* find_param(std::span<const ParamMeta> table, std::string_view key);

// The row with this option, or null.
const ParamMeta* find_flag(std::span<const ParamMeta> table, std::string_view flag);

// True when the table marks the form key as sensitive.
bool is_sensitive_key(std::span<const ParamMeta> table, std::string_view key);

// True when the table marks the option as sensitive.
bool is_sensitive_flag(std::span<const ParamMeta> table, std::string_view flag);

// The options of the sensitive rows, in table order.
std::vector<std::string_view> sensitive_flags(std::span<const ParamMeta> table);

// The form keys of the sensitive rows, in table order (with or without an
// option).
std::vector<std::string_view> sensitive_keys(std::span<const ParamMeta> table);

// The stored form's copy: each sensitive key that the form has is set to ""
// in place; a missing key is not added. Anything but an object is left as
// it is.
void blank_sensitive_keys(base::Json& form, std::span<const ParamMeta> table);

}  // namespace core::registry
