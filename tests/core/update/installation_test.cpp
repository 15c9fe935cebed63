/*
 * Checks that installing a release over an old one either completes or leaves the old one whole,
 * even when the process is killed halfway. The fixture builds an old release in a fresh prefix,
 * and stage() unpacks a new one into a staging directory inside it. install_tree then puts the
 * files in place and passes step names to an optional hook, through which the tests fail a step or
 * kill the process. Results are judged by snapshots of the whole prefix, so the staging directory
 * must be gone before comparing with a snapshot taken without it.
 */
#include "core/update/installation.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "core/update/update_fixture.hpp"

namespace core::update {
namespace {

using namespace update_test;

// The old release holds gone.txt, which kRelease lacks, and share/other-app belongs to neither
// release. Together they tell replacing the resource folder apart from wiping all of share.
class Installing : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = kelvaro_test::fresh_dir("prefix");
    write_file(prefix_ / "bin/kelvaro", "old window");
    write_file(prefix_ / "bin/kelvaro-headless", "old headless");
    write_file(prefix_ / "share/kelvaro/musicdl-adapter.py", "old adapter");
    write_file(prefix_ / "share/kelvaro/gone.txt", "only in the old release");
    write_file(prefix_ / "share/applications/org.ostrel.kelvaro.desktop", "old entry");
    write_file(prefix_ / "share/other-app/keep.txt", "not ours");
  }

  // Stages a new release the way install_update does: package extracted
  // into a directory inside the prefix.
  std::vector<PackageEntry> stage(const std::vector<std::string>& spec) {
    auto staging = make_staging_dir(prefix_);
    EXPECT_TRUE(staging.ok()) << (staging ? "" : staging.error());
    staging_ = *staging;
    // make_tar also writes its Python script beside the archive. Extracting into the separate
    // "tree" directory keeps both out of what install_tree is given.
    make_tar(staging_ / "p.tar.gz", spec);
    fs::create_directory(staging_ / "tree");
    auto entries = extract_package(staging_ / "p.tar.gz", staging_ / "tree");
    EXPECT_TRUE(entries.ok()) << (entries ? "" : entries.error());
    return entries ? *entries : std::vector<PackageEntry>{};
  }

  fs::path prefix_;
  fs::path staging_;
};

// The first four paths replace files from SetUp. The icon is new, so undoing its step means
// removing a file, not restoring one.
const std::vector<std::string> kRelease = {
    "f:bin/kelvaro:new window",
    "f:bin/kelvaro-headless:new headless",
    "f:share/kelvaro/musicdl-adapter.py:new adapter",
    "f:share/applications/org.ostrel.kelvaro.desktop:new entry",
    "f:share/icons/hicolor/scalable/apps/org.ostrel.kelvaro.svg:<svg/>",
};

// An executable counts as installed when it sits in bin/ and share/kelvaro exists beside that
// directory; the prefix is then the parent of bin. The second case has no bin/, the third has bin/
// but no share/kelvaro.
TEST(InstallationLocation, OnlyAnInstalledCopyIsOne) {
  fs::path prefix = kelvaro_test::fresh_dir("located");
  write_file(prefix / "bin/kelvaro-headless", "x");
  fs::create_directories(prefix / "share/kelvaro");
  auto found = locate_installation(prefix / "bin/kelvaro-headless");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->prefix, prefix);
  EXPECT_EQ(found->executable_name, "kelvaro-headless");

  fs::path build = kelvaro_test::fresh_dir("build-tree");
  write_file(build / "kelvaro-headless", "x");
  auto in_build = locate_installation(build / "kelvaro-headless");
  ASSERT_FALSE(in_build.ok());
  EXPECT_NE(in_build.error().find("not part of an installation"), std::string::npos);
  EXPECT_NE(in_build.error().find("nothing was changed"), std::string::npos);

  fs::path bare = kelvaro_test::fresh_dir("no-share");
  write_file(bare / "bin/kelvaro-headless", "x");
  EXPECT_FALSE(locate_installation(bare / "bin/kelvaro-headless").ok());
}

TEST_F(Installing, ReplacesTheTree) {
  auto entries = stage(kRelease);
  ASSERT_TRUE(install_tree(staging_ / "tree", entries, prefix_, staging_).ok());
  EXPECT_EQ(read_file(prefix_ / "bin/kelvaro"), "new window");
  EXPECT_EQ(read_file(prefix_ / "bin/kelvaro-headless"), "new headless");
  EXPECT_EQ(read_file(prefix_ / "share/kelvaro/musicdl-adapter.py"), "new adapter");
  // The resource folder is the new release's whole.
  EXPECT_FALSE(fs::exists(prefix_ / "share/kelvaro/gone.txt"));
  EXPECT_EQ(read_file(prefix_ / "share/applications/org.ostrel.kelvaro.desktop"), "new entry");
  EXPECT_EQ(read_file(prefix_ / "share/icons/hicolor/scalable/apps/org.ostrel.kelvaro.svg"), "<svg/>");
  // Only the paths the package brings are touched under share, so a neighbour's folder survives.
  EXPECT_EQ(read_file(prefix_ / "share/other-app/keep.txt"), "not ours");
}

// share/kelvaro is swapped as one step, the other paths file by file. The prefix is not rebuilt
// between rounds: each round starts from what the rollback before it left.
TEST_F(Installing, AFailureAtAnyStepPutsEverythingBack) {
  const std::vector<std::string> steps = {"share/kelvaro", "share/applications/org.ostrel.kelvaro.desktop",
                                          "share/icons/hicolor/scalable/apps/org.ostrel.kelvaro.svg", "bin/kelvaro",
                                          "bin/kelvaro-headless"};
  for (const auto& failing : steps) {
    // Taken before stage(), so it holds no staging directory; the matching removal comes before
    // the comparison below.
    auto before = snapshot(prefix_);
    auto entries = stage(kRelease);
    // An error from the hook aborts the install and reaches the caller unchanged, while an empty
    // Status lets the step go on.
    auto r = install_tree(staging_ / "tree", entries, prefix_, staging_, [&](const std::string& rel) -> base::Status {
      if (rel == failing) return base::err("stopped at " + rel);
      return {};
    });
    ASSERT_FALSE(r.ok()) << failing;
    EXPECT_EQ(r.error(), "stopped at " + failing);
    fs::remove_all(staging_);
    EXPECT_EQ(snapshot(prefix_), before) << "after a failure at " << failing;
  }
}

TEST_F(Installing, ADirectoryInTheWayChangesNothing) {
  fs::create_directories(prefix_ / "share/applications/org.ostrel.kelvaro.desktop.d");
  auto before = snapshot(prefix_);
  // share/applications is a directory in the prefix but a plain file in this package. The install
  // must refuse it without leaving the new bin/kelvaro behind, which the snapshot comparison would
  // show.
  auto entries = stage({"f:bin/kelvaro:new", "f:share/applications:not a dir"});
  auto r = install_tree(staging_ / "tree", entries, prefix_, staging_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("is a directory"), std::string::npos) << r.error();
  fs::remove_all(staging_);
  EXPECT_EQ(snapshot(prefix_), before);
}

// The staging directories left in a prefix.
std::vector<std::string> staging_left(const fs::path& prefix) {
  std::vector<std::string> out;
  // rfind with position 0 can match only at the start of the name, so this is a prefix test. Only
  // the top level of the prefix is searched.
  for (const auto& e : fs::directory_iterator(prefix))
    if (e.path().filename().string().rfind(".kelvaro-update-", 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

// One undisturbed install first records what the whole new release looks like. Then each of the 7
// stops is run with both programs, 14 runs in all, each on a fresh copy of the old release: a
// child process installs and is killed, and the parent recovers and compares.
TEST_F(Installing, AKillAtEachStepLeavesTheWholeOldOrTheWholeNewReleaseAfterTheNextStart) {
  const auto old_release = snapshot(prefix_);
  const fs::path pristine = kelvaro_test::fresh_dir("pristine");
  fs::copy(prefix_, pristine, fs::copy_options::recursive);
  auto entries = stage(kRelease);
  ASSERT_TRUE(install_tree(staging_ / "tree", entries, prefix_, staging_).ok());
  // Without this the staging directory would become part of the new_release reference and no
  // recovered prefix could match it.
  fs::remove_all(staging_);
  const auto new_release = snapshot(prefix_);

  // The package once; each run extracts it into a staging directory of its own.
  const fs::path package = pristine.parent_path() / "release.tar.gz";
  make_tar(package, kRelease);
  auto stage_again = [&] {
    auto staging = make_staging_dir(prefix_);
    EXPECT_TRUE(staging.ok());
    staging_ = *staging;
    fs::create_directory(staging_ / "tree");
    auto extracted = extract_package(package, staging_ / "tree");
    EXPECT_TRUE(extracted.ok());
    return extracted ? *extracted : std::vector<PackageEntry>{};
  };

  // A stop that matches no name given to the hook still ends in a kill, by the raise after
  // install_tree returns. The child therefore never runs on into the rest of the test.
  const std::vector<std::string> steps = {"share/kelvaro", "share/applications/org.ostrel.kelvaro.desktop",
                                          "share/icons/hicolor/scalable/apps/org.ostrel.kelvaro.svg", "bin/kelvaro",
                                          "bin/kelvaro-headless", "journal.json", "end"};
  for (const auto& stop : steps) {
    // The next start is either program; what it finds on disk starts.
    for (const char* program : {"bin/kelvaro", "bin/kelvaro-headless"}) {
      SCOPED_TRACE(testing::Message() << "killed before " << stop << ", next start " << program);
      fs::remove_all(prefix_);
      fs::copy(pristine, prefix_, fs::copy_options::recursive);
      // Staging happens before the fork, so failed expectations are recorded in the parent, and
      // the child inherits both the entries and staging_.
      auto staged = stage_again();
      pid_t child = fork();
      if (child == 0) {
        (void)install_tree(staging_ / "tree", staged, prefix_, staging_, [&](const std::string& rel) -> base::Status {
          // SIGKILL cannot be caught, so no rollback or destructor runs in the child and the disk
          // stays exactly as the step found it.
          if (rel == stop) ::raise(SIGKILL);
          return {};
        });
        ::raise(SIGKILL);  // after the last step, before the staging directory is removed
      }
      int status = 0;
      // Recovery may only start once the child is gone. The check after it confirms that a signal
      // ended the child, not a normal exit.
      waitpid(child, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status));

      // Must be read before recovery, which may replace the file. If the kill fell between the two
      // programs, one starts with "new" and the other with "old", and the two inner runs then
      // expect different releases.
      bool runs_new = read_file(prefix_ / program).rfind("new", 0) == 0;
      recover_installation(prefix_, prefix_ / program);
      EXPECT_TRUE(staging_left(prefix_).empty());
      // The release of the program that started, whole.
      EXPECT_EQ(snapshot(prefix_), runs_new ? new_release : old_release);
    }
  }
}

TEST_F(Installing, AStagingDirectoryInUseIsLeftAloneAndAnyOtherIsRemoved) {
  auto entries = stage(kRelease);
  // lock_staging_dir fills in the descriptor and the lock lasts until it is closed. Holder and
  // recovery share one process here, so a lock that conflicts only between processes would not
  // pass.
  int fd = -1;
  ASSERT_TRUE(lock_staging_dir(staging_, fd).ok());
  // Taken after staging, unlike in the other tests, so it also proves that the staging directory
  // itself is untouched.
  auto before = snapshot(prefix_);
  recover_installation(prefix_, prefix_ / "bin/kelvaro");
  EXPECT_EQ(snapshot(prefix_), before);
  ::close(fd);
  // Without a journal: nothing to settle, only removed.
  recover_installation(prefix_, prefix_ / "bin/kelvaro");
  EXPECT_TRUE(staging_left(prefix_).empty());
  // install_tree was never called, so removing the staged package must leave the old program in
  // place.
  EXPECT_EQ(read_file(prefix_ / "bin/kelvaro"), "old window");
}

}  // namespace
}  // namespace core::update
