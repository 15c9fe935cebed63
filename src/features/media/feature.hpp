#pragma once
// The media processing as the feature declares itself to the core.

#include <string_view>

#include "core/feature.hpp"

namespace features::media {

// The id of its tasks.
inline constexpr std::string_view kFeatureId = "media";

core::feature::Module module();

}  // namespace features::media
