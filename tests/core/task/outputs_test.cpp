// The files a task's tool writes, on real folders and real processes: what a
// name stands for and its removal look in the folder resolved at the start
// and follow no link after it, a tool's process group tells which files it
// holds open for writing, and the watch of a started tool tells the hub only
// about the files the tool itself holds.

#include "core/task/outputs.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "core/process/probe.hpp"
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
bool comes_to_hold(pid_t pgid, const fs::path& file) {
  for (int i = 0; i < 600; ++i) {
    if (fs::exists(file) && holds(held_files(pgid), identity_of(file))) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

TEST(Outputs, ANameIsSeenAndRemovedOnlyAsTheFileItStandsForInTheFolderItsStartResolved) {
  struct Case {
    const char* name;
    // Makes the name the task is given, from root/out/name.mkv (a file that
    // holds "half written"); its folder is resolved then.
    std::function<fs::path(const fs::path& root)> named;
    // Changes what the name stands for after the start.
    std::function<void(const fs::path& root)> then;
    bool seen;  // regular_file_at sees the file there, and removal takes it
  };
  const auto same = [](const fs::path& r) { return r / "out" / "name.mkv"; };
  const auto nothing = [](const fs::path&) {};
  const Case cases[] = {
      {"a plain file", same, nothing, true},
      {"its folder reached through a link further up",
       [](const fs::path& r) {
         fs::create_directory_symlink(r, r / "up");
         return r / "up" / "out" / "name.mkv";
       },
       nothing, true},
      {"its folder named by a link to it",
       [](const fs::path& r) {
         fs::create_directory_symlink(r / "out", r / "videos");
         return r / "videos" / "name.mkv";
       },
       nothing, true},
      {"a link to a file",
       same,
       [](const fs::path& r) {
         kelvaro_test::write_file(r / "elsewhere" / "name.mkv", "theirs");
         fs::remove(r / "out" / "name.mkv");
         fs::create_symlink(r / "elsewhere" / "name.mkv", r / "out" / "name.mkv");
       },
       false},
      {"the folder moved, a link to it in its place",
       same,
       [](const fs::path& r) {
         fs::rename(r / "out", r / "moved");
         fs::create_directory_symlink(r / "moved", r / "out");
       },
       false},
      {"another folder in its place, with a file of that name",
       same,
       [](const fs::path& r) {
         fs::rename(r / "out", r / "old");
         kelvaro_test::write_file(r / "out" / "name.mkv", "half written");
       },
       false},
      {"a folder",
       same,
       [](const fs::path& r) {
         fs::remove(r / "out" / "name.mkv");
         fs::create_directory(r / "out" / "name.mkv");
       },
       false},
      {"nothing", same, [](const fs::path& r) { fs::remove(r / "out" / "name.mkv"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = kelvaro_test::fresh_dir("names");
    kelvaro_test::write_file(root / "out" / "name.mkv", "half written");
    const auto original = identity_of(root / "out" / "name.mkv");
    const auto path = c.named(root);
    const auto folder = resolve_folder(path);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->path, fs::canonical(root / "out"));
    c.then(root);
    auto seen = regular_file_at(*folder, path);
    ASSERT_EQ(seen.has_value(), c.seen);
    EXPECT_TRUE(name_taken(*folder, path) || !fs::exists(fs::symlink_status(path)));
    if (!c.seen) {
      const auto type = fs::symlink_status(path).type();
      EXPECT_FALSE(remove_if_same(*folder, path, {original, 0, 12}, false));
      EXPECT_EQ(fs::symlink_status(path).type(), type);
      continue;
    }
    EXPECT_EQ(seen->identity, original);
    EXPECT_EQ(seen->size, 12u);
    auto other = *seen;
    for (auto change : std::vector<std::function<void(OutputFile&)>>{
             [](OutputFile& f) { ++f.identity.ino; }, [](OutputFile& f) { ++f.identity.born_ns; },
             [](OutputFile& f) { ++f.identity.dev; }}) {
      auto wrong = *seen;
      change(wrong);
      EXPECT_FALSE(remove_if_same(*folder, path, wrong, false));
    }
    // Its size and change time count only where they are asked to.
    other.size += 1;
    EXPECT_FALSE(remove_if_same(*folder, path, other, true));
    other = *seen;
    other.changed_ns += 1;
    EXPECT_FALSE(remove_if_same(*folder, path, other, true));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(remove_if_same(*folder, path, other, false));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(name_taken(*folder, path));
  }
  // Whatever a refused removal met stays as it was.
  auto root = kelvaro_test::fresh_dir("kept");
  kelvaro_test::write_file(root / "out" / "name.mkv", "run's");
  const auto folder = resolve_folder(root / "out" / "name.mkv").value();
  const auto runs = regular_file_at(folder, root / "out" / "name.mkv").value();
  fs::rename(root / "out", root / "moved");
  fs::create_directory_symlink(root / "moved", root / "out");
  EXPECT_FALSE(remove_if_same(folder, root / "out" / "name.mkv", runs, false));
  EXPECT_EQ(kelvaro_test::read_file(root / "moved" / "name.mkv"), "run's");
  EXPECT_TRUE(name_taken(folder, root / "out" / "name.mkv")) << "a folder no longer there tells nothing free";
  // Without following links, only a folder that is no link is had (that is
  // how a record that kept no folder is judged).
  EXPECT_FALSE(resolve_folder(root / "out" / "name.mkv", false));
  EXPECT_EQ(resolve_folder(root / "moved" / "name.mkv", false)->path, root / "moved");
  EXPECT_FALSE(resolve_folder(root / "gone" / "name.mkv"));
}

TEST(Outputs, AReplacedFileIsNotTheOneWrittenAndWritingOrTruncatingShowsAsAChange) {
  auto dir = kelvaro_test::fresh_dir("replaced");
  const auto path = dir / "name.mkv";
  const auto folder = resolve_folder(path).value();
  kelvaro_test::write_file(path, "run's");
  // Held open, as a tool that outlives a crash holds it, so the new file
  // cannot take its inode.
  int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const auto before = regular_file_at(folder, path).value();
  fs::remove(path);
  kelvaro_test::write_file(path, "user's");
  EXPECT_NE(regular_file_at(folder, path)->identity, before.identity);
  EXPECT_FALSE(remove_if_same(folder, path, before, false));
  EXPECT_EQ(kelvaro_test::read_file(path), "user's");
  ::close(held);

  // Truncated in place: the same file, changed.
  const auto mine = regular_file_at(folder, path).value();
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const auto after = regular_file_at(folder, path).value();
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
  // The names are given through a link to their folder: the watch follows
  // the folder their start resolved.
  fs::create_directory_symlink(dir, dir.parent_path() / (dir.filename().string() + "-link"));
  const auto named = dir.parent_path() / (dir.filename().string() + "-link");
  const auto mine = named / "mine.mkv";
  const auto theirs = named / "theirs.mkv";
  const auto go = dir / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // Read and write ends at once: opening never waits for the tool.
  int go_fd = ::open(go.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(go_fd, 0);

  const auto folder = resolve_folder(mine).value();
  auto watch = OutputWatch::open({{theirs, folder}, {mine, folder}});
  ASSERT_TRUE(watch);
  EXPECT_TRUE(watch->unwatched().empty());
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
    if (auto* lines = std::get_if<HubMsg::Lines>(&msg->value)) (void)lines->batch->take();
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
  EXPECT_EQ(told[0].file.identity, identity_of(mine));
  // The other file is told as one the living tool did not hold, as it last
  // was: the events under its name all came before the tool's own.
  std::optional<HubMsg::OutputNotHeld> last_theirs;
  for (const auto& m : not_held)
    if (m.path == theirs) last_theirs = m;
  ASSERT_TRUE(last_theirs) << "the other file was never told";
  EXPECT_EQ(last_theirs->id, "t");
  EXPECT_EQ(last_theirs->file, regular_file_at(folder, theirs));
}


TEST(Outputs, TheWatchTellsWritesUnderANameAndNoChangeOfAFilesStatusAlone) {
  auto dir = kelvaro_test::fresh_dir("restated");
  const auto theirs = dir / "theirs.mkv";
  const auto marker = dir / "marker.mkv";
  kelvaro_test::write_file(theirs, "the user's file");
  fs::create_directories(dir / "elsewhere");
  const auto folder = resolve_folder(theirs).value();
  auto watch = OutputWatch::open({{theirs, folder}, {marker, folder}});
  ASSERT_TRUE(watch);
  // A tool that holds nothing and waits to be killed.
  auto child = core::process::spawn_tree("/bin/sh", {"-c", "echo waiting; exec sleep 300"}, std::nullopt,
                                         std::nullopt, std::nullopt);
  ASSERT_TRUE(child) << child.error();
  const auto pgid = static_cast<pid_t>(*child->pid);
  auto queue = std::make_shared<HubQueue>();
  spawn_and_stream("t", std::move(child).value(), queue, watch);
  // Until the tool runs (a bound, not a timing target).
  for (int i = 0; i < 3000 && kelvaro_test::live_group_members(pgid) == 0; ++i) std::this_thread::sleep_for(10ms);

  // Every change of the file's status alone, then a write under the other
  // name, whose event comes after all of theirs.
  for (const char* change : {"touch \"$0\"", "touch -a \"$0\"", "chmod 600 \"$0\"", "ln \"$0\" \"$1\"",
                             "cat \"$0\" > /dev/null"}) {
    core::process::ProbeOptions opts;
    opts.args = {"-c", change, theirs.string(), (dir / "elsewhere" / "link.mkv").string()};
    auto r = core::process::run_probe_blocking("/bin/sh", opts);
    ASSERT_TRUE(r && r->success()) << change;
  }
  ASSERT_EQ(::setxattr(theirs.c_str(), "user.kelvaro", "1", 1, 0) == 0 || errno == ENOTSUP, true);
  kelvaro_test::write_file(marker, "written");

  std::vector<fs::path> written;
  bool exited = false, killed = false;
  for (int i = 0; i < 3000 && !exited; ++i) {
    auto msg = queue->try_receive();
    if (!msg) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if (auto* w = std::get_if<HubMsg::OutputWritten>(&msg->value)) written.push_back(w->path);
    if (auto* lines = std::get_if<HubMsg::Lines>(&msg->value)) (void)lines->batch->take();
    if (std::get_if<HubMsg::Exited>(&msg->value)) exited = true;
    if (!killed && std::count(written.begin(), written.end(), marker)) {
      killed = true;
      ::kill(-pgid, SIGKILL);
    }
  }
  ::kill(-pgid, SIGKILL);
  ASSERT_TRUE(exited) << "the tool's exit never came";
  EXPECT_THAT(written, ::testing::Contains(marker));
  EXPECT_THAT(written, ::testing::Not(::testing::Contains(theirs)));
}

// A tool that writes and ends at once: its exit reaches the hub whatever
// the watch was doing when the pipes ended, and its write is told before
// it, though no look saw it.
TEST(Outputs, TheExitComesWhateverTheWatchIsDoingWhenTheToolEnds) {
  auto dir = kelvaro_test::fresh_dir("ends");
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const auto mine = dir / ("mine" + std::to_string(round) + ".mkv");
    // A second name no one writes keeps the watch going.
    const auto folder = resolve_folder(mine).value();
    auto watch = OutputWatch::open({{mine, folder}, {dir / "never.mkv", folder}});
    ASSERT_TRUE(watch);
    auto child = core::process::spawn_tree(
        "/bin/sh", {"-c", "exec 3>\"$0\"; echo begun >&3; echo more >&3", mine.string()}, std::nullopt,
        std::nullopt, std::nullopt);
    ASSERT_TRUE(child) << child.error();
    auto queue = std::make_shared<HubQueue>();
    spawn_and_stream("t", std::move(child).value(), queue, watch);
    bool exited = false, told = false;
    for (int i = 0; i < 3000 && !exited; ++i) {
      auto msg = queue->try_receive();
      if (!msg)
        std::this_thread::sleep_for(10ms);
      else if (std::get_if<HubMsg::Exited>(&msg->value))
        exited = true;
      else if (auto* w = std::get_if<HubMsg::OutputWritten>(&msg->value); w && w->path == mine)
        told = true;
    }
    ASSERT_TRUE(exited) << "the exit never came";
    EXPECT_TRUE(told) << "the tool's write was never told";
  }
}
