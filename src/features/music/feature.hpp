#pragma once
// The music search and download as the feature declares itself to the core.

#include <string_view>

#include "core/feature.hpp"

namespace features::music {

// The id of its tasks.
inline constexpr std::string_view kFeatureId = "music";

core::feature::Module module();

}  // namespace features::music
