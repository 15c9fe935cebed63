// Short probes against real child processes: both pipes drained together,
// exit status and signals, the time limit with a grandchild holding the
// pipes, abandonment, and what the child sees of its environment.

#include "core/process/probe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "support/env.hpp"
#include "support/process_group.hpp"

namespace {

namespace fs = std::filesystem;
using core::process::ProbeOptions;
using core::process::ProbeOutput;
using core::process::run_probe_blocking;

ProbeOptions sh(const std::string& script, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  ProbeOptions o;
  o.args = {"-c", script};
  o.time_limit = limit;
  return o;
}

using kelvaro_test::group_gone;

int first_number(const std::string& text) { return std::stoi(text.substr(0, text.find('\n'))); }

TEST(Probe, ReadsBothPipesTogetherSoNeitherBlocks) {
  // 1 MiB to each stream, alternating in small pieces: a reader that drains
  // one pipe before the other would leave the child stuck on a full pipe.
  auto r = run_probe_blocking("/bin/sh", sh("i=0; while [ $i -lt 256 ]; do "
                                             "head -c 4096 /dev/zero | tr '\\0' o; "
                                             "head -c 4096 /dev/zero | tr '\\0' e >&2; "
                                             "i=$((i+1)); done; exit 7"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->end, ProbeOutput::End::exited);
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_EQ(r->out, std::string(1 << 20, 'o'));
  EXPECT_EQ(r->err, std::string(1 << 20, 'e'));
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->status_text(), "exit status: 7");
}

TEST(Probe, EndsByExitCodeOrSignal) {
  struct Case {
    const char* script;
    ProbeOutput::End end;
    int code;
    int signal;
    const char* text;
  } cases[] = {
      {"exit 0", ProbeOutput::End::exited, 0, 0, "exit status: 0"},
      {"exit 3", ProbeOutput::End::exited, 3, 0, "exit status: 3"},
      {"kill -TERM $$", ProbeOutput::End::signaled, 0, 15, "signal: 15"},
  };
  for (const auto& c : cases) {
    auto r = run_probe_blocking("/bin/sh", sh(c.script));
    ASSERT_TRUE(r.ok()) << c.script;
    EXPECT_EQ(r->end, c.end) << c.script;
    EXPECT_EQ(r->exit_code, c.code) << c.script;
    EXPECT_EQ(r->signal, c.signal) << c.script;
    EXPECT_EQ(r->status_text(), c.text) << c.script;
    EXPECT_EQ(r->success(), std::string(c.script) == "exit 0");
  }
}

TEST(Probe, TimeLimitKillsTheWholeGroupEvenWhenAGrandchildHoldsThePipes) {
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      // The child hangs itself.
      {"hanging child", "echo $$; echo partial >&2; exec /bin/sleep 60"},
      // The child exits at once, its background grandchild keeps stdout and
      // stderr open.
      {"grandchild holds pipes", "echo $$; /bin/sleep 60 & exit 0"},
  };
  for (const auto& c : cases) {
    auto r = run_probe_blocking("/bin/sh", sh(c.script, std::chrono::milliseconds(700)));
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_TRUE(r->timed_out()) << c.name;
    EXPECT_FALSE(r->success()) << c.name;
    // What arrived before the limit is kept.
    ASSERT_FALSE(r->out.empty()) << c.name;
    int pgid = first_number(r->out);
    EXPECT_TRUE(group_gone(pgid)) << c.name << ": a process of group " << pgid << " survived";
  }
}

TEST(Probe, AbandonedProbeKillsItsGroup) {
  namespace asio = boost::asio;
  using namespace boost::asio::experimental::awaitable_operators;
  fs::path marker = kelvaro_test::fresh_dir("abandon") / "pid";
  asio::io_context ctx;
  bool probe_won = true;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        t.expires_after(std::chrono::milliseconds(500));
        // No limit of its own: only the caller's giving up ends it.
        auto which = co_await (core::process::run_probe("/bin/sh", sh("echo $$ > '" + marker.string() +
                                                                      "'; /bin/sleep 60 & exec /bin/sleep 60")) ||
                               t.async_wait(asio::use_awaitable));
        probe_won = which.index() == 0;
      },
      asio::detached);
  ctx.run();
  EXPECT_FALSE(probe_won);
  std::ifstream in(marker);
  int pgid = 0;
  in >> pgid;
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(group_gone(pgid));
}

TEST(Probe, ChildInheritsNoDescriptorsButItsThreeStreams) {
  // A descriptor this process holds without close-on-exec (as a library may
  // leave one) must not reach the probe: a stray pipe end would keep another
  // child's pipe from ever ending.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  ProbeOptions options;
  options.args = {"/proc/self/fd"};
  auto got = run_probe_blocking("/bin/ls", options);
  ::close(leaked[0]);
  ::close(leaked[1]);
  ASSERT_TRUE(got) << got.error();
  // 3 is the directory ls itself opened to list.
  EXPECT_EQ(got->out, "0\n1\n2\n3\n");
}

TEST(Probe, StartFailureIsTheSystemText) {
  auto missing = run_probe_blocking(kelvaro_test::fresh_dir("nothing") / "no-such-tool", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");

  fs::path plain = kelvaro_test::fresh_dir("noexec") / "tool";
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  ::chmod(plain.c_str(), 0644);
  auto denied = run_probe_blocking(plain, {});
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), "Permission denied");
}

TEST(Probe, ChildSeesPathEnvironmentWorkingDirectoryAndNullStdin) {
  fs::path dir = kelvaro_test::fresh_dir("cwd");
  ::setenv("KELVARO_PROBE_INHERITED", "kept", 1);
  ::setenv("KELVARO_PROBE_REPLACED", "old", 1);
  ProbeOptions o = sh("printf '%s|%s|%s|%s|' \"$PATH\" \"$KELVARO_PROBE_INHERITED\" \"$KELVARO_PROBE_REPLACED\" "
                      "\"$(pwd)\"; /bin/cat; echo end; ps_pg=$(cut -d' ' -f5 /proc/$$/stat); "
                      "[ \"$ps_pg\" = \"$$\" ] && echo own-group");
  o.path_env = "/nowhere:/bin";
  o.env = {{"KELVARO_PROBE_REPLACED", "new"}};
  o.working_dir = dir;
  auto r = run_probe_blocking("/bin/sh", o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "/nowhere:/bin|kept|new|" + dir.string() + "|end\nown-group\n");
  EXPECT_TRUE(r->success());
}

TEST(Probe, BlockingRunnerWorksOnARuntimeStyleThread) {
  // A synchronous caller on a thread that itself runs an event loop.
  boost::asio::io_context outer;
  std::optional<base::Result<ProbeOutput>> r;
  ProbeOptions o;
  o.args = {"hello"};
  boost::asio::post(outer, [&] { r.emplace(run_probe_blocking("/bin/echo", o)); });
  outer.run();
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ((*r)->out, "hello\n");
}

TEST(Probe, HundredsAtOnceOnTheRuntimeAllAnswer) {
  // Each probe waits for its two pipes and its time limit together, a
  // composed wait whose branches end on whichever runtime thread sees them.
  // Hundreds at a time, round after round, of tools that end at once (both
  // pipes close together) with limits so short that many pass just as the
  // tool ends: the limit's cancel meets the pipes' ends.
  namespace asio = boost::asio;
  constexpr int kProbes = 300;
  constexpr int kRounds = 6;
  int timed_out = 0, answered = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::future<base::Result<ProbeOutput>>> answers;
    for (int i = 0; i < kProbes; ++i) {
      ProbeOptions o;
      o.args = {"x" + std::to_string(i)};
      o.time_limit = std::chrono::milliseconds(1 + (i * 7 + round) % 40);
      answers.push_back(core::runtime::spawn(core::process::run_probe("/bin/echo", std::move(o)), asio::use_future));
    }
    for (int i = 0; i < kProbes; ++i) {
      // Far beyond any probe's limit: only a probe that never answers stays
      // out this long.
      ASSERT_EQ(answers[i].wait_for(std::chrono::minutes(5)), std::future_status::ready)
          << "round " << round << ", probe " << i << " never answered";
      auto r = answers[i].get();
      ASSERT_TRUE(r.ok()) << r.error();
      if (r->timed_out()) {
        ++timed_out;
        continue;
      }
      ++answered;
      EXPECT_TRUE(r->success()) << r->status_text();
      EXPECT_EQ(r->out, "x" + std::to_string(i) + "\n");
    }
  }
  EXPECT_EQ(timed_out + answered, kProbes * kRounds);
}

}  // namespace
