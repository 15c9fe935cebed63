// Dependency status requests in flight against the time to the last answer
// and the processes started: the headless host, with stand-ins for the nine
// tools that answer at once (found first through PIPX_BIN_DIR, each noting
// its start in a log), is written 1, 100, 200 and 300 dependency_status
// requests at once, and the time from the write to the last answer is taken
// with the probes started meanwhile. Requests asked while a status round
// runs share a round, so any number at once start the probes of about two
// rounds. Goals, the median of rounds that take the sizes in turn, each
// round in a host of its own: 300 at once start at most twice the processes
// of 1 and answer within 4 times its time; 200 in flight cost at most 1.5
// times as much per request as 100.
//
// Every request must be answered once, with the nine records, each tool
// available at its stand-in with the stand-in's version; a missing or wrong
// answer, or a host that dies, is a fault. Exits 1 on a fault or when a goal
// is missed.
//
// Usage: status_flood [--quick] [kelvaro-headless] [rounds]   (default:
// beside this program's folder, ../kelvaro-headless; 3 rounds). --quick
// puts 1, 5, 10 and 20 in flight for one round and judges no goal.

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "headless_host.hpp"
#include "median.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using base::Json;

namespace {

// The processes the stand-ins have noted in `log`.
long started(const fs::path& log) {
  std::ifstream in(log);
  long lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// The stand-ins (each noting its start in `log`) and the version each
// answer must show.
std::map<std::string, std::string> write_tools(const fs::path& bin, const fs::path& log) {
  fs::create_directories(bin);
  const std::string python = (bin / "python3").string();
  const std::pair<const char*, std::string> tools[] = {
      {"BBDown", "echo 'BBDown version 1.6.3'"},
      {"yt-dlp", "echo 2024.04.09"},
      {"aria2c", "echo 'aria2 version 1.36.0'"},
      {"ffmpeg", "echo 'ffmpeg version 5.1.6'"},
      {"ffprobe", "echo 'ffprobe version 5.1.6'"},
      {"mediainfo", "printf 'MediaInfo Command line,\\nMediaInfoLib - v23.04\\n'"},
      {"deno", "echo 'deno 1.46.3'"},
      {"python3", "if [ \"$1\" = -c ]; then printf '\"%s\"\\n' '" + python + "'; else echo 'Python 3.11.2'; fi"},
  };
  auto script = [](const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
    ::chmod(p.c_str(), 0755);
  };
  for (const auto& [name, body] : tools)
    script(bin / name, "#!/bin/sh\necho " + std::string(name) + " >> '" + log.string() + "'\n" + body + "\n");
  // The launcher names the stand-in Python, which answers for it too.
  script(bin / "musicdl", "#!" + python + "\nprint('musicdl')\n");
  return {{"bbdown", "BBDown version 1.6.3"},
          {"yt-dlp", "2024.04.09"},
          {"aria2", "aria2 version 1.36.0"},
          {"musicdl", "Python 3.11.2"},
          {"ffmpeg", "ffmpeg version 5.1.6"},
          {"ffprobe", "ffprobe version 5.1.6"},
          {"mediainfo", "MediaInfo Command line,"},
          {"deno", "deno 1.46.3"},
          {"python", "Python 3.11.2"}};
}

// The fault in one answer, or nothing when it shows every tool at its
// stand-in with its version.
std::optional<std::string> fault_in(const Json& rows, const fs::path& bin,
                                    const std::map<std::string, std::string>& versions) {
  if (!rows.is_array() || rows.size() != versions.size()) return "not the nine records";
  for (const auto& row : rows) {
    const std::string tool = row.value("tool", "");
    auto expected = versions.find(tool);
    if (expected == versions.end()) return "an unknown tool " + tool;
    if (row.value("available", false) != true) return tool + " not available";
    if (!row["path"].is_string() || row["path"].get<std::string>().rfind(bin.string(), 0) != 0)
      return tool + " not at its stand-in";
    if (row["version"] != expected->second) return tool + " with version " + row["version"].dump();
  }
  return std::nullopt;
}

// Seconds from writing `count` requests at once to the last answer, or
// nothing (the fault printed).
std::optional<double> flood(bench::HeadlessHost& host, int count, int first_id, const fs::path& bin,
                            const std::map<std::string, std::string>& versions) {
  std::string lines;
  for (int id = first_id; id < first_id + count; ++id)
    lines += fmt::format("{{\"id\":{},\"cmd\":\"dependency_status\",\"args\":{{}}}}\n", id);
  const auto start = Clock::now();
  if (!host.send(lines)) {
    fmt::print("FAULT {} in flight: the host stopped reading ({})\n", count, host.ended());
    return std::nullopt;
  }
  std::set<int> waiting;
  for (int id = first_id; id < first_id + count; ++id) waiting.insert(id);
  while (!waiting.empty()) {
    auto line = host.line(std::chrono::minutes(5));
    if (!line) {
      fmt::print("FAULT {} in flight: {} answered, then nothing more ({})\n", count, count - waiting.size(),
                 host.ended());
      return std::nullopt;
    }
    Json j;
    if (!base::parse_json(*line, j) || !j.is_object()) {
      fmt::print("FAULT {} in flight: not a JSON object: {}\n", count, line->substr(0, 120));
      return std::nullopt;
    }
    if (j.contains("event")) continue;
    if (!j["id"].is_number_integer() || waiting.erase(j["id"].get<int>()) != 1) {
      fmt::print("FAULT {} in flight: an answer to no request waiting: {}\n", count, line->substr(0, 120));
      return std::nullopt;
    }
    if (auto fault = fault_in(j.contains("ok") ? j["ok"] : Json(), bin, versions)) {
      fmt::print("FAULT {} in flight: {}: {}\n", count, *fault, line->substr(0, 160));
      return std::nullopt;
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool quick = !args.empty() && args.front() == "--quick";
  if (quick) args.erase(args.begin());
  fs::path self = fs::canonical("/proc/self/exe");
  std::string exe = !args.empty() ? args[0] : (self.parent_path().parent_path() / "kelvaro-headless").string();
  const int rounds = quick ? 1 : (args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 3);
  // The one, the pair compared per request, and the flood.
  const std::vector<int> sizes = quick ? std::vector<int>{1, 5, 10, 20} : std::vector<int>{1, 100, 200, 300};

  fs::path root = fs::temp_directory_path() / fmt::format("kelvaro-bench-status-{}", ::getpid());
  const fs::path bin = root / "bin";
  const fs::path log = root / "started";
  const auto versions = write_tools(bin, log);

  std::map<int, std::vector<double>> seconds, processes;
  bool fault = false;
  for (int round = 0; round < rounds && !fault; ++round) {
    bench::HeadlessHost host(exe, root / fmt::format("home-{}", round), {"PIPX_BIN_DIR=" + bin.string()});
    // A first request alone, so that what the host does once (its start,
    // the first look at each tool) is not counted.
    int next_id = 1;
    if (!flood(host, 1, next_id++, bin, versions)) fault = true;
    for (int count : sizes) {
      if (fault) break;
      const long before = started(log);
      auto s = flood(host, count, next_id, bin, versions);
      next_id += count;
      if (!s || *s <= 0) {
        if (s) fmt::print("FAULT {} in flight: no time measured\n", count);
        fault = true;
        break;
      }
      seconds[count].push_back(*s);
      processes[count].push_back(static_cast<double>(started(log) - before));
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  if (fault) return 1;

  std::map<int, double> per_request;
  for (int count : sizes) {
    const double s = bench::median(seconds[count]);
    per_request[count] = s / count;
    fmt::print("{:4} in flight: last answer after {:7.3f} s, {:7.2f} ms per request, {:5.0f} processes started "
               "(median of {})\n",
               count, s, 1000 * per_request[count], bench::median(processes[count]), seconds[count].size());
  }
  const int one = sizes[0], pair_low = sizes[1], pair_high = sizes[2], flood_size = sizes[3];
  const double ratio = per_request[pair_high] / per_request[pair_low];
  const double time_ratio = bench::median(seconds[flood_size]) / bench::median(seconds[one]);
  const double process_ratio = bench::median(processes[flood_size]) / std::max(1.0, bench::median(processes[one]));
  struct Goal {
    std::string what;
    double value, limit;
  } goals[] = {
      {fmt::format("per request, {} / {} in flight", pair_high, pair_low), ratio, 1.5},
      {fmt::format("time, {} / {} in flight", flood_size, one), time_ratio, 4.0},
      {fmt::format("processes started, {} / {} in flight", flood_size, one), process_ratio, 2.0},
  };
  bool missed = false;
  for (const auto& g : goals) {
    if (quick) {
      fmt::print("{}: {:.2f} (quick run, not judged; goal: at most {:.2f})\n", g.what, g.value, g.limit);
      continue;
    }
    const bool met = g.value <= g.limit;
    missed = missed || !met;
    fmt::print("{}: {:.2f} (goal: at most {:.2f}){}\n", g.what, g.value, g.limit, met ? "" : "  MISSED");
  }
  return missed ? 1 : 0;
}
