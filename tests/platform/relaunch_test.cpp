#include "platform/relaunch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/env.hpp"
#include "support/process_group.hpp"

extern char** environ;

namespace {

// A child of this test starts a tool in a group of its own, then execs this
// test binary again (running no test): the tool's group must be gone, ended
// after the exec by the helper, and the new image must have run.
TEST(Relaunch, EndsTheToolGroupsAndStartsTheProgramAgain) {
  auto dir = kelvaro_test::fresh_dir("relaunch");
  auto pid_file = dir / "tool.pid";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t tool = 0;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "300";
    char* argv[] = {sleep_path, seconds, nullptr};
    if (posix_spawn(&tool, sleep_path, nullptr, &attr, argv, environ) != 0) _exit(10);
    std::ofstream(pid_file) << tool;
    if (platform::relaunch::child_group_leaders() != std::vector<int>{tool}) _exit(11);
    std::string self = platform::relaunch::executable().string();
    char filter[] = "--gtest_filter=NoSuchTest.None";
    char* again[] = {self.data(), filter, nullptr};
    platform::relaunch::remember_arguments(2, again);
    platform::relaunch::exec_again();
    _exit(12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: spawn failed, 11: group not seen, 12: exec failed";
  int tool = 0;
  std::ifstream(pid_file) >> tool;
  ASSERT_GT(tool, 0);
  EXPECT_TRUE(kelvaro_test::group_gone(tool));
}

}  // namespace
