// Nothing a probe started outlives the host: a tool that leaves a quiet
// child behind while the host waits for its answer (a version question of
// the dependency status, the encoder listing) is ended with the host by
// every end it can see (its input closed, SIGTERM, shutdown_app), and after
// a kill -9 by the next start on the same data folder.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <thread>

#include "app/startup.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/headless_process.hpp"
#include "support/process_group.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using kelvaro_test::Headless;
using namespace std::chrono_literals;

// Polls for a fact for at most 20 seconds.
bool eventually(const std::function<bool()>& fact) {
  for (int i = 0; i < 400; ++i) {
    if (fact()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return fact();
}

// Whatever the test's outcome, the tool's group ends with it.
struct GroupGuard {
  int pgid = 0;
  ~GroupGuard() {
    if (pgid > 1 && kelvaro_test::live_group_members(pgid) > 0) ::kill(-pgid, SIGKILL);
  }
};

// A stand-in for one tool: it starts a quiet child in its group (no output,
// nothing of the probe's pipes), notes "<its pid> <the child's pid>", and
// then waits for ever with the probe's pipes open.
struct QuietTool {
  fs::path root, bin, pids;

  explicit QuietTool(const std::string& name)
      : root(kelvaro_test::fresh_dir("tool")), bin(root / "bin"), pids(root / "pids") {
    kelvaro_test::write_script(bin / name, "#!/bin/sh\n"
                                           "sleep 601 >/dev/null 2>&1 </dev/null &\n"
                                           "echo \"$$ $!\" > '" + pids.string() + ".tmp' && mv '" +
                                               pids.string() + ".tmp' '" + pids.string() + "'\n"
                                               "exec sleep 601\n");
  }

  Headless::Options options() const { return Headless::Options{{"PIPX_BIN_DIR=" + bin.string()}, {}, {}}; }

  std::pair<int, int> run() const {
    std::pair<int, int> ids{0, 0};
    eventually([&] {
      std::ifstream in(pids);
      return static_cast<bool>(in >> ids.first >> ids.second);
    });
    return ids;
  }
};

TEST(QuietProbes, EveryEndOfTheHostAndTheStartAfterAKillEndWhatAProbeLeft) {
  struct Probe {
    const char* cmd;
    const char* tool;
  };
  const Probe probes[] = {{"dependency_status", "yt-dlp"}, {"ffmpeg_encoders", "ffmpeg"}};
  struct End {
    const char* what;
    std::function<void(Headless&)> end;
    bool hard;  // a kill -9: the next start ends what is left
  };
  const End ends[] = {
      {"kill -9, then a new start", [](Headless& h) { h.kill_hard(); }, true},
      {"input closed", [](Headless& h) { h.close_input(); }, false},
      {"SIGTERM", [](Headless& h) { ::kill(h.pid(), SIGTERM); }, false},
      {"shutdown_app", [](Headless& h) { h.send(Json{{"id", 9}, {"cmd", "shutdown_app"}, {"args", Json::object()}}); },
       false},
  };
  for (const auto& probe : probes) {
    for (const auto& e : ends) {
      SCOPED_TRACE(std::string(probe.cmd) + ", " + e.what);
      QuietTool tool(probe.tool);
      auto home = kelvaro_test::fresh_dir("home");
      auto records = kelvaro_test::data_dir(home) / app::kGroupRecordsDirName;
      GroupGuard guard;
      int leader = 0, child = 0;
      {
        Headless h(home, tool.options());
        h.send(Json{{"id", 1}, {"cmd", probe.cmd}, {"args", Json::object()}});
        std::tie(leader, child) = tool.run();
        ASSERT_GT(child, 0) << probe.tool << " never ran";
        guard.pgid = leader;
        // The probe's group is in the ledger, as a task's would be, and
        // was on record before the tool ran.
        ASSERT_TRUE(fs::exists(records / std::to_string(leader))) << "the probe ran before its group was on record";
        e.end(h);
        if (e.hard) {
          ASSERT_TRUE(kelvaro_test::process_alive(leader) && kelvaro_test::process_alive(child)) << "the kill itself ended the tool";
        } else {
          ASSERT_TRUE(h.wait(30s)) << "the host did not end";
        }
      }
      if (e.hard) {
        Headless again(home, tool.options());
        ASSERT_TRUE(again.call(1, "tasks_snapshot").contains("ok"));
        EXPECT_TRUE(kelvaro_test::group_gone(leader));
        EXPECT_FALSE(kelvaro_test::process_alive(child));
        EXPECT_FALSE(fs::exists(records / std::to_string(leader)));
      } else {
        EXPECT_TRUE(kelvaro_test::group_gone(leader));
        EXPECT_FALSE(kelvaro_test::process_alive(child));
      }
    }
  }
}

}  // namespace
