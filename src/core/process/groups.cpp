#include "core/process/groups.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/fd_io.hpp"
#include "base/text.hpp"
#include "core/atomic_file.hpp"
#include "platform/process_stat.hpp"

namespace core::process {

namespace fs = std::filesystem;

std::optional<std::string> boot_id() {
  auto text = base::read_file("/proc/sys/kernel/random/boot_id");
  if (!text) return std::nullopt;
  std::string id = base::trim(*text);
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::uint64_t> live_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto f = platform::process_stat::read(pid);
  if (!f || !f->alive()) return std::nullopt;  // a zombie is no live leader
  return f->start_time;
}

std::optional<GroupIdentity> identify_group(pid_t leader_pid) {
  if (leader_pid <= 0) return std::nullopt;
  auto f = platform::process_stat::read(leader_pid);
  auto boot = boot_id();
  if (!f || !boot) return std::nullopt;
  return GroupIdentity{leader_pid, f->start_time, *boot};
}

std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  if (pgid <= 0) return out;
  for (const auto& p : platform::process_stat::all()) {
    if (p.pgrp == pgid && p.alive()) out.push_back(p.pid);
  }
  return out;
}

int live_members(pid_t pgid) { return static_cast<int>(group_members(pgid).size()); }

bool end_group_if_same(const GroupIdentity& group) {
  return is_same_group(group) && ::kill(-group.pgid, SIGKILL) == 0;
}

bool is_same_group(const GroupIdentity& group) {
  if (group.pgid <= 1) return false;
  auto boot = boot_id();
  if (!boot || *boot != group.boot_id) return false;
  // A process holding the number, zombie or not, with another start time
  // is not the recorded leader, and no group of that id can be the
  // recorded one while it holds the number.
  if (auto f = platform::process_stat::read(group.pgid)) {
    if (f->start_time != group.leader_start) return false;
    if (!f->alive() && live_members(group.pgid) == 0) return false;
  } else if (live_members(group.pgid) == 0) {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- ledger

namespace {

// The group ids, readable from a signal handler; changed under Ledger::mu.
constexpr std::size_t kSlots = 4096;
std::array<std::atomic<pid_t>, kSlots> g_slots{};

struct Ledger {
  std::mutex mu;
  std::vector<pid_t> reaped;  // groups whose leader was reaped while members were left
  std::optional<fs::path> records;
};

Ledger& ledger() {
  static Ledger* l = new Ledger;  // never destroyed: ended from any thread at exit
  return *l;
}

bool group_empty(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

fs::path record_path(const fs::path& dir, pid_t pgid) { return dir / std::to_string(pgid); }

void write_record(const fs::path& dir, pid_t pgid) {
  auto identity = identify_group(pgid);
  if (!identity) return;
  // Written aside and renamed into place: a kill between the two leaves no
  // empty record under the group's name, only a stray the next start clears
  // (its name is not a group's). Nothing to sync: a record matters only when
  // this process dies and the machine does not.
  (void)core::atomic_file::replace(record_path(dir, pgid),
                                   std::to_string(identity->leader_start) + " " + identity->boot_id + "\n", 0600,
                                   core::atomic_file::Sync::no);
}

// Out of the ledger (Ledger::mu held): its slot freed, its record removed.
void forget_locked(Ledger& l, pid_t pgid) {
  for (auto& slot : g_slots) {
    pid_t expected = pgid;
    if (slot.compare_exchange_strong(expected, 0)) break;
  }
  if (l.records) ::unlink(record_path(*l.records, pgid).c_str());
}

// Groups seen empty since their leader was reaped leave the ledger.
void sweep_reaped_locked(Ledger& l) {
  std::erase_if(l.reaped, [&](pid_t pgid) {
    if (!group_empty(pgid)) return false;
    forget_locked(l, pgid);
    return true;
  });
}

extern "C" void end_groups_then_die(int sig) {
  int saved = errno;
  (void)end_child_groups();
  // The disposition is back to the default (SA_RESETHAND): the signal
  // raised again ends the process once the handler returns.
  ::raise(sig);
  errno = saved;
}

}  // namespace

void note_started_group(pid_t pgid) {
  if (pgid <= 1) return;
  auto& l = ledger();
  std::lock_guard lock(l.mu);
  sweep_reaped_locked(l);
  for (auto& slot : g_slots) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, pgid)) break;
  }
  if (l.records) write_record(*l.records, pgid);
}

void note_reaped_leader(pid_t pgid) {
  if (pgid <= 1) return;
  auto& l = ledger();
  std::lock_guard lock(l.mu);
  l.reaped.push_back(pgid);
  sweep_reaped_locked(l);
}

std::size_t end_child_groups() {
  std::size_t n = 0;
  for (auto& slot : g_slots) {
    pid_t pgid = slot.load(std::memory_order_acquire);
    if (pgid > 1 && ::kill(-pgid, SIGKILL) == 0) ++n;
  }
  return n;
}

void end_child_groups_on_signals() {
  struct sigaction action {};
  action.sa_handler = end_groups_then_die;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

void record_groups_in(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  auto& l = ledger();
  std::lock_guard lock(l.mu);
  l.records = dir;
}

std::size_t end_recorded_groups(const fs::path& dir) {
  std::size_t ended = 0;
  std::error_code ec;
  std::vector<fs::path> records;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) records.push_back(it->path());
  for (const auto& path : records) {
    const std::string name = path.filename().string();
    auto text = base::read_file(path.string());
    std::istringstream fields(text.value_or(""));
    GroupIdentity group;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos && name.size() < 10 &&
        fields >> group.leader_start >> group.boot_id) {
      group.pgid = std::stoll(name);
      if (end_group_if_same(group)) ++ended;
    }
    fs::remove(path, ec);
  }
  return ended;
}

}  // namespace core::process
