#pragma once
// Who a task's process group is, in terms that survive a crash of the app:
// the group id (its leader's pid), the leader's start time and the boot, so
// that a later start can end exactly the groups it left behind and never a
// stranger that reuses the number.
//
// Beside that, the ledger of the groups this process has started: each is
// noted from its start until it is seen empty after its leader was reaped,
// so that every way of ending the host it can see (the input closed, the
// window gone, SIGTERM, SIGINT, SIGHUP) ends them all, and, once a records
// folder is set, each has a small record there that the next start reads
// when this process was killed without a chance to end them.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace core::process {

struct GroupIdentity {
  pid_t pgid = 0;
  std::uint64_t leader_start = 0;  // field 22 of /proc/<pid>/stat, clock ticks since boot
  std::string boot_id;             // /proc/sys/kernel/random/boot_id
  bool operator==(const GroupIdentity&) const = default;
};

// This boot's id; none when it cannot be read.
std::optional<std::string> boot_id();

// The start time of a process that is alive (not a zombie); none for one
// that is gone.
std::optional<std::uint64_t> live_start_time(pid_t pid);

// The identity of the group whose leader is pid, read now (a leader that
// has ended but is not yet reaped still holds the id); none when the leader
// is already gone or the boot id cannot be read.
std::optional<GroupIdentity> identify_group(pid_t leader_pid);

// Live processes (zombies do not count) whose process group is pgid.
int live_members(pid_t pgid);
// Their process ids.
std::vector<pid_t> group_members(pid_t pgid);

// Whether the recorded group is still that group, by the rule of
// end_group_if_same below.
bool is_same_group(const GroupIdentity& group);

// Ends the group with SIGKILL when its record is of this boot and the id is
// still the recorded group's: its leader alive with the recorded start time,
// or its leader gone while live processes of that group id are left (the
// kernel gives no new process the id of a group that still has members, so
// they are the recorded group's). A process with that id and another start
// time is a stranger's: nothing is sent. True when the signal was sent.
bool end_group_if_same(const GroupIdentity& group);

// ---------------------------------------------------------------- ledger

// A group this process has just started (its leader is pgid, not reaped).
void note_started_group(pid_t pgid);

// The leader of a noted group has been reaped: the group leaves the ledger
// when nothing of it is left; else it stays until it is seen empty.
void note_reaped_leader(pid_t pgid);

// SIGKILL to every group in the ledger. Safe inside a signal handler.
// Gives the number of groups signalled.
std::size_t end_child_groups();

// SIGTERM, SIGINT and SIGHUP end every group in the ledger, then the
// process, by the signal's default action.
void end_child_groups_on_signals();

// From now on each noted group has a record file in dir (made owner-only
// when missing), removed when the group leaves the ledger.
void record_groups_in(const std::filesystem::path& dir);

// Ends the groups that the records in dir name (by end_group_if_same) and
// removes every record: for a start, before any group of its own is
// recorded there. Gives the number of groups ended.
std::size_t end_recorded_groups(const std::filesystem::path& dir);

}  // namespace core::process
