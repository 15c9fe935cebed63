// Dependency status requests in flight against the time to the last answer:
// the headless host, with stand-ins for the nine tools that answer at once
// (found first through PIPX_BIN_DIR), is written 50, 100 and 200
// dependency_status requests at once, and the time from the write to the
// last answer is taken. Each request probes every tool, so the host runs
// hundreds of short probes side by side; requests that ask while a probe of
// the same tool runs share its answer. Goal: 200 in flight cost at most 1.5
// times as much per request as 100 (twice the requests in at most three
// times the time), the median of rounds that take the sizes in turn, each
// round in a host of its own.
//
// Every request must be answered once, with the nine records, each tool
// available at its stand-in with the stand-in's version; a missing or wrong
// answer, or a host that dies, is a fault. Exits 1 on a fault or when the
// goal is missed.
//
// Usage: status_flood [--quick] [kelvaro-headless] [rounds]   (default:
// beside this program's folder, ../kelvaro-headless; 3 rounds). --quick
// puts 5, 10 and 20 in flight for one round and judges no goal.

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

// The stand-ins and the version each answer must show.
std::map<std::string, std::string> write_tools(const fs::path& bin) {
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
  for (const auto& [name, body] : tools) script(bin / name, "#!/bin/sh\n" + body + "\n");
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
  const std::vector<int> sizes = quick ? std::vector<int>{5, 10, 20} : std::vector<int>{50, 100, 200};

  fs::path root = fs::temp_directory_path() / fmt::format("kelvaro-bench-status-{}", ::getpid());
  const fs::path bin = root / "bin";
  const auto versions = write_tools(bin);

  std::map<int, std::vector<double>> seconds;
  bool fault = false;
  for (int round = 0; round < rounds && !fault; ++round) {
    bench::HeadlessHost host(exe, root / fmt::format("home-{}", round), {"PIPX_BIN_DIR=" + bin.string()});
    // A first request alone, so that what the host does once (its start,
    // the first look at each tool) is not counted.
    int next_id = 1;
    if (!flood(host, 1, next_id++, bin, versions)) fault = true;
    for (int count : sizes) {
      if (fault) break;
      auto s = flood(host, count, next_id, bin, versions);
      next_id += count;
      if (!s || *s <= 0) {
        if (s) fmt::print("FAULT {} in flight: no time measured\n", count);
        fault = true;
        break;
      }
      seconds[count].push_back(*s);
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  if (fault) return 1;

  std::map<int, double> per_request;
  for (int count : sizes) {
    const double s = bench::median(seconds[count]);
    per_request[count] = s / count;
    fmt::print("{:4} in flight: last answer after {:7.3f} s, {:7.2f} ms per request (median of {})\n", count, s,
               1000 * per_request[count], seconds[count].size());
  }
  const double ratio = per_request[sizes[2]] / per_request[sizes[1]];
  if (quick) {
    fmt::print("per request, {} / {} in flight: {:.2f} (quick run, not judged; goal: at most 1.50)\n", sizes[2],
               sizes[1], ratio);
    return 0;
  }
  fmt::print("per request, {} / {} in flight: {:.2f} (goal: at most 1.50){}\n", sizes[2], sizes[1], ratio,
             ratio <= 1.5 ? "" : "  MISSED");
  return ratio <= 1.5 ? 0 : 1;
}
