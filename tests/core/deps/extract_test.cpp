// Checking and unpacking tool packages: hostile archives are refused before
// anything is written, valid ones (internal links included) land whole
// below the staging directory with their file modes and no more.

#include "core/deps/extract.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/deps/mirror_fixture.hpp"
#include "core/language.hpp"
#include "support/env.hpp"

namespace {

using core::deps::ArchiveEntry;
using core::deps::EntryKind;
using core::deps::PackageLimits;
using namespace mirror_test;

// Checks package unpacking at two levels that share the same error texts. The plan tests pass
// hand-built entry lists to plan_extraction and touch no disk. The Extraction tests write a real
// zip, in some cases patch its bytes, unpack it below a staging folder and look at the result,
// often by comparing the whole directory tree. The unsafe-path and too-large messages are looked
// up through the translation call, so the tests tell the two refusals apart without fixing their
// wording.
std::string unsafe() { return core::translate_message("backend.deps.unsafePackagePath"); }
std::string too_large() { return core::translate_message("backend.deps.packageTooLarge"); }

ArchiveEntry f(std::string name, std::uint64_t size = 1) { return {std::move(name), EntryKind::File, 0100644, size, ""}; }
ArchiveEntry d(std::string name) { return {std::move(name), EntryKind::Directory, 040755, 0, ""}; }
// The size of a link is the length of its target text. Braced initialisers run left to right, so
// target.size() is read before target is moved from.
ArchiveEntry l(std::string name, std::string target) {
  return {std::move(name), EntryKind::Link, 0120777, target.size(), std::move(target)};
}

TEST(PackagePlan, NamesLinksAndRepeatsAreJudgedBeforeAnythingIsWritten) {
  // Names are judged by where they end up: a/../x is x and passes, a/../../x leaves the top. Links
  // must be followed for that too. In the climbing chain d1/d2/up1 leads to d1, so d1/up2 leads to
  // the top, and up3 steps above it, although its text d1/up2/../x reads like d1/x. Entry order
  // must not matter, hence a link listed both before and after the file below it.
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    bool accepted;
  } cases[] = {
      {"plain names, inner dot and dot-dot", {f("a/../x"), f("./y"), f("a/./b"), d("./"), d("bin/")}, true},
      {"climbs out", {f("../x")}, false},
      {"climbs out after a level", {f("a/../../x")}, false},
      {"absolute", {f("/etc/x")}, false},
      {"NUL inside", {f(std::string("evil\0name", 9))}, false},
      {"file at the top itself", {f("a/..")}, false},
      {"link up one level and back in", {f("lib/ffmpeg-real"), l("bin/ffmpeg", "../lib/ffmpeg-real")}, true},
      {"link beside", {l("bin/ffmpeg", "./ffmpeg-real"), f("bin/ffmpeg-real")}, true},
      {"link to a link", {f("lib/python3.11"), l("lib/python3", "python3.11"), l("bin/python", "../lib/python3")},
       true},
      {"link out of the top", {l("bin/x", "../../x")}, false},
      {"absolute link", {l("bin/ffmpeg", "/usr/bin/ffmpeg")}, false},
      {"empty link", {l("bin/x", "")}, false},
      {"file through a link that comes first", {l("d", "inner"), d("inner/"), f("d/x")}, false},
      {"file through a link that comes later", {f("d/x"), l("d", "inner")}, false},
      {"link below a link", {l("d", "inner"), l("d/e", "x")}, false},
      {"chain climbing one hop at a time",
       {l("d1/d2/up1", ".."), l("d1/up2", "d2/up1/.."), l("up3", "d1/up2/../x")},
       false},
      {"link through a link that points at the top", {l("a/l", ".."), l("l2", "a/l/../x")}, false},
      {"same name twice", {f("bin/x"), f("bin/./x")}, false},
      {"file and directory of one name", {f("bin"), d("bin/")}, false},
      {"link and file of one name", {f("bin/x"), l("bin/x", "y")}, false},
  };
  for (const auto& c : cases) {
    auto plan = core::deps::plan_extraction(c.entries);
    EXPECT_EQ(plan.ok(), c.accepted) << c.name;
    // The error is read only from a plan that failed; a wrongly accepted one is already reported
    // by the check above.
    if (!c.accepted && !plan.ok()) {
      EXPECT_EQ(plan.error(), unsafe()) << c.name;
    }
  }
}

TEST(PackagePlan, EntryCountAndDeclaredSizeAreCapped) {
  // Three entries of 50 + 50 + 0 bytes meet both caps exactly and pass, so the limits are
  // inclusive. Four one-byte entries break only the count, and 50 + 51 exceeds the size by one. In
  // the wrapping case 60 plus the largest 64-bit value would come to 59, which a plain sum would
  // let through.
  PackageLimits small{3, 100};
  EXPECT_TRUE(core::deps::plan_extraction({f("a", 50), f("b", 50), f("c", 0)}, small).ok());
  EXPECT_EQ(core::deps::plan_extraction({f("a"), f("b"), f("c"), f("d")}, small).error(), too_large());
  EXPECT_EQ(core::deps::plan_extraction({f("a", 50), f("b", 51)}, small).error(), too_large());
  // Sizes that would wrap around when added still count as too large.
  EXPECT_EQ(core::deps::plan_extraction({f("a", 60), f("b", ~std::uint64_t{0})}, small).error(), too_large());
  auto defaults = PackageLimits{};
  EXPECT_EQ(defaults.max_entries, 50'000u);
  // The 64-bit type is needed: 4 shifted by 30 is 4294967296, too big for a 32-bit int.
  EXPECT_EQ(defaults.max_bytes, std::uint64_t{4} << 30);
}

class Extraction : public ::testing::Test {
 protected:
  // Members are initialised in the order declared, so base must stay ahead of the two paths built
  // from it.
  fs::path base = kelvaro_test::fresh_dir("extract");
  fs::path archive = base / "download.zip";
  // Neither this folder nor its parents exist at the start, so a tree of base that shows only
  // download.zip proves that not even a folder was made.
  fs::path staging = base / "deps" / ".install-x" / "payload";

  base::Status extract(const PackageLimits& limits = {}) {
    return core::deps::extract_package(archive, staging, limits);
  }
};

// The first case puts a harmless file ahead of the bad one: unpacking while checking would leave
// "ok" behind, and the tree comparison would show it.
TEST_F(Extraction, HostileArchivesAreRefusedWithNothingWritten) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
  } cases[] = {
      {"../x", {entry_file("ok", "1"), entry_file("../x", "evil")}},
      {"a/../../x", {entry_file("a/../../x", "evil")}},
      {"absolute", {entry_file("/tmp/x", "evil")}},
      {"link out", {entry_link("bin/l", "../../x")}},
      {"absolute link", {entry_link("bin/ffmpeg", "/usr/bin/ffmpeg")}},
      {"file written through a link", {entry_link("l", "sub"), entry_dir("sub/"), entry_file("l/x", "evil")}},
      {"chain climbing out", {entry_link("d1/d2/up1", ".."), entry_link("d1/up2", "d2/up1/.."), entry_link("up3", "d1/up2/../x")}},
      {"same name twice", {entry_file("bin/x", "1"), entry_file("bin/./x", "2")}},
  };
  for (const auto& c : cases) {
    // Clears what a failed earlier case may have left, so that it cannot fail the next one as
    // well.
    fs::remove_all(base / "deps");
    ASSERT_TRUE(make_zip(archive, c.entries)) << c.name;
    auto s = extract();
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error(), unsafe()) << c.name;
    EXPECT_EQ(tree(base), std::vector<std::string>{"download.zip"}) << c.name;
  }
}

TEST_F(Extraction, NulInANameIsRefusedThoughTheReaderShowsABlank) {
  ASSERT_TRUE(make_zip(archive, {entry_file("bin/tool", "x"), entry_file("evilQname", "y")}));
  // Both the local and the central header carry the name.
  ASSERT_EQ(patch_bytes(archive, "evilQname", std::string("evil\0name", 9)), 2);
  auto s = extract();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), unsafe());
  EXPECT_EQ(tree(base), std::vector<std::string>{"download.zip"});
}

TEST_F(Extraction, AnEntryNameStoredTwiceIsAnUnsafePath) {
  // The archive writer refuses a repeated name, so the second name is
  // patched in both its headers.
  ASSERT_TRUE(make_zip(archive, {entry_file("bin/tool", "1"), entry_file("bin/toox", "2")}));
  // Two replacements mean the local and the central header now agree. The zip checksum covers file
  // data, not names, so it still matches.
  ASSERT_EQ(patch_bytes(archive, "bin/toox", "bin/tool"), 2);
  auto s = extract();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), unsafe());
  EXPECT_EQ(tree(base), std::vector<std::string>{"download.zip"});
}

TEST_F(Extraction, ValidPackageLandsWithInternalLinksAndRegularFileModesOnly) {
  ASSERT_TRUE(make_zip(archive, {
                                    entry_dir("bin/"),
                                    entry_link("bin/ffmpeg", "../lib/ffmpeg-real"),
                                    entry_file("lib/ffmpeg-real", "#!/bin/sh\necho 7.1\n", 0104755),
                                    entry_file("share/secret", "s", 0100600),
                                    entry_file("share/plain", "p"),
                                    entry_file("a/../top", "t"),
                                    {"locked/", "", 040500, true},
                                    entry_file("noattr", "n"),
                                }));
  auto s = extract();
  ASSERT_TRUE(s.ok()) << s.error();
  // The link keeps its relative text as stored, and reading through it must reach the file in lib.
  EXPECT_EQ(fs::read_symlink(staging / "bin/ffmpeg"), "../lib/ffmpeg-real");
  EXPECT_EQ(read_bytes(staging / "bin/ffmpeg"), "#!/bin/sh\necho 7.1\n");
  struct stat st;
  ASSERT_EQ(::stat((staging / "lib/ffmpeg-real").c_str(), &st), 0);
  // The entry was stored as 0104755: the regular-file type, the set-user-id bit and 0755. Only the
  // last part may reach the disk.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the set-user-id bit is never applied";
  ASSERT_EQ(::stat((staging / "share/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_bytes(staging / "top"), "t");
  ASSERT_EQ(::stat((staging / "locked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u) << "directory modes are not applied; the owner keeps access";
  // Listed from the parent of payload, so a stray file beside it would show too. The entry
  // a/../top gives top and leaves no folder a.
  EXPECT_EQ(tree(base / "deps" / ".install-x"),
            (std::vector<std::string>{"payload", "payload/bin", "payload/bin/ffmpeg", "payload/lib",
                                      "payload/lib/ffmpeg-real", "payload/locked", "payload/noattr", "payload/share",
                                      "payload/share/plain", "payload/share/secret", "payload/top"}));
}

TEST_F(Extraction, SpecialFileModesGiveAPlainFile) {
  // The leading digits of 010644 and 020644 are the Unix file types for a FIFO and a character
  // device.
  ASSERT_TRUE(make_zip(archive, {entry_file("fifo", "data", 010644), entry_file("dev", "data", 020644)}));
  auto s = extract();
  ASSERT_TRUE(s.ok()) << s.error();
  // symlink_status does not follow links, so a link to a regular file would not pass here.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(staging / "fifo")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(staging / "dev")));
}

TEST_F(Extraction, OversizedPackagesAreRefused) {
  ASSERT_TRUE(make_zip(archive, {entry_file("a", "1"), entry_file("b", "2"), entry_file("c", "3")}));
  // Three one-byte files: the first call exceeds only the entry count, 3 over 2, the second only
  // the byte total, 3 over 2.
  EXPECT_EQ(extract({2, 1000}).error(), too_large());
  EXPECT_EQ(extract({10, 2}).error(), too_large());
  EXPECT_FALSE(fs::exists(staging));
}

// With 10 declared bytes the package passes the check of declared sizes, so the 4000 real ones can
// be noticed only while unpacking.
TEST_F(Extraction, AnEntryThatUnpacksToMoreThanItDeclaresStopsTheExtraction) {
  std::string data(4000, 'z');
  ASSERT_TRUE(make_zip(archive, {entry_file("bomb", data)}, /*compress=*/true));
  // Declare 10 bytes in both headers (local: offset 22, central: offset 24).
  std::string bytes = read_bytes(archive);
  // Zip fields are little-endian, lowest byte first: 10 is written as 0a 00 00 00.
  auto set32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  // Offset 22 counts from the start of the local header, which must therefore be the first thing
  // in the file.
  ASSERT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
  set32(22, 10);
  auto central = bytes.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  set32(central + 24, 10);
  write_bytes(archive, bytes);
  auto s = extract();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), too_large());
}

TEST_F(Extraction, UnreadableArchiveGivesTheReadersText) {
  write_bytes(archive, "not a zip at all");
  auto s = extract();
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.error().empty());
  // The wording belongs to the zip reader, so the test asks only for some text other than the
  // unsafe-path message.
  EXPECT_NE(s.error(), unsafe());
  EXPECT_FALSE(fs::exists(staging));
}

}  // namespace
