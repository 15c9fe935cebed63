#pragma once
// Who a task's process group is, in terms that survive a crash of the app:
// the group id (its leader's pid), the leader's start time and the boot, so
// that a later start can end exactly the groups it left behind and never a
// stranger that reuses the number.

#include <cstdint>
#include <optional>
#include <string>

namespace core::process {

struct GroupIdentity {
  std::int64_t pgid = 0;
  std::uint64_t leader_start = 0;  // field 22 of /proc/<pid>/stat, clock ticks since boot
  std::string boot_id;             // /proc/sys/kernel/random/boot_id
  bool operator==(const GroupIdentity&) const = default;
};

// This boot's id; none when it cannot be read.
std::optional<std::string> boot_id();

// The start time of a process that is alive (not a zombie); none for one
// that is gone.
std::optional<std::uint64_t> live_start_time(std::int64_t pid);

// The identity of the group whose leader is pid, read now; none when the
// leader is already gone or the boot id cannot be read.
std::optional<GroupIdentity> identify_group(std::int64_t leader_pid);

// Ends the group with SIGKILL when its record is of this boot and its leader
// is alive with the recorded start time; otherwise sends nothing. True when
// the signal was sent.
bool end_group_if_same(const GroupIdentity& group);

}  // namespace core::process
