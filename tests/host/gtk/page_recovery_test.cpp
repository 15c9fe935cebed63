// The rule that decides whether the page is loaded again after its process
// died, driven with a clock of the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "host/gtk/page_recovery.hpp"

namespace {

namespace pw = host::gtk;

// Feeds a ReloadRule a series of death times and checks its answer to each, then its final state.
// The rule reads the time through a callback, so minutes pass here without waiting.
TEST(ReloadRule, ThePageIsLoadedAgainUntilTheThirdDeathWithinAMinute) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> deaths;  // since the start
    // One answer for each death: a third one 60 s after the first still stops the reloads, one at
    // 60.001 s does not.
    std::vector<bool> reloads;
  } cases[] = {
      {"one death", {0ms}, {true}},
      {"three within a minute", {0ms, 10s, 20s}, {true, true, false}},
      {"the third just inside the minute", {0ms, 1s, 60s}, {true, true, false}},
      {"the first has left the minute", {0ms, 30s, 60s + 1ms}, {true, true, true}},
      {"spread out", {0ms, 50s, 100s, 150s, 200s}, {true, true, true, true, true}},
      {"two, a pause, three more", {0ms, 1s, 5min, 5min + 1s, 5min + 2s}, {true, true, true, true, false}},
      {"stopped stays stopped", {0ms, 1s, 2s, 10min, 20min}, {true, true, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    auto now = start;
    // The clock captures now by reference, so the rule sees each time set in the loop below; a new
    // rule for each row starts with no deaths.
    pw::ReloadRule rule([&] { return now; });
    std::vector<bool> got;
    for (auto at : c.deaths) {
      now = start + at;
      got.push_back(rule.reload_after_death());
    }
    EXPECT_EQ(got, c.reloads);
    EXPECT_EQ(rule.stopped(), !c.reloads.back());
  }
}

}  // namespace
