#pragma once
// The torrent and link parameter table: form key, aria2c option, and whether
// the value is a credential; plus the aria2c password options that are
// always masked. The table is taken from the form's columns
// (features/aria2/types.hpp).

#include <array>
#include <string_view>
#include <vector>

#include "core/registry.hpp"

namespace features::aria2::registry {

// PARAMS: one row per form field, in form order. The planner writes its
// options itself; the table is read for its sensitive rows.
const std::vector<core::registry::ParamMeta>& params();

// EXTRA_SENSITIVE_FLAGS: the planner never writes them, but their values are
// masked should they appear in an argument list.
const std::array<std::string_view, 9>& extra_sensitive_flags();

// The options whose values are masked: the non-empty options of the
// sensitive rows in table order, then the extra flags.
std::vector<std::string_view> sensitive_flags();

}  // namespace features::aria2::registry
