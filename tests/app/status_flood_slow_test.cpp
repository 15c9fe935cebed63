// Hundreds of dependency_status requests written at once, with stand-ins for
// the nine tools that answer at once: each request probes every tool, so
// thousands of probes, each a composed wait of its pipes and its limit, end
// on the runtime's threads side by side. Every request is answered with the
// nine records, and the host is still there to answer after them.

#include <gtest/gtest.h>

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

// Found first through PIPX_BIN_DIR: each answers its version question, and
// the musicdl launcher names the stand-in Python, whose import check passes.
fs::path stand_in_tools() {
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
  for (const auto& [name, body] : tools) kelvaro_test::write_script(bin / name, "#!/bin/sh\n" + body + "\n");
  kelvaro_test::write_script(bin / "musicdl", "#!" + python + "\nprint('musicdl')\n");
  return bin;
}

TEST(StatusFlood, HundredsOfStatusRequestsAtOnceAreAllAnsweredAndTheHostLives) {
  constexpr int kRequests = 300;
  fs::path bin = stand_in_tools();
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
}

}  // namespace
