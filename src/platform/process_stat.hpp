#pragma once
// What the kernel tells of a process in /proc/<pid>/stat: its name, state,
// parent, process group, CPU times and start time.
//
// The line reads "pid (comm) state ppid pgrp ...". The name may hold blanks
// and parentheses of its own, so the fields are counted from after the last
// ")" of the line, never by splitting the whole line.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::process_stat {

struct Stat {
  pid_t pid = 0;
  std::string comm;  // the name between the first "(" and the last ")"
  char state = '?';  // field 3: R, S, D, Z, T, t, X, ...
  pid_t ppid = 0;    // field 4
  pid_t pgrp = 0;    // field 5, the process group
  // Fields 14 to 17: CPU time in clock ticks of the process itself and of
  // its children it has reaped.
  std::uint64_t utime = 0, stime = 0, cutime = 0, cstime = 0;
  std::uint64_t start_time = 0;  // field 22, clock ticks since boot

  // Neither a zombie nor dead: the process still runs code.
  bool alive() const { return state != 'Z' && state != 'X' && state != 'x'; }
  // utime + stime + cutime + cstime.
  std::uint64_t cpu_ticks() const { return utime + stime + cutime + cstime; }
};

// The fields of one stat line; none when the text is not such a line (cut
// short, no name in parentheses, a field that is not a number).
std::optional<Stat> parse(std::string_view line);

// The process now; none once it is gone (a zombie is still there).
std::optional<Stat> read(pid_t pid);

// Every process that /proc lists and that could be read, in no set order.
std::vector<Stat> all();

}  // namespace platform::process_stat
