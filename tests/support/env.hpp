#pragma once

#include <filesystem>

namespace kelvaro_test {

// Creates a fresh temporary root and points HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME, XDG_CONFIG_HOME and TMPDIR into it.
void isolate_environment();
void cleanup_environment();

// The temporary root of this test process.
const std::filesystem::path& test_root();

// A new, empty directory below the test root.
std::filesystem::path fresh_dir(const std::string& name);

}  // namespace kelvaro_test
