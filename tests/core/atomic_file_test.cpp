// Replacing a file whole, in a child process killed after each step: the
// next reader finds the old file or the new one, never a mix or an empty
// file; failures leave the old file and no temporary file behind.

#include "core/atomic_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using core::atomic_file::Step;
using kelvaro_test::read_file;
using kelvaro_test::write_file;

Step g_stop_after = Step::Create;

void kill_after(Step step) {
  if (step == g_stop_after) ::raise(SIGKILL);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Everything in dir but the names given.
std::vector<std::string> others(const fs::path& dir, const std::vector<std::string>& known) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
  }
  return out;
}

// Runs fn in a forked child and gives its wait status.
template <typename Fn>
int in_child(Fn fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(AtomicFile, AKillAfterEachStepLeavesTheOldFileOrTheNewOneWhole) {
  const std::string old_text = "{\"old\": true}\n";
  const std::string new_text = std::string(256 * 1024, 'n') + "\n";
  using core::atomic_file::Sync;
  struct Case {
    Sync sync;
    Step stop_after;
    bool new_in_place;
  };
  // Without syncing, the same holds for a kill of the process (not of the
  // machine): its steps are the others.
  const Case cases[] = {
      {Sync::yes, Step::Create, false}, {Sync::yes, Step::Mode, false},  {Sync::yes, Step::Write, false},
      {Sync::yes, Step::Sync, false},   {Sync::yes, Step::Rename, true}, {Sync::yes, Step::SyncFolder, true},
      {Sync::no, Step::Create, false},  {Sync::no, Step::Mode, false},   {Sync::no, Step::Write, false},
      {Sync::no, Step::Rename, true},
  };
  for (bool had_old : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "step " << static_cast<int>(c.stop_after) << ", old file " << had_old
                                      << ", synced " << (c.sync == Sync::yes));
      auto dir = kelvaro_test::fresh_dir("replace");
      auto target = dir / "settings.json";
      if (had_old) write_file(target, old_text);
      int status = in_child([&] {
        g_stop_after = c.stop_after;
        core::atomic_file::set_step_hook(kill_after);
        (void)core::atomic_file::replace(target, new_text, 0600, c.sync);
      });
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      if (c.new_in_place) {
        EXPECT_EQ(read_file(target), new_text);
        EXPECT_EQ(mode_of(target), 0600u);
      } else if (had_old) {
        EXPECT_EQ(read_file(target), old_text);
      } else {
        EXPECT_FALSE(fs::exists(target));
      }
      // A temporary file the kill left is hidden and never the target's name.
      for (const auto& name : others(dir, {"settings.json"})) EXPECT_EQ(name.rfind(".settings.json.", 0), 0u) << name;
    }
  }
}

TEST(AtomicFile, TheModeIsTheOneAskedForWhateverTheUmask) {
  struct Case {
    mode_t umask, mode;
  };
  for (const auto& c : {Case{0, 0600}, Case{077, 0644}, Case{022, 0600}}) {
    auto dir = kelvaro_test::fresh_dir("mode");
    auto target = dir / "trackers.json";
    write_file(target, "old");
    ::chmod(target.c_str(), 0666);
    mode_t before = ::umask(c.umask);
    auto failed = core::atomic_file::replace(target, "new", c.mode);
    ::umask(before);
    ASSERT_FALSE(failed) << failed->text();
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), c.mode);
    EXPECT_TRUE(others(dir, {"trackers.json"}).empty());
  }
}

TEST(AtomicFile, ALinkInTheTargetsPlaceIsReplacedNotWrittenThrough) {
  auto dir = kelvaro_test::fresh_dir("link");
  auto elsewhere = kelvaro_test::fresh_dir("elsewhere") / "victim";
  write_file(elsewhere, "untouched");
  fs::create_symlink(elsewhere, dir / "installation.json");
  ASSERT_FALSE(core::atomic_file::replace(dir / "installation.json", "{}", 0644));
  EXPECT_FALSE(fs::is_symlink(dir / "installation.json"));
  EXPECT_EQ(read_file(dir / "installation.json"), "{}");
  EXPECT_EQ(read_file(elsewhere), "untouched");
}

TEST(AtomicFile, EachFailureNamesItsStepKeepsTheOldFileAndRemovesTheTemporary) {
  // The rename fails: the target is a folder that is not empty.
  {
    auto dir = kelvaro_test::fresh_dir("rename");
    fs::create_directories(dir / "BBDown.data" / "inner");
    auto failed = core::atomic_file::replace(dir / "BBDown.data", "SESSDATA=x", 0600);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->step, Step::Rename);
    EXPECT_EQ(failed->error, EISDIR);
    EXPECT_TRUE(fs::is_directory(dir / "BBDown.data" / "inner"));
    EXPECT_TRUE(others(dir, {"BBDown.data"}).empty());
  }
  // No folder to create the temporary file in.
  {
    auto dir = kelvaro_test::fresh_dir("missing");
    auto failed = core::atomic_file::replace(dir / "absent" / "x.json", "{}", 0600);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->step, Step::Create);
    EXPECT_EQ(failed->error, ENOENT);
    EXPECT_FALSE(core::atomic_file::replace_status(dir / "absent" / "x.json", "{}", 0600).ok());
  }
  // The write fails part way (a file size limit in a child process).
  {
    auto dir = kelvaro_test::fresh_dir("write");
    auto target = dir / "tasks.txt";
    write_file(target, "old");
    int status = in_child([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      auto failed = core::atomic_file::replace(target, std::string(100000, 'x'), 0600);
      ::_exit(failed && failed->step == Step::Write && failed->error == EFBIG ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_TRUE(others(dir, {"tasks.txt"}).empty());
  }
}

}  // namespace
