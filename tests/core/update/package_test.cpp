/*
 * Checks that a release archive is unpacked faithfully and that entries which could write or point
 * outside the target directory are refused. The first two tests try the rules for names and links
 * on plain strings, without touching the disk. The PackageExtract tests then run whole archives,
 * built by make_tar with names exactly as given, through extract_package.
 */
#include "core/update/package.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/update/update_fixture.hpp"

namespace core::update {
namespace {

using namespace update_test;

TEST(PackageNames, SafeEntryNames) {
  struct Case {
    std::string name;
    // nullopt means the name must be refused; an empty string is a valid result and stands for the
    // package root.
    std::optional<std::string> normalised;
  };
  // A ".." component is refused even where it would stay inside, as in "a/..", while dots within a
  // longer name are fine. The NUL case passes its length of 12, since a plain literal would end at
  // "bin/ke" and be accepted.
  const Case cases[] = {
      {"bin/kelvaro", "bin/kelvaro"},
      {"./bin//kelvaro", "bin/kelvaro"},
      {"share/kelvaro/", "share/kelvaro"},
      {"./", ""},
      {"a/./b", "a/b"},
      {"..", std::nullopt},
      {"bin/../../etc/passwd", std::nullopt},
      {"a/..", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {std::string("bin/ke\0lvaro", 12), std::nullopt},
      {"name..with..dots", "name..with..dots"},
  };
  for (const auto& c : cases) {
    auto r = safe_entry_name(c.name);
    if (c.normalised) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.normalised);
    } else {
      EXPECT_FALSE(r.ok()) << c.name;
    }
  }
}

TEST(PackageNames, LinksStayInside) {
  struct Case {
    const char* entry;
    const char* target;
    bool inside;
  };
  // Targets are followed from the link's own directory. From bin/k, one ".." reaches the root and
  // is allowed, a second leaves it. "./../bin/./k2" goes up to the root and down again, so it
  // stays inside.
  const Case cases[] = {
      {"bin/kelvaro-cli", "kelvaro", true},
      {"bin/k", "../share/kelvaro/x", true},
      {"share/kelvaro/a/b", "../../../bin/kelvaro", true},
      {"bin/k", "../../etc/passwd", false},
      {"k", "..", false},
      {"bin/k", "/usr/bin/env", false},
      {"bin/k", "", false},
      {"bin/k", "./../bin/./k2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(link_stays_inside(c.entry, c.target), c.inside) << c.entry << " -> " << c.target;
}

class PackageExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kelvaro_test::fresh_dir("package");
    into_ = dir_ / "tree";
    fs::create_directories(into_);
  }
  // Overwrites the same archive on each call but does not empty into_, so a test that calls it
  // repeatedly has to clear the tree itself.
  base::Result<std::vector<PackageEntry>> extract(const std::vector<std::string>& entries) {
    make_tar(dir_ / "p.tar.gz", entries);
    return extract_package(dir_ / "p.tar.gz", into_);
  }
  fs::path dir_;
  fs::path into_;
};

TEST_F(PackageExtract, ExtractsFilesDirectoriesAndLinks) {
  auto r = extract({"d:./", "d:./bin", "f:./bin/kelvaro:#!/bin/sh", "l:./bin/kv:kelvaro",
                    "f:./share/kelvaro/musicdl-adapter.py:print(1)", "d:./share/empty"});
  ASSERT_TRUE(r.ok()) << r.error();
  // Six entries go in and five come out, because "./" is the root and is not listed. That puts bin
  // at index 0 and bin/kelvaro at 1. share/kelvaro has no entry of its own, so its directories
  // must be created for the file.
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[1].path, "bin/kelvaro");
  EXPECT_EQ((*r)[2].kind, EntryKind::link);
  EXPECT_EQ(read_file(into_ / "bin/kelvaro"), "#!/bin/sh");
  struct stat st {};
  ASSERT_EQ(::stat((into_ / "bin/kelvaro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(fs::read_symlink(into_ / "bin/kv"), "kelvaro");
  EXPECT_EQ(read_file(into_ / "share/kelvaro/musicdl-adapter.py"), "print(1)");
  EXPECT_TRUE(fs::is_directory(into_ / "share/empty"));
}

TEST_F(PackageExtract, RefusesUnsafeEntries) {
  struct Case {
    std::vector<std::string> entries;
    const char* says;
  };
  // The link bin/dir to "." is allowed by itself; the package is refused because the next entry
  // would be written through it. Hard links are refused even when the target is inside the
  // package.
  const Case cases[] = {
      {{"f:../evil:x"}, "\"..\""},
      {{"f:bin/../../evil:x"}, "\"..\""},
      {{"f:/tmp/evil:x"}, "absolute"},
      {{"l:bin/out:../../etc"}, "leaves the package"},
      {{"l:bin/abs:/etc"}, "leaves the package"},
      {{"l:bin/dir:.", "f:bin/dir/x:y"}, "below a link"},
      {{"f:bin/a:1", "h:bin/b:bin/a"}, "hard link"},
      {{"f:bin/a:1", "f:bin/a:2"}, "twice"},
  };
  for (const auto& c : cases) {
    // A refused package may already have written some entries, so each case starts with an empty
    // tree.
    fs::remove_all(into_);
    fs::create_directories(into_);
    auto r = extract(c.entries);
    ASSERT_FALSE(r.ok()) << c.entries[0];
    EXPECT_NE(r.error().find(c.says), std::string::npos) << c.entries[0] << ": " << r.error();
    // into_ is dir_/tree, so "../evil" would land exactly here.
    EXPECT_FALSE(fs::exists(dir_ / "evil"));
  }
}

TEST_F(PackageExtract, NotAnArchive) {
  write_file(dir_ / "p.tar.gz", "this is not gzip");
  auto r = extract_package(dir_ / "p.tar.gz", into_);
  ASSERT_FALSE(r.ok());
}

TEST_F(PackageExtract, TruncatedArchive) {
  make_tar(dir_ / "p.tar.gz", {"f:bin/kelvaro:" + std::string(50000, 'x')});
  std::string bytes = read_file(dir_ / "p.tar.gz");
  // Half of the file still has the gzip header, so the error comes in the middle of the data and
  // not at the first bytes, as in the test above.
  write_file(dir_ / "p.tar.gz", bytes.substr(0, bytes.size() / 2));
  EXPECT_FALSE(extract_package(dir_ / "p.tar.gz", into_).ok());
}

}  // namespace
}  // namespace core::update
