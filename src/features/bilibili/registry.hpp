#pragma once
// The Bilibili parameter table: form key, BBDown option, and whether the
// value is a credential. One row per BilibiliIntent field, in field order,
// taken from the form's columns (features/bilibili/types.hpp).

#include <string_view>
#include <vector>

#include "core/registry.hpp"

namespace features::bilibili {

const std::vector<core::registry::ParamMeta>& params();

// The options of the sensitive rows, in table order: "--cookie", then
// "--access-token". Computed from the table on every call.
std::vector<std::string_view> sensitive_flags();

}  // namespace features::bilibili
