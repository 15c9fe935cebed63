// Hundreds of dependency_status requests written at once, with stand-ins for
// the tools that answer at once: every request is answered with the nine
// records, and the host is still there to answer after them. Requests asked
// while a status round runs share a round, so the hundreds start each
// probe at most twice (the first request's round and the one all the others
// waited for); each stand-in notes its starts in a log.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/headless_process.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using kelvaro_test::Headless;
using namespace std::chrono_literals;

// Found first through PIPX_BIN_DIR: each answers its version question and
// notes "<name> <first argument> <first word of the second>" in `log`. The
// Python answers the import check and the look for an interpreter fit for
// musicdl; the musicdl launcher, when there is one, names it.
fs::path stand_in_tools(const fs::path& log, bool with_musicdl) {
  fs::path bin = kelvaro_test::fresh_dir("tools") / "bin";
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
  for (const auto& [name, body] : tools) {
    kelvaro_test::write_script(bin / name, std::string("#!/bin/sh\necho \"") + name + " $1 ${2%% *}\" >> '" +
                                               log.string() + "'\n" + body + "\n");
  }
  if (with_musicdl) kelvaro_test::write_script(bin / "musicdl", "#!" + python + "\nprint('musicdl')\n");
  return bin;
}

// How often each probe was started, by its log line.
std::map<std::string, int> starts_in(const fs::path& log) {
  std::map<std::string, int> starts;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    ++starts[line];
  }
  return starts;
}

TEST(StatusFlood, HundredsOfStatusRequestsAtOnceAreAllAnsweredAndTheHostLives) {
  constexpr int kRequests = 300;
  const struct {
    const char* what;
    bool with_musicdl;
  } cases[] = {
      {"every tool there", true},
      // Its install command looks for an interpreter fit for musicdl.
      {"musicdl missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path log = kelvaro_test::fresh_dir("starts") / "log";
    fs::path bin = stand_in_tools(log, c.with_musicdl);
    Headless h(kelvaro_test::fresh_dir("home"), Headless::Options{{"PIPX_BIN_DIR=" + bin.string()}, {}, {}});
    std::string lines;
    for (int id = 1; id <= kRequests; ++id)
      lines += base::dump_json(Json{{"id", id}, {"cmd", "dependency_status"}, {"args", Json::object()}}) + "\n";
    ASSERT_TRUE(h.write_input(lines));

    std::set<int> answered;
    while (answered.size() < kRequests) {
      // Bounded by the answers' own coming: a host that stops answering
      // altogether, or dies, ends the wait.
      auto line = h.line(5min);
      ASSERT_TRUE(line) << "the host stopped answering after " << answered.size() << " of " << kRequests
                        << " answers; its exit: " << h.wait(5s).value_or(-1);
      Json j;
      ASSERT_TRUE(base::parse_json(*line, j)) << *line;
      if (j.contains("event")) continue;
      ASSERT_TRUE(j["id"].is_number_integer()) << *line;
      const int id = j["id"].get<int>();
      ASSERT_TRUE(j.contains("ok")) << *line;
      const Json& rows = j["ok"];
      ASSERT_EQ(rows.size(), 9u) << *line;
      for (const auto& row : rows) {
        if (row["tool"] == "musicdl" && !c.with_musicdl) {
          EXPECT_EQ(row["available"], false);
          ASSERT_TRUE(row["installCommand"].is_string()) << row;
          EXPECT_NE(row["installCommand"].get<std::string>().find("python='" + (bin / "python3").string() + "'"),
                    std::string::npos)
              << row;
          continue;
        }
        EXPECT_EQ(row["available"], true) << row["tool"];
        EXPECT_EQ(row["path"].get<std::string>().rfind(bin.string(), 0), 0u) << row["tool"];
        EXPECT_TRUE(row["version"].is_string()) << row["tool"];
      }
      EXPECT_TRUE(answered.insert(id).second) << "answered twice: " << id;
    }
    EXPECT_EQ(*answered.begin(), 1);
    EXPECT_EQ(*answered.rbegin(), kRequests);
    Json after = h.call(kRequests + 1, "tasks_snapshot");
    EXPECT_TRUE(after.contains("ok")) << base::dump_json(after);

    // Every answer is in, so every probe has ended and noted its start.
    auto starts = starts_in(log);
    EXPECT_TRUE(starts.count("ffmpeg --version")) << "the stand-ins noted nothing";
    if (!c.with_musicdl) {
      EXPECT_TRUE(starts.count("python3 -c import")) << "no look for an interpreter";
    }
    for (const auto& [probe, count] : starts) EXPECT_LE(count, 2) << probe;
  }
}

}  // namespace
