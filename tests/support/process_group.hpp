#pragma once
// Watching the processes a test started.

#include <string>
#include <vector>

namespace kelvaro_test {

// Whether the process is alive now (a zombie or a dead one is not), read
// from /proc.
bool process_alive(int pid);

// Processes of the group that are still alive (zombies and dead ones count
// as gone), read from /proc.
int live_group_members(int pgid);

// True once no live process of the group is left, polled for at most 20
// seconds: a killed grandchild may linger as a zombie, and a loaded machine
// may take its time to end a killed process.
bool group_gone(int pgid);

// Live processes (zombies and dead ones count as gone) whose command line
// holds `marker`.
int live_processes_with(const std::string& marker);

// Live processes whose environment holds `entry` ("NAME=value") as one of
// its variables: a tool and whatever it started inherit it from the host.
std::vector<int> live_processes_with_environment(const std::string& entry);

}  // namespace kelvaro_test
