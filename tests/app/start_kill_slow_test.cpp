// Kills of kelvaro-headless at random moments while it starts tools: three
// link downloads (a stand-in that sleeps without a word) and one FFmpeg
// conversion (the real one, reading a generated input in real time, quiet on
// its pipes), so that no tool dies of the host's death by itself. After each
// restart on the same data, no process the killed host started is alive:
// each tool was either on record, and ended by the next start, or never ran.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/headless_process.hpp"
#include "support/process_group.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using kelvaro_test::Headless;
using namespace std::chrono_literals;

Json manual(const std::vector<std::string>& argv) {
  return Json{{"intent", {{"type", "manual"}, {"data", {{"argv", argv}}}}}};
}

// Whatever the outcome, nothing a cycle left keeps running after the test.
struct Leftovers {
  std::vector<std::string> markers;
  ~Leftovers() {
    for (const auto& m : markers)
      for (int pid : kelvaro_test::live_processes_with_environment(m)) ::kill(pid, SIGKILL);
  }
};

TEST(StartKills, RandomKillsDuringStartsLeaveNothingOfTheKilledHostRunning) {
  auto home = kelvaro_test::fresh_dir("home");
  auto out = kelvaro_test::fresh_dir("out");
  auto bin = kelvaro_test::fresh_dir("tool") / "bin";
  kelvaro_test::write_script(bin / "yt-dlp", "#!/bin/sh\n"
                                             "case \"$1\" in --version) echo 2023.03.04; exit 0 ;; esac\n"
                                             "exec sleep 300\n");
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment_ms(0, 400);

  constexpr int kCycles = 10;
  Leftovers leftovers;
  std::size_t seen_running = 0;  // tools alive at the kills, all cycles together
  for (int cycle = 0; cycle <= kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    // Every process this host starts carries the cycle's mark.
    const std::string marker = "KELVARO_START_KILL=" + std::to_string(::getpid()) + "-" + std::to_string(cycle);
    leftovers.markers.push_back(marker);
    Headless h(home, Headless::Options{{"PIPX_BIN_DIR=" + bin.string(), marker}, {}, {}});
    ASSERT_TRUE(h.call(1, "tasks_snapshot").contains("ok"));
    if (cycle > 0) {
      // This start has ended the groups on record; nothing else may be left.
      // (A killed process may take a moment to go; at most 30 s.)
      auto left = [&] { return kelvaro_test::live_processes_with_environment(leftovers.markers[cycle - 1]); };
      for (int i = 0; i < 600 && !left().empty(); ++i) std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(left().empty()) << left().size() << " processes of the killed host run on";
    }
    if (cycle == kCycles) break;

    for (int i = 0; i < 3; ++i) {
      h.send(Json{{"id", 10 + i},
                  {"cmd", "network_submit"},
                  {"args", manual({"--no-playlist", "https://example.invalid/" + std::to_string(i)})}});
    }
    Json media = manual({"-nostdin", "-hide_banner", "-nostats", "-loglevel", "quiet", "-re", "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=8000:duration=600", "-y",
                         (out / ("tone-" + std::to_string(cycle) + ".wav")).string()});
    media["inputs"] = Json::array();
    h.send(Json{{"id", 13}, {"cmd", "media_submit"}, {"args", media}});
    for (int id = 10; id <= 13; ++id) {
      Json r = h.answer(id);
      ASSERT_TRUE(r.contains("ok")) << base::dump_json(r);
    }
    // The kill's moment is the point of the test, not a wait for anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    auto running = kelvaro_test::live_processes_with_environment(marker);
    seen_running += running.size() - std::count(running.begin(), running.end(), h.pid());
    h.kill_hard();
  }
  // Kills that never met a running tool would prove nothing.
  EXPECT_GT(seen_running, 0u);
}

}  // namespace
