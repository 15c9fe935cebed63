/*
 * Reads process records from /proc and turns each stat line into a Stat. all walks the numeric
 * entries of /proc and calls read for each, which passes the file's text to parse. A line that
 * fails any check gives nothing rather than a partly filled record.
 */
#include "platform/process_stat.hpp"

#include <charconv>
#include <filesystem>

#include "base/fd_io.hpp"

namespace platform::process_stat {

namespace {

// The whole text must be one number in T's range: "12x", an empty text, a leading blank or an
// overflow all fail.
template <typename T>
bool number(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<Stat> parse(std::string_view line) {
  // In "42 (a) b) S 1" open is 2 and close is 8, so the name is the 4 characters from index 4, "a)
  // b". An empty name passes, with close equal to open + 2.
  const auto open = line.find(" (");
  const auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;
  Stat s;
  if (!number(line.substr(0, open), s.pid)) return std::nullopt;
  s.comm = std::string(line.substr(open + 2, close - open - 2));

  // The fields after the name, one blank between each, from field 3 on.
  std::string_view rest = line.substr(close + 1);
  // Pid and name were fields 1 and 2. The loop ends after field 22, so later fields are not
  // checked.
  int field = 2;
  while (field < 22) {
    // The blank before each field is required, so a line that ends early, or at a newline, fails
    // here.
    if (rest.empty() || rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    const auto end = rest.find_first_of(" \n");
    const std::string_view value = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    ++field;
    bool ok = true;
    switch (field) {
      case 3:
        ok = value.size() == 1;
        if (ok) s.state = value.front();
        break;
      case 4: ok = number(value, s.ppid); break;
      case 5: ok = number(value, s.pgrp); break;
      case 14: ok = number(value, s.utime); break;
      case 15: ok = number(value, s.stime); break;
      case 16: ok = number(value, s.cutime); break;
      case 17: ok = number(value, s.cstime); break;
      case 22: ok = number(value, s.start_time); break;
      default: ok = !value.empty(); break;
    }
    if (!ok) return std::nullopt;
  }
  return s;
}

std::optional<Stat> read(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = base::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return parse(*text);
}

std::vector<Stat> all() {
  std::vector<Stat> out;
  std::error_code ec;
  // increment with an error code does not throw; an error ends the walk and keeps what was
  // gathered.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    if (!number(std::string_view(name), pid)) continue;
    // A process can end between the listing and this read, and is then left out.
    if (auto s = read(pid)) out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace platform::process_stat
