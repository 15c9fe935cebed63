// The dependency status against Debian's real tools (ffmpeg, ffprobe,
// mediainfo, aria2c, yt-dlp, python3) and fake BBDown, Deno and musicdl
// placed ahead of them in the search order.

#include "core/deps/status.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/deps/catalogue.hpp"
#include "core/deps/resolve.hpp"
#include "core/language.hpp"
#include "core/process/probe.hpp"
#include "core/runtime.hpp"
#include "deps_fixture.hpp"

namespace {

using namespace deps_test;
using core::deps::ToolName;

class Status : public ToolEnv {
 protected:
  void SetUp() override {
    ToolEnv::SetUp();
    set_path({pathdir.string(), "/usr/bin", "/bin"});
  }

  base::Json status() {
    auto r = run_sync(core::deps::dependency_status(app));
    EXPECT_TRUE(r.ok());
    return *r;
  }

  static const base::Json& row(const base::Json& all, const char* tool) {
    for (const auto& r : all) {
      if (r["tool"] == tool) return r;
    }
    throw std::runtime_error(std::string("no row ") + tool);
  }

  // The tools whose rows lack what they would show if their probes had not
  // run out of time: a version the status reads from the tool's answer
  // without a time limit, or musicdl's import check.
  static std::vector<std::string> rows_that_ran_out(const base::Json& all) {
    std::vector<std::string> out;
    for (const auto& r : all) {
      const std::string tool = r["tool"];
      if (r["healthCheckError"] == core::translate_message("backend.deps.healthTimeout")) {
        out.push_back(tool);
        continue;
      }
      if (!r["available"].get<bool>() || !r["version"].is_null() || !r["path"].is_string()) continue;
      const auto name = core::deps::parse_tool_name(tool);
      if (!name) continue;
      core::process::ProbeOptions options;
      options.args = {std::string(core::deps::version_argument(*name))};
      options.path_env = core::deps::command_path();
      auto run = core::process::run_probe_blocking(r["path"].get<std::string>(), std::move(options));
      if (run && core::deps::version_text(*name, run->out, run->err)) out.push_back(tool);
    }
    return out;
  }

  // A launcher for musicdl, itself a Python script, run by an interpreter
  // wrapper that finds a stub musicdl package.
  fs::path fake_musicdl(const fs::path& dir) {
    write_file(root / "mod" / "musicdl" / "__init__.py", "");
    write_file(root / "mod" / "musicdl" / "musicdl.py", "");
    fs::path python = write_script(root / "mdenv" / "bin" / "python3",
                                   "#!/bin/sh\nPYTHONPATH='" + (root / "mod").string() +
                                       "' exec /usr/bin/python3 \"$@\"\n");
    return write_script(dir / "musicdl", "#!" + python.string() +
                                             "\nimport sys\nfrom musicdl import musicdl\nprint('musicdl 2.1.0')\n");
  }
};

TEST_F(Status, RealToolsAndFakesReportTheirVersions) {
  std::string banner_tail(150, 'x');
  write_script(fixed1 / "BBDown", "#!/bin/sh\necho\necho '   '\necho 'BILIBILI BANNER'\necho '  BBDown version 1.6.3, "
                                  "Bilibili Downloader. " + banner_tail + "'\necho 'Usage: BBDown <url>'\n");
  write_script(fixed1 / "deno", "#!/bin/sh\necho '  '\necho 'deno 1.46.3 (stable, release, x86_64)' >&2\n"
                                "echo 'v8 12.9' >&2\n");
  fs::path launcher = fake_musicdl(fixed1);
  write_script(fixed1 / "python3", "#!/bin/sh\necho 'Python 0.1 (wrong one)'\n");

  // The real tools answer within the probes' time limits on any machine
  // that is not overloaded; on one that is, a probe may run out and leave
  // its row without a version (or musicdl's import check with its time-out
  // text). Such a row is told from a wrong answer by asking the tool again
  // without a limit: when the status reads a version from that answer, the
  // missing one was the time limit's doing, and the status is asked again.
  base::Json all;
  std::vector<std::string> ran_out;
  for (int attempt = 0; attempt < 10; ++attempt) {
    all = status();
    ASSERT_EQ(all.size(), 9u);
    ran_out = rows_that_ran_out(all);
    if (ran_out.empty()) break;
    std::cerr << "the probes of " << ::testing::PrintToString(ran_out) << " ran out of time: asking again\n";
  }
  if (!ran_out.empty()) {
    GTEST_SKIP() << "the probes of " << ::testing::PrintToString(ran_out)
                 << " ran out of time in each of 10 attempts: this machine is too busy to judge them";
  }
  std::vector<std::string> order, keys;
  for (const auto& r : all) order.push_back(r["tool"]);
  for (const auto& [k, _] : all[0].items()) keys.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"bbdown", "yt-dlp", "aria2", "musicdl", "ffmpeg", "ffprobe", "mediainfo",
                                             "deno", "python"}));
  EXPECT_EQ(keys, (std::vector<std::string>{"tool", "label", "available", "managedAvailable", "systemAvailable",
                                            "source", "path", "version", "healthCheckFailed", "healthCheckError",
                                            "installCommand", "installShell", "required", "installHint"}));

  struct Expect {
    const char* tool;
    std::string version_regex;
    std::string path;
  } expects[] = {
      {"bbdown", "BBDown version 1\\.6\\.3, Bilibili Downloader\\. x{57}", (fixed1 / "BBDown").string()},
      {"yt-dlp", "\\d{4}\\.\\d{2}\\.\\d{2}(\\.\\d+)?", "/usr/bin/yt-dlp"},
      {"aria2", "aria2 version \\d+\\.\\d+\\.\\d+", "/usr/bin/aria2c"},
      {"musicdl", "musicdl 2\\.1\\.0", launcher.string()},
      {"ffmpeg", "ffmpeg version \\S+", "/usr/bin/ffmpeg"},
      {"ffprobe", "ffprobe version \\S+", "/usr/bin/ffprobe"},
      {"mediainfo", "MediaInfo Command line,", "/usr/bin/mediainfo"},
      {"deno", "deno 1\\.46\\.3 \\(stable, release, x86_64\\)", (fixed1 / "deno").string()},
      // The interpreter named by the musicdl launcher, not the python3 that
      // comes first on the search path.
      {"python", "Python 3\\.\\d+\\.\\d+", (root / "mdenv" / "bin" / "python3").string()},
  };
  for (const auto& e : expects) {
    const auto& r = row(all, e.tool);
    SCOPED_TRACE(r.dump());
    EXPECT_TRUE(r["available"]);
    EXPECT_TRUE(r["systemAvailable"]);
    EXPECT_FALSE(r["managedAvailable"]);
    EXPECT_EQ(r["source"], "system");
    EXPECT_EQ(r["path"], e.path);
    ASSERT_TRUE(r["version"].is_string());
    EXPECT_TRUE(std::regex_match(r["version"].get<std::string>(), std::regex(e.version_regex)));
    EXPECT_FALSE(r["healthCheckFailed"]);
    EXPECT_TRUE(r["healthCheckError"].is_null());
    EXPECT_TRUE(r["installCommand"].is_null());  // available with a system copy
    EXPECT_EQ(r["installShell"], "sh");
    EXPECT_TRUE(r["installHint"].is_null());
    bool required = std::string(e.tool) == "bbdown" || std::string(e.tool) == "yt-dlp" ||
                    std::string(e.tool) == "ffmpeg" || std::string(e.tool) == "mediainfo" ||
                    std::string(e.tool) == "deno";
    EXPECT_EQ(r["required"], required);
  }
  EXPECT_EQ(row(all, "aria2")["label"], "Aria2");
  EXPECT_EQ(row(all, "python")["label"], "Python 3");
}

TEST_F(Status, MusicdlWhoseInterpreterCannotImportItAndMissingBbdown) {
  write_script(fixed1 / "musicdl", "#!/usr/bin/python3\nfrom musicdl import musicdl\n");
  write_script(pathdir / "python3", "#!/bin/sh\necho 'Python 0.1'\n");
  base::Json all = status();

  const auto& m = row(all, "musicdl");
  SCOPED_TRACE(m.dump());
  EXPECT_FALSE(m["available"]);
  EXPECT_TRUE(m["healthCheckFailed"]);
  ASSERT_TRUE(m["healthCheckError"].is_string());
  std::string error = m["healthCheckError"];
  EXPECT_NE(error.find("No module named 'musicdl'"), std::string::npos);
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(error.front())));  // trimmed
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(error.back())));
  EXPECT_EQ(m["source"], "system");
  EXPECT_EQ(m["path"], (fixed1 / "musicdl").string());
  EXPECT_TRUE(m["version"].is_null());
  // Not a pipx environment: nothing to repair with, so the manual hint.
  EXPECT_TRUE(m["installCommand"].is_null());
  EXPECT_EQ(m["installHint"], core::translate_message("backend.deps.manualRepair"));

  const auto& p = row(all, "python");
  EXPECT_EQ(p["path"], "/usr/bin/python3") << "the launcher's interpreter, whatever its import check says";
  EXPECT_EQ(p["source"], "system");

  const auto& b = row(all, "bbdown");
  EXPECT_FALSE(b["available"]);
  EXPECT_FALSE(b["systemAvailable"]);
  EXPECT_TRUE(b["source"].is_null());
  EXPECT_TRUE(b["path"].is_null());
  EXPECT_TRUE(b["version"].is_null());
  EXPECT_TRUE(b["installCommand"].is_null());
  EXPECT_EQ(b["installHint"], core::translate_message("backend.deps.bbdownCdnHint"));
}

TEST_F(Status, MusicdlImportCheckThatHangsTimesOut) {
  set_path({pathdir.string()});
  fs::path python = write_script(root / "env" / "bin" / "python3", "#!/bin/sh\nexec /bin/sleep 60\n");
  write_script(fixed1 / "musicdl", "#!" + python.string() + "\n");
  auto health = run_sync(core::deps::musicdl_health(fixed1 / "musicdl"));
  EXPECT_EQ(health, core::translate_message("backend.deps.healthTimeout"));

  // An import that fails without a word on stderr reports its exit status.
  write_script(python, "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(run_sync(core::deps::musicdl_health(fixed1 / "musicdl")), "exit status: 3");
  write_script(python, "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(run_sync(core::deps::musicdl_health(fixed1 / "musicdl")), std::nullopt);
}

TEST_F(Status, QuestionsAskedWhileTheirProbeRunsShareItsAnswer) {
  set_path({pathdir.string()});
  // The import check notes each run and answers once the gate is open.
  const fs::path runs = root / "runs", gate = root / "gate";
  fs::path python = write_script(root / "env" / "bin" / "python3",
                                 "#!/bin/sh\necho run >> '" + runs.string() + "'\nwhile [ ! -e '" + gate.string() +
                                     "' ]; do /bin/sleep 0.01; done\necho 'No module named musicdl' >&2\nexit 1\n");
  write_script(fixed1 / "musicdl", "#!" + python.string() + "\n");
  constexpr int kAsks = 20;
  std::vector<std::future<std::optional<std::string>>> answers;
  for (int i = 0; i < kAsks; ++i)
    answers.push_back(core::runtime::spawn(core::deps::musicdl_health(fixed1 / "musicdl"), boost::asio::use_future));
  // The first check waits at the gate while the others ask.
  for (int i = 0; i < 2000 && !fs::exists(runs); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(runs)) << "the import check never ran";
  write_file(gate, "");
  for (auto& answer : answers) EXPECT_EQ(answer.get(), "No module named musicdl");
  std::ifstream in(runs);
  int count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  EXPECT_GE(count, 1);
  EXPECT_LT(count, kAsks) << "every question ran a probe of its own";
  // Asked again once the round is over, the question runs a new probe.
  EXPECT_EQ(run_sync(core::deps::musicdl_health(fixed1 / "musicdl")), "No module named musicdl");
  std::ifstream again(runs);
  int after = 0;
  for (std::string line; std::getline(again, line);) ++after;
  EXPECT_EQ(after, count + 1);
}

// The stand-ins below note each start in a log as "<name> <first argument>".
std::map<std::string, int> starts_in(const fs::path& log) {
  std::map<std::string, int> starts;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) ++starts[line];
  return starts;
}

// A FIFO opened for reading and writing: nothing that opens it blocks, and
// a line written to it waits there for its reader.
struct Fifo {
  explicit Fifo(const fs::path& p) : path(p) {
    if (::mkfifo(p.c_str(), 0600) == 0) fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~Fifo() {
    if (fd >= 0) ::close(fd);
  }
  // Waits at most `limit` for a line; false when none came.
  bool line(std::chrono::milliseconds limit) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') {
    }
    return true;
  }
  bool write(std::string_view text) const { return ::write(fd, text.data(), text.size()) == ssize_t(text.size()); }
  fs::path path;
  int fd = -1;
};

TEST_F(Status, RequestsAskedWhileARoundRunsShareTheNextRound) {
  set_path({pathdir.string()});
  const fs::path log = root / "starts";
  auto stand_in = [&](const fs::path& p, const std::string& answer) {
    write_script(p, "#!/bin/sh\necho \"" + p.filename().string() + " $1\" >> '" + log.string() + "'\n" + answer + "\n");
  };
  const fs::path yt_version = root / "yt-dlp-version";
  write_file(yt_version, "2024.01.01\n");
  stand_in(fixed1 / "BBDown", "echo 'BBDown version 1.6.3'");
  stand_in(fixed1 / "yt-dlp", "read v < '" + yt_version.string() + "'; echo \"$v\"");
  stand_in(fixed1 / "aria2c", "echo 'aria2 version 1.36.0'");
  stand_in(fixed1 / "ffmpeg", "echo 'ffmpeg version 5.1.6'");
  stand_in(fixed1 / "ffprobe", "echo 'ffprobe version 5.1.6'");
  stand_in(fixed1 / "mediainfo", "echo 'MediaInfo Command line,'");
  stand_in(fixed1 / "deno", "echo 'deno 1.46.3'");
  // musicdl's interpreter: its first import check tells that it started and
  // then waits for a line at the gate.
  Fifo started(root / "started"), gate(root / "gate");
  ASSERT_GE(started.fd, 0);
  ASSERT_GE(gate.fd, 0);
  fs::path python = root / "env" / "bin" / "python3";
  const fs::path first_check = root / "first-check";
  stand_in(python, "if [ \"$1\" != -c ]; then echo 'Python 3.11.2'; elif /bin/mkdir '" + first_check.string() +
                       "' 2>/dev/null; then echo >> '" + started.path.string() + "'; read x < '" +
                       gate.path.string() + "'; fi");
  write_script(fixed1 / "musicdl", "#!" + python.string() + "\n");

  constexpr int kRequests = 20;
  // The first request's round has read yt-dlp's version and waits at the
  // gate when yt-dlp is updated and the others ask, on an event loop of the
  // test's that runs each until it waits for its answer.
  auto first = core::runtime::spawn(core::deps::dependency_status(app), boost::asio::use_future);
  ASSERT_TRUE(started.line(std::chrono::seconds(60))) << "the first round never reached the import check";
  write_file(yt_version, "2024.02.02\n");
  boost::asio::io_context ctx;
  std::vector<std::optional<base::Json>> answers(kRequests);
  for (int i = 1; i < kRequests; ++i) {
    boost::asio::co_spawn(
        ctx, [&, i]() -> boost::asio::awaitable<void> { answers[i] = *co_await core::deps::dependency_status(app); },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
  ctx.poll();
  ASSERT_TRUE(gate.write("go\n"));
  ctx.run();
  answers[0] = *first.get();

  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(answers[i]) << i;
    SCOPED_TRACE(answers[i]->dump());
    ASSERT_EQ(answers[i]->size(), 9u);
    for (const auto& r : *answers[i]) EXPECT_TRUE(r["available"]) << r["tool"];
    // Each answer looks at the tools no earlier than its request was asked.
    EXPECT_EQ(row(*answers[i], "yt-dlp")["version"], i == 0 ? "2024.01.01" : "2024.02.02") << i;
  }
  // Two rounds: the first request's and the one all the others waited for.
  auto starts = starts_in(log);
  const std::map<std::string, int> expected = {
      {"BBDown --help", 2},        {"yt-dlp --version", 2},  {"aria2c --version", 2},
      {"python3 -c", 2},           {"ffmpeg --version", 2},  {"ffprobe --version", 2},
      {"mediainfo --version", 2},  {"deno --version", 2},    {"python3 --version", 2},
      // musicdl's version: its launcher, run by the interpreter it names.
      {"python3 " + (fixed1 / "musicdl").string(), 2},
  };
  EXPECT_EQ(starts, expected);

  // Asked again after the rounds have ended, the status probes afresh.
  EXPECT_TRUE(row(status(), "musicdl")["available"]);
  EXPECT_EQ(starts_in(log)["ffmpeg --version"], 3);
}

// A missing musicdl: its install command and the python row both look for an
// interpreter fit for musicdl, and a round looks once for both.
TEST_F(Status, ARoundLooksForACompatiblePythonOnce) {
  set_path({pathdir.string()});
  const fs::path log = root / "starts";
  fs::path python = fixed1 / "python3";
  write_script(python, "#!/bin/sh\necho \"python3 $1\" >> '" + log.string() + "'\nif [ \"$1\" = -c ]; then printf '\"%s\"\\n' '" +
                           python.string() + "'; else echo 'Python 3.11.2'; fi\n");

  constexpr int kRequests = 20;
  boost::asio::io_context ctx;
  std::vector<std::optional<base::Json>> answers(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    boost::asio::co_spawn(
        ctx, [&, i]() -> boost::asio::awaitable<void> { answers[i] = *co_await core::deps::dependency_status(app); },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
  ctx.run();

  for (const auto& answer : answers) {
    ASSERT_TRUE(answer);
    SCOPED_TRACE(answer->dump());
    const auto& m = row(*answer, "musicdl");
    EXPECT_FALSE(m["available"]);
    ASSERT_TRUE(m["installCommand"].is_string());
    EXPECT_NE(m["installCommand"].get<std::string>().find("python='" + python.string() + "'"), std::string::npos);
    EXPECT_EQ(row(*answer, "python")["path"], python.string());
  }
  // Each round asks the interpreter its version once and looks for it once.
  auto starts = starts_in(log);
  EXPECT_GE(starts["python3 --version"], 1);
  EXPECT_EQ(starts["python3 -c"], starts["python3 --version"]);
}

TEST_F(Status, HangingToolsStayAvailableWithoutVersion) {
  set_path({pathdir.string()});
  fs::path pidfile = root / "aria2c.pid";
  write_script(fixed1 / "deno", "#!/bin/sh\necho partial\nexec /bin/sleep 60\n");
  // Exits at once; its background child keeps both pipes open.
  write_script(fixed1 / "aria2c", "#!/bin/sh\necho $$ > '" + pidfile.string() +
                                      "'\necho 'aria2 version 9'\n/bin/sleep 60 &\nexit 0\n");
  base::Json all = status();
  for (const char* tool : {"deno", "aria2"}) {
    const auto& r = row(all, tool);
    EXPECT_TRUE(r["available"]) << tool;
    EXPECT_TRUE(r["version"].is_null()) << tool << " " << r.dump();
  }
  std::ifstream in(pidfile);
  int pgid = 0;
  in >> pgid;
  ASSERT_GT(pgid, 0);
  bool gone = group_gone(pgid);
  EXPECT_TRUE(gone) << "the probe's grandchild survived";
}

TEST_F(Status, ManagedCopiesAndTheRecordedVersion) {
  set_path({pathdir.string()});
  install_managed("ffmpeg",
                  {"7.1-managed", "ffmpeg.zip", "ab", {{ToolName::Ffmpeg, "bin/ffmpeg"}, {ToolName::Ffprobe, "bin/ffprobe"}}},
                  {{"bin/ffmpeg", "#!/bin/sh\n"},
                   {"bin/ffprobe", "#!/bin/sh\necho 'ffprobe   version 9.9  Copyright (c) 2000'\n"}});
  install_managed("deno", {"2.0", "deno.zip", "ab", {{ToolName::Deno, "deno"}}}, {{"deno", "#!/bin/sh\necho 'deno 2.0'\n"}});
  write_script(fixed2 / "deno", "#!/bin/sh\necho 'deno 1.0'\n");
  write_script(fixed2 / "mediainfo", "#!/bin/sh\n");  // prints nothing at all
  base::Json all = status();

  const auto& f = row(all, "ffmpeg");
  EXPECT_EQ(f["source"], "managed");
  EXPECT_TRUE(f["managedAvailable"]);
  EXPECT_FALSE(f["systemAvailable"]);
  EXPECT_EQ(f["version"], "7.1-managed") << "silent managed copy: the record's version";
  EXPECT_EQ(f["installCommand"], "brew install ffmpeg") << "no system copy";

  const auto& p = row(all, "ffprobe");
  EXPECT_EQ(p["source"], "managed");
  EXPECT_EQ(p["version"], "ffprobe version 9.9");
  EXPECT_TRUE(p["installCommand"].is_null()) << "ffprobe has no install text";

  const auto& d = row(all, "deno");
  EXPECT_EQ(d["source"], "managed");
  EXPECT_TRUE(d["systemAvailable"]);
  EXPECT_EQ(d["version"], "deno 2.0");
  EXPECT_TRUE(d["installCommand"].is_null());

  const auto& mi = row(all, "mediainfo");
  EXPECT_EQ(mi["source"], "system");
  EXPECT_TRUE(mi["available"]);
  EXPECT_TRUE(mi["version"].is_null()) << "silent system copy has no version";

  const auto& y = row(all, "yt-dlp");
  EXPECT_FALSE(y["available"]);
  EXPECT_EQ(y["installCommand"], "brew install yt-dlp");

  prefer(core::settings::DependencyPreference::System);
  all = status();
  EXPECT_EQ(row(all, "deno")["source"], "system");
  EXPECT_EQ(row(all, "deno")["version"], "deno 1.0");
  EXPECT_EQ(row(all, "ffmpeg")["source"], "managed") << "only copy";
}

TEST(VersionText, LineRules) {
  struct Case {
    ToolName tool;
    const char* out;
    const char* err;
    std::optional<std::string> expect;
  } cases[] = {
      {ToolName::Ffmpeg, "ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024\n", "", "ffmpeg version 5.1.6-0+deb12u1"},
      {ToolName::Ffmpeg, "", "ffmpeg version 5.1\n", "ffmpeg version 5.1"},
      {ToolName::Ffprobe, "\n  ffprobe\tversion\n", "", "ffprobe version"},
      {ToolName::Bbdown, "\n\nbanner\r\n BBDown version 1.6.3 \r\n", "", "BBDown version 1.6.3"},
      {ToolName::Bbdown, "\n  banner  \nmore\n", "", "banner"},
      {ToolName::YtDlp, " \n\t\n", "2023.03.04\r\n", "2023.03.04"},
      {ToolName::YtDlp, "", "", std::nullopt},
      {ToolName::Deno, "\u00a0deno 1\u3000\n", "", "deno 1"},
      // 100 characters, not bytes.
      {ToolName::Aria2, "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                        "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                        "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                        "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                        "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                        "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                        "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                        "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                        "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                        "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9XYZ",
       "", std::string(200, 'x')},
  };
  for (const auto& c : cases) {
    auto got = core::deps::version_text(c.tool, c.out, c.err);
    std::string expect = c.expect.value_or("<none>");
    if (c.tool == ToolName::Aria2) {
      expect.clear();
      for (int i = 0; i < 100; ++i) expect += "\u00e9";
    }
    EXPECT_EQ(got.value_or("<none>"), expect) << c.out;
  }
}

}  // namespace
