#pragma once
// One row of a feature's table of command-line parameters. A feature's
// table is derived from the columns of its form (core/form.hpp).

#include <string_view>

namespace core::registry {

struct ParamMeta {
  std::string_view key;   // form field name
  std::string_view flag;  // the tool's option; empty when the value is given without one
  bool sensitive = false; // a credential: "***" in argument lists, cleared or masked in stored forms
};

}  // namespace core::registry
