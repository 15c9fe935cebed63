#pragma once
// The torrent and link downloads as the feature declares itself to the core.

#include <string_view>

#include "core/feature.hpp"

namespace features::aria2 {

// The id of its tasks.
inline constexpr std::string_view kFeatureId = "aria2";

core::feature::Module module();

}  // namespace features::aria2
