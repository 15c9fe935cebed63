#pragma once
// The Bilibili downloads and account login as the feature declares itself to the core.

#include <string_view>

#include "core/feature.hpp"

namespace features::bilibili {

// The id of its tasks.
inline constexpr std::string_view kFeatureId = "bilibili";

core::feature::Module module();

}  // namespace features::bilibili
