// Test entry point: every test process runs with its own HOME and XDG
// folders, so suites can run in parallel under ctest -j.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/features.hpp"
#include "support/env.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  kelvaro_test::isolate_environment();
  app::install_features();
  int rc = RUN_ALL_TESTS();
  kelvaro_test::cleanup_environment();
  return rc;
}
