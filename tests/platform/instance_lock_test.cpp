// The single-instance lock: exclusive per data directory, gone with its
// holder (also a killed one), never inherited by child processes.

#include "platform/instance_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/env.hpp"

// POSIX leaves this declaration to the program; posix_spawnp below passes it on so that the child
// gets this process's environment.
extern char** environ;

namespace {

using platform::LockOutcome;

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  auto dir = kelvaro_test::fresh_dir("lock");
  auto first = platform::acquire_instance_lock(dir);
  ASSERT_EQ(first.outcome, LockOutcome::acquired) << first.error;
  EXPECT_TRUE(first.lock.held());
  // The refused attempt must leave the first holder's lock untouched. Its result is a temporary,
  // gone at the end of the statement.
  EXPECT_EQ(platform::acquire_instance_lock(dir).outcome, LockOutcome::held_elsewhere);
  // Another directory is another instance.
  EXPECT_EQ(platform::acquire_instance_lock(kelvaro_test::fresh_dir("lock")).outcome, LockOutcome::acquired);
  // Assigning an empty lock over the held one releases it, while first itself stays in scope.
  first.lock = platform::InstanceLock{};
  EXPECT_EQ(platform::acquire_instance_lock(dir).outcome, LockOutcome::acquired);
}

TEST(InstanceLock, AKilledHolderDoesNotBlockTheNextStart) {
  auto dir = kelvaro_test::fresh_dir("lock");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto held = platform::acquire_instance_lock(dir);
    char c = held.outcome == LockOutcome::acquired ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    // The child never leaves this block, so held is not destroyed and only the kill below can end
    // its hold.
    for (;;) pause();
  }
  char c = 0;
  // Blocks until the child has tried for the lock; without this wait the parent could take it
  // first.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(platform::acquire_instance_lock(dir).outcome, LockOutcome::held_elsewhere);
  kill(pid, SIGKILL);
  // kill only sends the signal. Waiting makes sure the holder has ended before the lock is tried
  // again.
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(platform::acquire_instance_lock(dir).outcome, LockOutcome::acquired);
  close(ready[0]);
  close(ready[1]);
}

TEST(InstanceLock, ChildProcessesDoNotInheritIt) {
  // A tool started while the lock is held must not keep it after the
  // application is gone.
  auto dir = kelvaro_test::fresh_dir("lock");
  auto held = platform::acquire_instance_lock(dir);
  ASSERT_EQ(held.outcome, LockOutcome::acquired);
  pid_t child = 0;
  char sleep[] = "sleep", secs[] = "30";
  char* argv[] = {sleep, secs, nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  // sleep is still running here, so a lock passed on to it would make the next attempt come back
  // as held_elsewhere.
  held.lock = platform::InstanceLock{};
  auto again = platform::acquire_instance_lock(dir);
  EXPECT_EQ(again.outcome, LockOutcome::acquired);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
