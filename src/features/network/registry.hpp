#pragma once
// The web-video parameter table: form key, yt-dlp option, and whether the
// value is a credential. One row per form field, in the form's order, taken
// from the form's columns (features/network/types.hpp).

#include <string_view>
#include <vector>

#include "core/registry.hpp"

namespace features::network {

const std::vector<core::registry::ParamMeta>& params();

// The options of the sensitive rows, in table order ("--proxy").
std::vector<std::string_view> sensitive_flags();

// The form keys of the sensitive rows, in table order ("proxy"): the fields
// the page never saves.
std::vector<std::string_view> sensitive_keys();

}  // namespace features::network
