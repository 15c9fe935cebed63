// The fields of /proc/<pid>/stat, counted from after the last ")" so that a
// name with blanks and parentheses of its own cannot shift them.

#include "platform/process_stat.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

namespace ps = platform::process_stat;

// The fields of a stat line from field 3 on, with the ones the reader takes
// set apart: state, ppid, pgrp, utime..cstime, start time.
std::string tail(const std::string& state, int ppid, int pgrp, int utime, int start) {
  return " " + state + " " + std::to_string(ppid) + " " + std::to_string(pgrp) + " 7 0 -1 4194560 120 0 0 0 " +
         std::to_string(utime) + " 3 2 1 20 0 1 0 " + std::to_string(start) + " 2371584 214 18446744073709551615\n";
}

TEST(ProcessStat, FieldsAreCountedFromTheLastParenthesis) {
  struct Case {
    const char* what;
    std::string line;
    std::optional<ps::Stat> expected;  // pid, comm, state, ppid, pgrp, utime, start time
  };
  auto stat = [](int pid, std::string comm, char state, int ppid, int pgrp, std::uint64_t utime,
                 std::uint64_t start) {
    ps::Stat s;
    s.pid = pid;
    s.comm = std::move(comm);
    s.state = state;
    s.ppid = ppid;
    s.pgrp = pgrp;
    s.utime = utime;
    s.stime = 3;
    s.cutime = 2;
    s.cstime = 1;
    s.start_time = start;
    return s;
  };
  const Case cases[] = {
      {"a plain name", "412 (sleep)" + tail("S", 1, 412, 9, 88123), stat(412, "sleep", 'S', 1, 412, 9, 88123)},
      {"blanks and parentheses in the name", "77 (a) S 1 2 (b)" + tail("Z", 5, 6, 10, 99),
       stat(77, "a) S 1 2 (b", 'Z', 5, 6, 10, 99)},
      {"a name that ends in a blank and a parenthesis", "8 ( ))" + tail("R", 2, 8, 0, 1), stat(8, " )", 'R', 2, 8, 0, 1)},
      {"a line break in the name", "9 (x\n1 2)" + tail("D", 3, 4, 5, 6), stat(9, "x\n1 2", 'D', 3, 4, 5, 6)},
      {"an empty name", "10 ()" + tail("T", 1, 10, 0, 7), stat(10, "", 'T', 1, 10, 0, 7)},
      {"cut short before the start time", "11 (cut) S 1 11 7 0 -1 4194560 120 0 0 0 9 3 2 1 20", std::nullopt},
      {"no name in parentheses", "12 sleep S 1 12 7", std::nullopt},
      {"a group that is no number", "13 (x)" + tail("S", 1, 0, 0, 0).replace(5, 1, "q"), std::nullopt},
      {"a state of two letters", "14 (x)" + tail("SS", 1, 14, 0, 0), std::nullopt},
      {"no pid", "(x)" + tail("S", 1, 14, 0, 0), std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ps::parse(c.line);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->pid, c.expected->pid);
    EXPECT_EQ(got->comm, c.expected->comm);
    EXPECT_EQ(got->state, c.expected->state);
    EXPECT_EQ(got->ppid, c.expected->ppid);
    EXPECT_EQ(got->pgrp, c.expected->pgrp);
    EXPECT_EQ(got->utime, c.expected->utime);
    EXPECT_EQ(got->cpu_ticks(), c.expected->utime + 6);
    EXPECT_EQ(got->start_time, c.expected->start_time);
  }
}

TEST(ProcessStat, ReadsLiveProcessesAndTellsAZombieFromThem) {
  // This process under a name that would shift every field of a naive split.
  char old_name[17] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, old_name), 0);
  ASSERT_EQ(::prctl(PR_SET_NAME, "t) Z 1 1 (x"), 0);
  auto self = ps::read(::getpid());
  auto listed = ps::all();
  ::prctl(PR_SET_NAME, old_name);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_EQ(self->comm, "t) Z 1 1 (x");
  EXPECT_EQ(self->state, 'R');
  EXPECT_TRUE(self->alive());
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->pgrp, ::getpgrp());
  EXPECT_GT(self->start_time, 0u);
  auto mine = std::find_if(listed.begin(), listed.end(), [](const ps::Stat& s) { return s.pid == ::getpid(); });
  ASSERT_NE(mine, listed.end());
  EXPECT_EQ(mine->comm, "t) Z 1 1 (x");
  EXPECT_EQ(mine->start_time, self->start_time);

  // A child in a group of its own: alive, then a zombie until it is reaped,
  // then gone.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    ::close(go[1]);
    char byte;
    (void)!::read(go[0], &byte, 1);
    ::_exit(0);
  }
  ::close(go[0]);
  ::setpgid(child, child);
  auto running = ps::read(child);
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->alive());
  EXPECT_EQ(running->ppid, ::getpid());
  EXPECT_EQ(running->pgrp, child);
  EXPECT_GE(running->start_time, self->start_time);
  ::close(go[1]);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  auto zombie = ps::read(child);
  ASSERT_TRUE(zombie);
  EXPECT_EQ(zombie->state, 'Z');
  EXPECT_FALSE(zombie->alive());
  EXPECT_EQ(zombie->start_time, running->start_time);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(ps::read(child));
  EXPECT_FALSE(ps::read(0));
}

}  // namespace
