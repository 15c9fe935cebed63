// The files a task's tool writes, on real folders and real processes: what a
// name stands for and its removal never follow a link, a tool's process
// group tells which files it holds open for writing, and the watch of a
// started tool tells the hub only about the files the tool itself holds.

#include "core/task/outputs.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/process/spawn.hpp"
#include "core/task/execution.hpp"
#include "core/task/queue.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/process_group.hpp"

using namespace core::task;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The file's device, inode and (where the file system tells it) birth.
FileIdentity identity_of(const fs::path& p) {
  struct statx stx {};
  EXPECT_EQ(::statx(AT_FDCWD, p.c_str(), 0, STATX_INO | STATX_BTIME, &stx), 0) << p;
  return {static_cast<std::uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor)), stx.stx_ino,
          (stx.stx_mask & STATX_BTIME) ? stx.stx_btime.tv_sec * 1'000'000'000LL + stx.stx_btime.tv_nsec : 0};
}

// A child in a group of its own running the shell script; the test ends it.
struct Child {
  pid_t pid = -1;
  explicit Child(const std::string& script, const std::vector<std::string>& args = {}) {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      std::vector<const char*> argv{"sh", "-c", script.c_str(), "sh"};
      for (const auto& a : args) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      ::execv("/bin/sh", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::setpgid(pid, pid);
  }
  ~Child() {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

bool holds(const std::optional<std::vector<FileIdentity>>& held, const FileIdentity& id) {
  return held && std::find(held->begin(), held->end(), id) != held->end();
}

// Until the group holds the file (a bound, not a timing target).
bool comes_to_hold(std::int64_t pgid, const fs::path& file) {
  for (int i = 0; i < 600; ++i) {
    if (fs::exists(file) && holds(held_files(pgid), identity_of(file))) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

TEST(Outputs, ANameIsSeenAndRemovedOnlyAsTheFileItStandsForInAFolderThatIsNoLink) {
  struct Case {
    const char* name;
    // Makes what is at root/out/name.mkv; gives the file the name should
    // stand for (its identity is taken before any change).
    std::function<fs::path(const fs::path& root)> make;
    bool seen;  // regular_file_at sees a file there, and removal takes it
  };
  const Case cases[] = {
      {"a plain file", [](const fs::path& r) { return r / "out" / "name.mkv"; }, true},
      {"the file, its folder reached through a link further up",
       [](const fs::path& r) {
         fs::create_directory_symlink(r, r / "up");
         return r / "up" / "out" / "name.mkv";
       },
       true},
      {"a link to a file",
       [](const fs::path& r) {
         kelvaro_test::write_file(r / "elsewhere" / "target.mkv", "theirs");
         fs::remove(r / "out" / "name.mkv");
         fs::create_symlink(r / "elsewhere" / "target.mkv", r / "out" / "name.mkv");
         return r / "out" / "name.mkv";
       },
       false},
      {"the folder a link to another",
       [](const fs::path& r) {
         fs::rename(r / "out", r / "moved");
         fs::create_directory_symlink(r / "moved", r / "out");
         return r / "out" / "name.mkv";
       },
       false},
      {"a folder",
       [](const fs::path& r) {
         fs::remove(r / "out" / "name.mkv");
         fs::create_directory(r / "out" / "name.mkv");
         return r / "out" / "name.mkv";
       },
       false},
      {"nothing",
       [](const fs::path& r) {
         fs::remove(r / "out" / "name.mkv");
         return r / "out" / "name.mkv";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = kelvaro_test::fresh_dir("names");
    kelvaro_test::write_file(root / "out" / "name.mkv", "half written");
    const auto original = identity_of(root / "out" / "name.mkv");
    const auto path = c.make(root);
    auto seen = regular_file_at(path);
    ASSERT_EQ(seen.has_value(), c.seen);
    if (!c.seen) {
      const auto type = fs::symlink_status(path).type();
      EXPECT_FALSE(remove_if_same(path, original));
      EXPECT_EQ(fs::symlink_status(path).type(), type);
      continue;
    }
    EXPECT_EQ(seen->identity, original);
    EXPECT_EQ(seen->size, 12u);
    EXPECT_FALSE(remove_if_same(path, {original.dev, original.ino + 1, original.born_ns}));
    EXPECT_FALSE(remove_if_same(path, {original.dev, original.ino, original.born_ns + 1}));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(remove_if_same(path, original));
    EXPECT_FALSE(fs::exists(path));
  }
  // Whatever a refused removal met stays as it was.
  auto root = kelvaro_test::fresh_dir("kept");
  kelvaro_test::write_file(root / "out" / "name.mkv", "run's");
  const auto runs = identity_of(root / "out" / "name.mkv");
  fs::rename(root / "out", root / "moved");
  fs::create_directory_symlink(root / "moved", root / "out");
  EXPECT_FALSE(remove_if_same(root / "out" / "name.mkv", runs));
  EXPECT_EQ(kelvaro_test::read_file(root / "moved" / "name.mkv"), "run's");
}

TEST(Outputs, AReplacedFileIsNotTheOneWrittenAndWritingOrTruncatingShowsAsAChange) {
  auto dir = kelvaro_test::fresh_dir("replaced");
  const auto path = dir / "name.mkv";
  kelvaro_test::write_file(path, "run's");
  // Held open, as a tool that outlives a crash holds it, so the new file
  // cannot take its inode.
  int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const auto before = regular_file_at(path).value();
  fs::remove(path);
  kelvaro_test::write_file(path, "user's");
  EXPECT_NE(regular_file_at(path)->identity, before.identity);
  EXPECT_FALSE(remove_if_same(path, before.identity));
  EXPECT_EQ(kelvaro_test::read_file(path), "user's");
  ::close(held);

  // Truncated in place: the same file, changed.
  const auto mine = regular_file_at(path).value();
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const auto after = regular_file_at(path).value();
  EXPECT_EQ(after.identity, mine.identity);
  EXPECT_NE(after, mine);
  EXPECT_EQ(after.size, 0u);
}

TEST(Outputs, AGroupTellsTheFilesItsLiveProcessesHoldOpen) {
  auto dir = kelvaro_test::fresh_dir("held");
  const auto leader_file = dir / "leader.mkv";
  const auto member_file = dir / "member.mkv";
  const auto other_file = dir / "other.mkv";
  kelvaro_test::write_file(other_file, "not held");
  // The leader writes one file, a process it started another; both wait.
  // The leader reads a third, opened before its own.
  Child child("(exec 4>\"$2\"; exec sleep 300) & exec 5<\"$3\" 3>\"$1\"; exec sleep 300",
              {leader_file.string(), member_file.string(), other_file.string()});
  ASSERT_TRUE(comes_to_hold(child.pid, leader_file));
  ASSERT_TRUE(comes_to_hold(child.pid, member_file));
  EXPECT_FALSE(holds(held_files(child.pid), identity_of(other_file))) << "held for reading only";

  // A recorded group is looked at only while it is still that group.
  auto group = core::process::identify_group(child.pid).value();
  EXPECT_TRUE(holds(held_files(group), identity_of(leader_file)));
  auto stranger = group;
  stranger.leader_start += 1;
  EXPECT_FALSE(held_files(stranger).has_value());

  ::kill(-child.pid, SIGKILL);
  ::waitpid(child.pid, nullptr, 0);
  ASSERT_TRUE(kelvaro_test::group_gone(child.pid));
  EXPECT_FALSE(held_files(child.pid).has_value());
}

TEST(Outputs, TheWatchOfAStartedToolTellsOnlyWhatTheToolItselfHolds) {
  auto dir = kelvaro_test::fresh_dir("watched");
  const auto mine = dir / "mine.mkv";
  const auto theirs = dir / "theirs.mkv";
  const auto go = dir / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // Read and write ends at once: opening never waits for the tool.
  int go_fd = ::open(go.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(go_fd, 0);

  auto watch = watch_outputs({theirs, mine});
  ASSERT_TRUE(watch);
  auto child = core::process::spawn_tree(
      "/bin/sh", {"-c", "read go < \"$0\"; exec 3>\"$1\"; echo begun >&3; echo opened; exec sleep 300", go.string(),
                  mine.string()},
      std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(child) << child.error();
  const auto pgid = static_cast<pid_t>(*child->pid);
  auto queue = std::make_shared<HubQueue>();
  spawn_and_stream("t", std::move(child).value(), queue, watch);

  // Someone else writes under one name while the tool holds nothing, then
  // the tool writes under the other and keeps it open.
  kelvaro_test::write_file(theirs, "someone else's");
  ASSERT_EQ(::write(go_fd, "go\n", 3), 3);

  std::vector<HubMsg::OutputHeld> told;
  std::vector<HubMsg::OutputNotHeld> not_held;
  bool exited = false, killed = false;
  for (int i = 0; i < 3000 && !exited; ++i) {
    auto msg = queue->try_receive();
    if (!msg) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if (auto* held = std::get_if<HubMsg::OutputHeld>(&msg->value)) told.push_back(*held);
    if (auto* other = std::get_if<HubMsg::OutputNotHeld>(&msg->value)) not_held.push_back(*other);
    if (auto* output = std::get_if<HubMsg::Output>(&msg->value)) (void)output->batch->take();
    if (std::get_if<HubMsg::Exited>(&msg->value)) exited = true;
    if (!told.empty() && !killed) {
      killed = true;
      ::kill(-pgid, SIGKILL);
    }
  }
  ::kill(-pgid, SIGKILL);
  ::close(go_fd);
  ASSERT_TRUE(exited) << "the tool's exit never came";
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].id, "t");
  EXPECT_EQ(told[0].path, mine);
  EXPECT_EQ(told[0].identity, identity_of(mine));
  // The other file is told as one the living tool did not hold, as it last
  // was: the events under its name all came before the tool's own.
  std::optional<HubMsg::OutputNotHeld> last_theirs;
  for (const auto& m : not_held)
    if (m.path == theirs) last_theirs = m;
  ASSERT_TRUE(last_theirs) << "the other file was never told";
  EXPECT_EQ(last_theirs->id, "t");
  EXPECT_EQ(last_theirs->file, regular_file_at(theirs));
}


// A tool that writes and ends at once: its exit reaches the hub whatever
// the watch was doing when the pipes ended.
TEST(Outputs, TheExitComesWhateverTheWatchIsDoingWhenTheToolEnds) {
  auto dir = kelvaro_test::fresh_dir("ends");
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const auto mine = dir / ("mine" + std::to_string(round) + ".mkv");
    // A second name no one writes keeps the watch going.
    auto watch = watch_outputs({mine, dir / "never.mkv"});
    ASSERT_TRUE(watch);
    auto child = core::process::spawn_tree(
        "/bin/sh", {"-c", "exec 3>\"$0\"; echo begun >&3; echo more >&3", mine.string()}, std::nullopt,
        std::nullopt, std::nullopt);
    ASSERT_TRUE(child) << child.error();
    auto queue = std::make_shared<HubQueue>();
    spawn_and_stream("t", std::move(child).value(), queue, watch);
    bool exited = false;
    for (int i = 0; i < 3000 && !exited; ++i) {
      auto msg = queue->try_receive();
      if (!msg)
        std::this_thread::sleep_for(10ms);
      else if (std::get_if<HubMsg::Exited>(&msg->value))
        exited = true;
    }
    ASSERT_TRUE(exited) << "the exit never came";
  }
}
