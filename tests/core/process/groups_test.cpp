// A process group is ended only when its record is of this boot and the id
// is still the recorded group's: its leader alive with the recorded start
// time, or gone while processes of the group are left. The ledger of a
// running host ends every group it started, also after the leader was
// reaped, and its records let the next start do the same.

#include "core/process/groups.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "core/process/spawn.hpp"
#include "support/env.hpp"
#include "support/process_group.hpp"
#include "support/run_on_runtime.hpp"

namespace {

using core::process::GroupIdentity;

// A sleeping leader in a group of its own, with a child in the same group.
pid_t start_group() {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", "sleep 300 & wait", static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

TEST(ProcessGroups, OnlyTheRecordedLeaderOfThisBootIsEnded) {
  pid_t leader = start_group();
  while (kelvaro_test::live_group_members(leader) < 2) usleep(10000);
  auto identity = core::process::identify_group(leader);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->pgid, leader);
  ASSERT_TRUE(core::process::boot_id());
  EXPECT_EQ(identity->boot_id, *core::process::boot_id());

  struct Case {
    const char* what;
    GroupIdentity record;
  };
  const Case strangers[] = {
      {"another boot", {leader, identity->leader_start, "00000000-0000-0000-0000-000000000000"}},
      {"another start time (a reused number)", {leader, identity->leader_start + 1, identity->boot_id}},
      {"no such process", {999999999, identity->leader_start, identity->boot_id}},
      {"no group at all", {0, 0, identity->boot_id}},
  };
  for (const auto& c : strangers) {
    EXPECT_FALSE(core::process::end_group_if_same(c.record)) << c.what;
    EXPECT_EQ(kelvaro_test::live_group_members(leader), 2) << c.what;
  }
  EXPECT_TRUE(core::process::end_group_if_same(*identity));
  waitpid(leader, nullptr, 0);
  EXPECT_TRUE(kelvaro_test::group_gone(leader));
  // A reaped leader is no longer live: nothing is sent a second time.
  EXPECT_FALSE(core::process::live_start_time(leader));
  EXPECT_FALSE(core::process::end_group_if_same(*identity));
}

// A leader that died (of SIGPIPE, say) and left a quiet child in its group.
struct Orphaned {
  pid_t leader = 0;
  pid_t child = 0;
};

Orphaned start_orphaned_group() {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    pid_t c = fork();
    if (c == 0) {
      close(fds[0]);
      close(fds[1]);
      execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    (void)!write(fds[1], &c, sizeof c);
    _exit(0);
  }
  close(fds[1]);
  Orphaned o{pid, 0};
  EXPECT_EQ(read(fds[0], &o.child, sizeof o.child), static_cast<ssize_t>(sizeof o.child));
  close(fds[0]);
  return o;
}

TEST(ProcessGroups, AGroupWhoseLeaderIsGoneIsEndedWhileItsMembersLive) {
  auto o = start_orphaned_group();
  auto identity = core::process::identify_group(o.leader);
  ASSERT_TRUE(identity);
  // Still a zombie: the identity holds, the group is ended.
  EXPECT_TRUE(core::process::end_group_if_same(*identity));
  EXPECT_TRUE(kelvaro_test::group_gone(o.leader));
  waitpid(o.leader, nullptr, 0);

  // Reaped first: the quiet child alone keeps the id.
  o = start_orphaned_group();
  identity = core::process::identify_group(o.leader);
  ASSERT_TRUE(identity);
  waitpid(o.leader, nullptr, 0);
  ASSERT_EQ(kelvaro_test::live_group_members(o.leader), 1);
  GroupIdentity other_boot = *identity;
  other_boot.boot_id = "00000000-0000-0000-0000-000000000000";
  EXPECT_FALSE(core::process::end_group_if_same(other_boot));
  EXPECT_EQ(kelvaro_test::live_group_members(o.leader), 1);
  EXPECT_TRUE(core::process::end_group_if_same(*identity));
  EXPECT_TRUE(kelvaro_test::group_gone(o.leader));
  // Nothing of it is left: nothing is sent.
  EXPECT_FALSE(core::process::end_group_if_same(*identity));
}

// A shell that starts a quiet sleep in its group, reports its pid, and ends.
core::process::TreeChild spawn_leaving_a_child(const std::filesystem::path& pid_file) {
  auto child = core::process::spawn_tree(
      "/bin/sh", {"-c", "sleep 300 >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'"}, std::nullopt,
      std::nullopt, std::nullopt);
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

int read_pid(const std::filesystem::path& file) {
  int pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

TEST(ProcessGroups, TheLedgerEndsEveryGroupItStartedAndItsRecordsServeTheNextStart) {
  auto dir = kelvaro_test::fresh_dir("ledger");
  auto records = dir / "process-groups";
  core::process::record_groups_in(records);

  // One leader ended and reaped with its quiet child left, one running.
  auto left = spawn_leaving_a_child(dir / "left");
  ASSERT_TRUE(left.pid);
  auto status = kelvaro_test::run_on_runtime(left.wait());
  ASSERT_TRUE(status && status->success());
  int quiet = read_pid(dir / "left");
  ASSERT_GT(quiet, 0);
  auto running = core::process::spawn_tree("/bin/sleep", {"300"}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(running);
  // A group that ended whole leaves the ledger and its record.
  auto whole = core::process::spawn_tree("/bin/true", {}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(whole);
  ASSERT_TRUE(kelvaro_test::run_on_runtime(whole->wait()));

  // A start that fails in the child (its exec, its working folder) was on
  // record before the exec and leaves nothing behind.
  auto plain = dir / "plain";
  std::ofstream(plain) << "not a program";
  EXPECT_FALSE(core::process::spawn_tree(plain, {}, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_FALSE(core::process::spawn_tree("/bin/true", {}, dir / "gone", std::nullopt, std::nullopt));

  std::vector<std::string> on_record;
  for (const auto& e : std::filesystem::directory_iterator(records)) on_record.push_back(e.path().filename().string());
  std::sort(on_record.begin(), on_record.end());
  std::vector<std::string> expected{std::to_string(*left.pid), std::to_string(*running->pid)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(on_record, expected) << "the group that ended whole, a failed start or a temporary file is on record";

  // The next start after a kill -9 of this process: the records end both
  // groups, and are gone afterwards.
  auto copy = dir / "copy";
  std::filesystem::copy(records, copy);
  EXPECT_EQ(core::process::end_recorded_groups(copy), 2u);
  EXPECT_TRUE(kelvaro_test::group_gone(static_cast<int>(*left.pid)));
  EXPECT_TRUE(kelvaro_test::group_gone(static_cast<int>(*running->pid)));
  EXPECT_TRUE(std::filesystem::is_empty(copy));
  (void)kelvaro_test::run_on_runtime(running->wait());

  // The ledger itself, at the end of a host: a new pair, ended in one call.
  auto again = spawn_leaving_a_child(dir / "again");
  ASSERT_TRUE(kelvaro_test::run_on_runtime(again.wait()));
  int quiet_again = read_pid(dir / "again");
  auto busy = core::process::spawn_tree("/bin/sleep", {"300"}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(busy);
  EXPECT_GE(core::process::end_child_groups(), 2u);
  EXPECT_TRUE(kelvaro_test::group_gone(quiet_again));
  EXPECT_TRUE(kelvaro_test::group_gone(static_cast<int>(*busy->pid)));
  (void)kelvaro_test::run_on_runtime(busy->wait());
  // A record of a group that is gone, of garbage, or of another boot ends nothing.
  std::ofstream(copy / "123") << "1 00000000-0000-0000-0000-000000000000\n";
  std::ofstream(copy / "garbage") << "x";
  std::ofstream(copy / "456");
  EXPECT_EQ(core::process::end_recorded_groups(copy), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(copy));
}

}  // namespace
