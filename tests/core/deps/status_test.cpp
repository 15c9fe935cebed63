// The dependency status against Debian's real tools (ffmpeg, ffprobe,
// mediainfo, aria2c, yt-dlp, python3) and fake BBDown, Deno and musicdl
// placed ahead of them in the search order.

#include "core/deps/status.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <future>
#include <iostream>
#include <regex>
#include <thread>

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
