#include "support/process_group.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace kelvaro_test {

namespace {

std::string read_proc_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The state letter of /proc/PID/stat, or '\0' when the process is gone.
char proc_state(const std::string& stat) {
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

bool is_pid(const std::string& name) { return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos; }

}  // namespace

bool process_alive(int pid) {
  const char state = proc_state(read_proc_file("/proc/" + std::to_string(pid) + "/stat"));
  return state != '\0' && state != 'Z' && state != 'X';
}

int live_group_members(int pgid) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (!is_pid(name)) continue;
    std::string stat = read_proc_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z" && state != "X") ++n;
  }
  return n;
}

bool group_gone(int pgid) {
  for (int i = 0; i < 50; ++i) {
    if (live_group_members(pgid) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

int live_processes_with(const std::string& marker) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    if (!is_pid(entry.path().filename().string())) continue;
    if (read_proc_file(entry.path() / "cmdline").find(marker) == std::string::npos) continue;
    char state = proc_state(read_proc_file(entry.path() / "stat"));
    if (state != '\0' && state != 'Z' && state != 'X') ++n;
  }
  return n;
}

}  // namespace kelvaro_test
