#pragma once
// The web-video downloads as the feature declares itself to the core.

#include <string_view>

#include "core/feature.hpp"

namespace features::network {

// The id of its tasks.
inline constexpr std::string_view kFeatureId = "network";

core::feature::Module module();

}  // namespace features::network
