// Scanning inputs: the folder walk, the extensions kept and the expansion
// of picked files and folders.

#include "features/media/scan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include "core/language.hpp"
#include "media_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace ms = features::media::scan;
using base::Json;
using namespace media_test;
using Paths = std::vector<std::string>;

void touch(const fs::path& p) { write_file(p, "x"); }

class Scanning : public testing::Test {
 protected:
  void SetUp() override {
    core::language::set_message_locale("en");
    dir = kelvaro_test::fresh_dir("scan");
  }
  fs::path dir;
};

TEST_F(Scanning, FolderWalkKeepsMediaAndSkipsHiddenAndLinks) {
  touch(dir / "b.mp4");
  touch(dir / "clip.MP4");
  touch(dir / "notes.txt");
  touch(dir / "movie.srt");
  touch(dir / ".hidden.mp4");
  touch(dir / ".secret" / "inside.mkv");
  touch(dir / "sub" / "deep" / "song.flac");
  touch(dir / "sub" / "noext");
  touch(dir / "sub" / ".mp3");  // a name whose only dot is its first character has no extension
  touch(dir / "elsewhere" / "target.mov");
  fs::create_symlink(dir / "b.mp4", dir / "link.mp4");
  fs::create_symlink(dir / "elsewhere", dir / "linked-folder");

  auto found = ms::media_files_in(dir);
  ASSERT_TRUE(found) << found.error();
  Paths names;
  for (const auto& p : *found) names.push_back(fs::relative(p, dir).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Paths{"b.mp4", "clip.MP4", "elsewhere/target.mov", "movie.srt", "sub/deep/song.flac"}));

  // Without subtitles the folder's srt is dropped silently; sorted, no repeats.
  auto no_subs = ms::expand_media_inputs({dir.string(), (dir / "b.mp4").string()}, false);
  ASSERT_TRUE(no_subs) << no_subs.error();
  EXPECT_EQ(*no_subs, (Paths{(dir / "b.mp4").string(), (dir / "clip.MP4").string(),
                             (dir / "elsewhere/target.mov").string(), (dir / "sub/deep/song.flac").string()}));
  auto with_subs = ms::expand_media_inputs({dir.string()}, true);
  ASSERT_TRUE(with_subs);
  EXPECT_EQ(with_subs->size(), 5u);

  // A named hidden folder and a named link to a folder are walked.
  auto named = ms::expand_media_inputs({(dir / ".secret").string(), (dir / "linked-folder").string()}, std::nullopt);
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(*named, (Paths{(dir / ".secret/inside.mkv").string(), (dir / "linked-folder/target.mov").string()}));
}

TEST_F(Scanning, NamedFilesAndErrors) {
  touch(dir / "clip.txt");
  touch(dir / "movie.SRT");
  EXPECT_EQ(*ms::expand_media_inputs({}, false), Paths{});
  // A file named directly stays whatever its extension.
  EXPECT_EQ(*ms::expand_media_inputs({(dir / "clip.txt").string()}, false), Paths{(dir / "clip.txt").string()});

  auto hint = ms::expand_media_inputs({(dir / "movie.SRT").string()}, false);
  ASSERT_FALSE(hint);
  EXPECT_EQ(hint.error(),
            "Please convert subtitle files to SRT in \"PR Smart Compat\", or handle them in \"Remux & Stream Extract\".");
  EXPECT_TRUE(ms::expand_media_inputs({(dir / "movie.SRT").string()}, true));

  auto missing = ms::expand_media_inputs({(dir / "clip.txt").string(), (dir / "nope.mp4").string()}, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Input does not exist: " + (dir / "nope.mp4").string());

  auto answer = ms::media_scan_inputs({(dir / "clip.txt").string()}, false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Json::array({(dir / "clip.txt").string()}));

  EXPECT_TRUE(ms::is_text_subtitle_file("a/b.WebVTT"));
  EXPECT_FALSE(ms::is_text_subtitle_file("a/b.mp4"));
  EXPECT_FALSE(ms::is_text_subtitle_file("a/.srt"));
}

TEST_F(Scanning, UnreadableSubfolderFailsTheWholeWalk) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  touch(dir / "a.mp4");
  touch(dir / "locked" / "b.mp4");
  fs::permissions(dir / "locked", fs::perms::none);
  auto r = ms::expand_media_inputs({dir.string()}, false);
  fs::permissions(dir / "locked", fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to read media directory " + (dir / "locked").string() + ": "))
      << r.error();
}

// The soft limit on open descriptors lowered for a scope, then restored.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

rlim_t open_descriptors() {
  rlim_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// A folder tree far deeper than the descriptors the process may hold is
// walked to its bottom: each level's listing is closed before the next one
// is opened.
TEST_F(Scanning, ATreeDeeperThanTheDescriptorLimitIsWalkedToItsBottom) {
  constexpr int kLevels = 2000;
  std::string bottom = dir.string();
  ASSERT_LT(bottom.size() + 2 * kLevels + sizeof "/.hidden.mp4", std::size_t{PATH_MAX})
      << "the test folder's path is too long";
  // Each level made inside the one above, by descriptor.
  int level = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < kLevels && level >= 0; ++i) {
    bottom += "/d";
    int below = ::mkdirat(level, "d", 0755) == 0 ? ::openat(level, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(level);
    level = below;
  }
  ASSERT_GE(level, 0) << bottom;
  ::close(level);
  for (const char* name : {"/deep.mp4", "/.hidden.mp4"}) std::ofstream(bottom + name) << "x";
  touch(dir / "top.mp4");
  fs::create_symlink(dir / "d", fs::path(bottom) / "loop");

  base::Result<Json> scanned;
  {
    DescriptorLimit limit(open_descriptors() + 64);
    ASSERT_TRUE(limit.ok());
    scanned = ms::media_scan_inputs({dir.string()}, false);
  }
  // rm walks by descriptor too, where a recursive remove_all would hold one
  // per level.
  ASSERT_EQ(std::system(("rm -rf '" + (dir / "d").string() + "'").c_str()), 0);

  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_EQ(*scanned, Json::array({bottom + "/deep.mp4", (dir / "top.mp4").string()}));
}

}  // namespace
