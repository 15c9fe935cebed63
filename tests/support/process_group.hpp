#pragma once
// Watching the process group of a child started by a test.

namespace kelvaro_test {

// Processes of the group that are still alive (zombies and dead ones count
// as gone), read from /proc.
int live_group_members(int pgid);

// True once no live process of the group is left, polled for a few seconds:
// a killed grandchild may linger as a zombie.
bool group_gone(int pgid);

}  // namespace kelvaro_test
