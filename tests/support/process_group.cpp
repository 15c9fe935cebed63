/*
 * Finds processes by scanning the process table afresh on each call, so an answer is a snapshot
 * that may be out of date once returned.
 */
#include "support/process_group.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/process_stat.hpp"

namespace kelvaro_test {

namespace ps = platform::process_stat;

bool process_alive(int pid) {
  auto stat = ps::read(pid);
  return stat && stat->alive();
}

int live_group_members(int pgid) {
  int n = 0;
  for (const auto& stat : ps::all()) {
    if (stat.pgrp == pgid && stat.alive()) ++n;
  }
  return n;
}

bool group_gone(int pgid) {
  for (int i = 0; i < 400; ++i) {
    if (live_group_members(pgid) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace {

// A file that cannot be opened reads as empty, so a process that ended since the scan matches no
// non-empty marker.
std::string proc_file(int pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

int live_processes_with(const std::string& marker) {
  int n = 0;
  for (const auto& stat : ps::all()) {
    if (stat.alive() && proc_file(stat.pid, "cmdline").find(marker) != std::string::npos) ++n;
  }
  return n;
}

std::vector<int> live_processes_with_environment(const std::string& entry) {
  std::vector<int> out;
  const std::string wanted = entry + '\0';
  for (const auto& stat : ps::all()) {
    if (!stat.alive()) continue;
    // Entries in environ end in a zero byte. The one added in front lets the first entry match
    // too, and the pair forces whole entries: "A=1" matches neither "AA=1" nor "A=12".
    const std::string environment = '\0' + proc_file(stat.pid, "environ");
    if (environment.find('\0' + wanted) != std::string::npos) out.push_back(stat.pid);
  }
  return out;
}

}  // namespace kelvaro_test
