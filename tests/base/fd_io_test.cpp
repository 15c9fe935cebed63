#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/fd_io.hpp"
#include "support/env.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;

// Each case makes its file (or leaves it out) and says what reading it gives:
// the bytes, or the system's text of what stopped it.
TEST(ReadFile, GivesTheWholeFileOrTheSystemsError) {
  const fs::path dir = kelvaro_test::fresh_dir("read-file");
  std::string large;
  for (int i = 0; large.size() < 3 * 1024 * 1024 + 17; ++i) large += std::to_string(i) + (i % 7 ? ',' : '\0');
  struct Case {
    const char* what;
    std::function<fs::path()> make;
    std::optional<std::string> bytes;
    std::string error;
    bool needs_non_root = false;
  } cases[] = {
      {"missing file", [&] { return dir / "missing"; }, std::nullopt, "No such file or directory"},
      {"a directory in its place",
       [&] {
         fs::create_directories(dir / "folder");
         return dir / "folder";
       },
       std::nullopt, "Is a directory"},
      {"below a file", [&] {
         kelvaro_test::write_file(dir / "plain", "x");
         return dir / "plain" / "below";
       },
       std::nullopt, "Not a directory"},
      {"empty file",
       [&] {
         kelvaro_test::write_file(dir / "empty", "");
         return dir / "empty";
       },
       std::string(), ""},
      {"bytes kept as they are, NUL and CR included",
       [&] {
         kelvaro_test::write_file(dir / "raw", std::string("a\0b\r\n\xff", 6));
         return dir / "raw";
       },
       std::string("a\0b\r\n\xff", 6), ""},
      {"larger than any one read",
       [&] {
         kelvaro_test::write_file(dir / "large", large);
         return dir / "large";
       },
       large, ""},
      {"unreadable",
       [&] {
         kelvaro_test::write_file(dir / "locked", "secret");
         ::chmod((dir / "locked").c_str(), 0);
         return dir / "locked";
       },
       std::nullopt, "Permission denied", true},
  };
  for (const auto& c : cases) {
    if (c.needs_non_root && ::geteuid() == 0) continue;  // root reads any file
    auto read = base::read_file(c.make());
    if (c.bytes) {
      ASSERT_TRUE(read) << c.what << ": " << read.error();
      EXPECT_TRUE(*read == *c.bytes) << c.what << ": " << read->size() << " bytes";
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error(), c.error) << c.what;
    }
  }
}
