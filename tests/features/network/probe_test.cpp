// The probe runner: answers, error tails, time limit, environment and the
// process-wide limit of two at a time, with real child processes (a shell
// script standing in for yt-dlp where a particular end is needed).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <future>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/language.hpp"
#include "core/runtime.hpp"
#include "features/network/probe.hpp"
#include "support/files.hpp"
#include "support/env.hpp"
#include "support/run_on_runtime.hpp"

namespace fn = features::network;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using kelvaro_test::run_on_runtime;

base::Result<base::Json> run(fn::ProbePermits& permits, fn::ProbeLaunch launch) {
  return run_on_runtime(fn::run_ytdlp_probe(permits, std::move(launch)));
}

// Starts a probe without waiting for it.
std::future<base::Result<base::Json>> start(fn::ProbePermits& permits, fn::ProbeLaunch launch) {
  return std::async(std::launch::async, [&permits, launch]() mutable { return run(permits, std::move(launch)); });
}

fn::ProbeLaunch shell(const std::string& script) {
  fn::ProbeLaunch l;
  l.program = "/bin/sh";
  l.args = {"-c", script};
  l.path_env = "/usr/bin:/bin";
  return l;
}

using kelvaro_test::read_file;

}  // namespace

TEST(NetworkProbeText, StderrTail) {
  struct Case {
    std::string in;
    std::string out;
  };
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += "line " + std::to_string(i) + "\n";
  const Case cases[] = {
      {twelve, "line 5\nline 6\nline 7\nline 8\nline 9\nline 10\nline 11\nline 12"},
      {"a\nb\nc\n", "a\nb\nc"},
      {"a\r\nb\r\n", "a\nb"},
      {"a\n\nb", "a\n\nb"},
      {"only", "only"},
      {"", ""},
      {"\n", ""},
      {"x\n\n", "x\n"},
      {"progress\r50%\nERROR: boom\n", "progress\r50%\nERROR: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(fn::stderr_tail(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(NetworkProbeText, LossyUtf8) {
  EXPECT_EQ(fn::lossy_utf8("plain \xE4\xB8\xAD\xF0\x9F\x8E\xAC"), "plain \xE4\xB8\xAD\xF0\x9F\x8E\xAC");
  EXPECT_EQ(fn::lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(fn::lossy_utf8("\xE4\xB8"), "\xEF\xBF\xBD");           // cut sequence: one replacement
  EXPECT_EQ(fn::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(fn::lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
}

TEST(NetworkProbeRun, Outcomes) {
  core::language::set_message_locale("en");
  fn::ProbePermits permits(2);
  std::string twelve = "i=1; while [ $i -le 12 ]; do echo err$i >&2; i=$((i+1)); done; exit 3";

  // Standard output whole and untouched, invalid bytes replaced.
  auto ok = run(permits, shell("printf '  out \\377\\n\\n'; echo noise >&2"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->get<std::string>(), "  out \xEF\xBF\xBD\n\n");

  auto failed = run(permits, shell(twelve));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "err5\nerr6\nerr7\nerr8\nerr9\nerr10\nerr11\nerr12");

  auto silent = run(permits, shell("echo out; exit 1"));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "");

  auto killed = run(permits, shell("echo dying >&2; kill -9 $$"));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "dying");

  auto missing = shell("");
  missing.program = kelvaro_test::fresh_dir("none") / "yt-dlp";
  auto start = run(permits, missing);
  ASSERT_FALSE(start);
  EXPECT_THAT(start.error(), testing::StartsWith("Failed to start yt-dlp: "));
  EXPECT_GT(start.error().size(), std::string("Failed to start yt-dlp: ").size());

  EXPECT_EQ(permits.in_use(), 0u);
}

// A failed probe's error lines reach the user: they pass the redaction of
// output lines, and the proxy the probe was given (printed without its
// scheme, as some tools print it) and a link's signature are masked.
TEST(NetworkProbeRun, TheErrorLinesShowNoSecret) {
  fn::ProbePermits permits(2);
  auto l = shell(
      "echo \"ERROR: proxy ${HTTPS_PROXY#http://} refused\" >&2; "
      "echo 'ERROR: https://u:link-pass@h/v?X-Amz-Signature=sig-0123456789 gave 403, token=tok-0123' >&2; "
      "echo 'note sig-0123456789' >&2; exit 1");
  l.args.push_back("https://h/v?X-Amz-Signature=sig-0123456789");
  l.proxy = "http://puser:probe-pass-wd@127.0.0.1:9";
  auto r = run(permits, l);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "ERROR: proxy ***@127.0.0.1:9 refused\n"
            "ERROR: https://***@h/v?X-Amz-Signature=*** gave 403, token=***\n"
            "note ***");
}

TEST(NetworkProbeRun, TimeLimitKillsTheProbeAndItsChildren) {
  fn::ProbePermits permits(2);
  auto marker = kelvaro_test::fresh_dir("timeout") / "grandchild-alive";
  auto l = shell("(sleep 30; touch '" + marker.string() + "') & sleep 30");
  l.time_limit = 300ms;
  auto r = run(permits, l);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Probe timed out (90 seconds), please check your network or proxy");
  core::language::set_message_locale("zh-CN");
  l.time_limit = 100ms;
  EXPECT_EQ(run(permits, l).error(), "解析超时（90 秒），请检查网络或代理");
  core::language::set_message_locale("en");
  EXPECT_EQ(permits.in_use(), 0u);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(NetworkProbeRun, EnvironmentCarriesPathAndProxy) {
  fn::ProbePermits permits(2);
  auto l = shell("echo \"$PATH|$HTTP_PROXY|$HTTPS_PROXY|$ALL_PROXY\"");
  l.path_env = "/opt/x:/usr/bin:/bin";
  l.proxy = "http://127.0.0.1:9";
  auto r = run(permits, l);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(), "/opt/x:/usr/bin:/bin|http://127.0.0.1:9|http://127.0.0.1:9|http://127.0.0.1:9\n");

  l.proxy.reset();
  auto none = run(permits, l);
  ASSERT_TRUE(none);
  EXPECT_THAT(none->get<std::string>(), testing::EndsWith("|||\n"));
}

TEST(NetworkProbeRun, AThirdProbeWaitsForAPermit) {
  fn::ProbePermits permits(2);
  auto dir = kelvaro_test::fresh_dir("permits");
  auto journal = dir / "journal";
  auto launch = [&](const std::string& name) {
    // Records its start, waits for its go file, records its end.
    auto l = shell("echo start " + name + " >> '" + journal.string() + "'; while [ ! -e '" +
                   (dir / ("go-" + name)).string() + "' ]; do sleep 0.02; done; echo end " + name + " >> '" +
                   journal.string() + "'");
    return start(permits, l);
  };
  auto count = [&](const std::string& word) {
    auto text = read_file(journal);
    int n = 0;
    for (std::size_t p = text.find(word); p != std::string::npos; p = text.find(word, p + 1)) ++n;
    return n;
  };
  auto a = launch("a");
  auto b = launch("b");
  for (int i = 0; i < 3000 && count("start") < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(count("start"), 2);
  auto c = launch("c");
  std::this_thread::sleep_for(300ms);  // room for a third start, if the limit were broken
  EXPECT_EQ(count("start"), 2);
  EXPECT_EQ(permits.in_use(), 2u);

  for (auto name : {"a", "b", "c"}) std::ofstream(dir / (std::string("go-") + name)).put('\n');
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(c.get());
  auto text = read_file(journal);
  EXPECT_LT(text.find("end "), text.find("start c")) << text;
  EXPECT_EQ(permits.in_use(), 0u);
}

TEST(NetworkProbeRun, TheTimeLimitStartsWithTheProcessNotWithTheWait) {
  // One permit, held by a probe until its go file appears; the second probe
  // waits far longer than its own limit, then runs at once and must succeed.
  fn::ProbePermits permits(1);
  auto dir = kelvaro_test::fresh_dir("wait-not-counted");
  auto started = dir / "started";
  auto go = dir / "go";
  auto holder = shell("touch '" + started.string() + "'; while [ ! -e '" + go.string() +
                      "' ]; do sleep 0.02; done");
  auto first = start(permits, holder);
  for (int i = 0; i < 3000 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(started));

  auto quick = shell("echo waited");
  // A limit a loaded machine still starts a shell within.
  quick.time_limit = 3s;
  auto second = start(permits, quick);
  std::this_thread::sleep_for(3500ms);  // longer than the second probe's limit, all spent waiting
  std::ofstream(go).put('\n');

  EXPECT_TRUE(first.get());
  auto r = second.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(), "waited\n");
}

TEST(NetworkProbeRun, ClosedPermitsAnswerTheChannelMessage) {
  fn::ProbePermits permits(1);
  permits.close();
  auto r = run(permits, shell("echo hi"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Probe channel is closed");
}
