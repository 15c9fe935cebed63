#pragma once

#include <filesystem>

namespace kelvaro_test {

// The project's source folder and the build folder of this build. Only one
// translation unit sees the paths themselves, so the others compile the same
// way in every checkout.
const std::filesystem::path& source_dir();
const std::filesystem::path& binary_dir();

}  // namespace kelvaro_test
