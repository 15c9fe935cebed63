#pragma once
// A process and all it started, read from /proc: who is whose child, and
// what the processes cost in CPU time.

#include <unistd.h>

#include <map>
#include <vector>

#include "platform/process_stat.hpp"

namespace bench {

// Every live process's parent, by pid.
inline std::map<int, int> parents() {
  std::map<int, int> out;
  for (const auto& stat : platform::process_stat::all()) out[stat.pid] = stat.ppid;
  return out;
}

// The process and all its descendants.
inline std::vector<int> tree(int root) {
  auto all = parents();
  std::vector<int> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, ppid] : all)
      if (ppid == out[i]) out.push_back(pid);
  return out;
}

// CPU time of the processes, with that of their children already reaped (a
// tool probe that came and went counts).
inline double cpu_seconds(const std::vector<int>& pids) {
  double ticks = 0;
  for (int pid : pids) {
    if (auto stat = platform::process_stat::read(pid)) ticks += static_cast<double>(stat->cpu_ticks());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace bench
