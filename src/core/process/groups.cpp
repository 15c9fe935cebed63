#include "core/process/groups.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>

#include "base/text.hpp"

namespace core::process {

namespace {

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::optional<std::string> boot_id() {
  auto text = read_small_file("/proc/sys/kernel/random/boot_id");
  if (!text) return std::nullopt;
  std::string id = base::trim(*text);
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::uint64_t> live_start_time(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ..."; comm may hold blanks and parentheses, so
  // the fields are counted from after the last ")".
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  for (int n = 3; fields >> field; ++n) {
    if (n == 3 && (field == "Z" || field == "X")) return std::nullopt;  // a zombie is no live leader
    if (n == 22) {
      try {
        return static_cast<std::uint64_t>(std::stoull(field));
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

std::optional<GroupIdentity> identify_group(std::int64_t leader_pid) {
  auto start = live_start_time(leader_pid);
  auto boot = boot_id();
  if (!start || !boot) return std::nullopt;
  return GroupIdentity{leader_pid, *start, *boot};
}

bool end_group_if_same(const GroupIdentity& group) {
  if (group.pgid <= 1) return false;
  auto boot = boot_id();
  if (!boot || *boot != group.boot_id) return false;
  auto start = live_start_time(group.pgid);
  if (!start || *start != group.leader_start) return false;
  return ::kill(static_cast<pid_t>(-group.pgid), SIGKILL) == 0;
}

}  // namespace core::process
