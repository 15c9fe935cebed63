/*
 * Turns the path macros set by the build into path objects, each made on first call.
 */
#include "support/source_paths.hpp"

namespace kelvaro_test {

const std::filesystem::path& source_dir() {
  static const std::filesystem::path dir(KELVARO_SOURCE_DIR);
  return dir;
}

const std::filesystem::path& binary_dir() {
  static const std::filesystem::path dir(KELVARO_BINARY_DIR);
  return dir;
}

}  // namespace kelvaro_test
