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

// What stands in a file's place answers at once: a FIFO that no one writes
// to, a link to an endless device or a folder is refused before a byte is
// read, and a file past the limit is refused whole. A link to a file is
// followed, and a file of exactly the limit is read.
TEST(ReadFile, RefusesAtOnceWhatIsNoRegularFileOrLargerThanItsLimit) {
  const fs::path dir = kelvaro_test::fresh_dir("read-file-kinds");
  for (const auto& s : kelvaro_test::kStandIns) {
    const fs::path p = dir / "stand-in";
    ASSERT_TRUE(kelvaro_test::place_stand_in(p, s.kind)) << s.what;
    auto read = base::read_file(p);
    ASSERT_FALSE(read) << s.what;
    EXPECT_EQ(read.error(), s.kind == kelvaro_test::StandIn::Folder ? "Is a directory" : base::kNotRegularFileText)
        << s.what;
  }
  const std::string at_limit(base::kReadFileLimit, 'x');
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t limit;
    bool read;
  } cases[] = {
      {"the default limit", at_limit, base::kReadFileLimit, true},
      {"a byte over the default limit", at_limit + "x", base::kReadFileLimit, false},
      {"a limit given", "12345", 5, true},
      {"a byte over a limit given", "123456", 5, false},
      {"nothing, with no room at all", "", 0, true},
  };
  for (const auto& c : cases) {
    kelvaro_test::write_file(dir / "sized", c.bytes);
    auto read = base::read_file(dir / "sized", c.limit);
    if (c.read) {
      ASSERT_TRUE(read) << c.what << ": " << read.error();
      EXPECT_TRUE(*read == c.bytes) << c.what << ": " << read->size() << " bytes";
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error(), "File too large") << c.what;
    }
  }
  kelvaro_test::write_file(dir / "target", "through a link");
  fs::create_symlink("target", dir / "link");
  auto linked = base::read_file(dir / "link");
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(*linked, "through a link");
}
