// A process group is ended only when its record is of this boot and its
// leader is alive with the recorded start time.

#include "core/process/groups.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process_group.hpp"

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

}  // namespace
