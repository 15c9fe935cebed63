// The diagnostics file: its header values, the log section, and the export
// command against a real hub and store (target checks, replace in one step).

#include "core/task/diagnostics.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "core/language.hpp"
#include "core/runtime.hpp"
#include "core/task/commands.hpp"
#include "core/task/hub.hpp"
#include "core/task/sink.hpp"
#include "core/task/store.hpp"
#include "support/env.hpp"

namespace fs = std::filesystem;
namespace dg = core::task::diagnostics;
using core::task::TaskEnvelope;
using core::task::TaskStatus;
using core::task::Timestamp;

namespace {

Timestamp at(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return Timestamp(std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos));
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

dg::HeaderInput header_input(std::optional<std::string> home = std::nullopt) {
  dg::HeaderInput in;
  in.created_at = "2025-05-04T11:08:07+02:00";
  in.app_version = "3.2.0";
  in.os = "linux";
  in.arch = "x86_64";
  in.system = {"debian 12", "6.1.0-18-amd64", "Some CPU", "16.0 GiB"};
  in.home = std::move(home);
  return in;
}

TaskEnvelope queued_task() {
  TaskEnvelope e;
  e.id = "5f0c6b9e-2a44-4c1e-9d7f-3b2a1c0d9e8f";
  e.title = "Clip";
  e.status = TaskStatus::Queued;
  e.created_at = at(1746349687, 250000000);
  e.tool = "yt-dlp";
  e.intent = core::task::TaskIntent::make_manual({});
  return e;
}

struct EnglishLocale : ::testing::Test {
  void SetUp() override { core::language::set_message_locale("en"); }
};

using DiagnosticsText = EnglishLocale;

TEST_F(DiagnosticsText, QueuedTaskShowsDashesNoneAndTheNoLogLine) {
  auto text = dg::compose(queued_task(), header_input());
  auto l = lines_of(text);
  ASSERT_EQ(l.size(), 24u) << text;
  EXPECT_EQ(l[0], "Kelvaro Task Diagnostics");
  EXPECT_EQ(l[2], "Created at: 2025-05-04T11:08:07+02:00");
  EXPECT_EQ(l[3], "App version: 3.2.0");
  EXPECT_EQ(l[4], "OS: linux debian 12 (6.1.0-18-amd64) / x86_64 \u00b7 Some CPU \u00b7 16.0 GiB");
  EXPECT_EQ(l[8], "Task ID: 5f0c6b9e-2a44-4c1e-9d7f-3b2a1c0d9e8f");
  EXPECT_EQ(l[10], "Status: queued");
  EXPECT_EQ(l[11], "Tool: yt-dlp ");  // no version: the line ends with the space
  EXPECT_EQ(l[12], "Exit code: None");
  EXPECT_EQ(l[13], "Created: 2025-05-04T09:08:07.250+00:00");
  EXPECT_EQ(l[14], "Started: \u2014");
  EXPECT_EQ(l[15], "Finished: \u2014");
  EXPECT_EQ(l[16], "Working directory: \u2014");
  EXPECT_EQ(l[17], "Command (redacted): ");
  EXPECT_EQ(l[18], "Output files: \u2014");
  EXPECT_EQ(l[22], "===== Task Log =====");
  EXPECT_EQ(l[23], "(This task has no log file)");
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(DiagnosticsText, FinishedTaskValuesAreRedactedWithHomeButIdsAndTimesAreNot) {
  auto dir = kelvaro_test::fresh_dir("diag");
  std::string home = (dir / "home").string();
  auto log = dir / "task.log";
  // CRLF is dropped, a last line without a line feed still counts.
  std::ofstream(log, std::ios::binary) << "[10:00:00][stdout] saving to " << home << "/a.mp4\r\n"
                                       << "[10:00:01][stderr] token=abc123 " << "\r\n"
                                       << "[10:00:02][system] done";
  TaskEnvelope e = queued_task();
  e.title = "%{os} from " + home;
  e.status = TaskStatus::Success;
  e.started_at = at(1746349690);
  e.finished_at = at(1746349691, 123456789);
  e.exit_code = 0;
  e.tool_version = "2023.03.04";
  e.working_dir = home + "/Downloads";
  e.argv_redacted = {"-o", home + "/out dir/%(title)s.%(ext)s", "https://user:pw@example.invalid/v"};
  e.output_paths = {home + "/a.mp4", "/srv/b.mp4"};
  e.log_path = log.string();
  auto l = lines_of(dg::compose(e, header_input(home)));
  ASSERT_EQ(l.size(), 26u);
  EXPECT_EQ(l[8], "Task ID: 5f0c6b9e-2a44-4c1e-9d7f-3b2a1c0d9e8f");
  EXPECT_EQ(l[9], "Title: %{os} from $HOME");  // verbatim, not filled
  EXPECT_EQ(l[10], "Status: success");
  EXPECT_EQ(l[11], "Tool: yt-dlp 2023.03.04");
  EXPECT_EQ(l[12], "Exit code: 0");
  EXPECT_EQ(l[14], "Started: 2025-05-04T09:08:10+00:00");
  EXPECT_EQ(l[15], "Finished: 2025-05-04T09:08:11.123456789+00:00");
  EXPECT_EQ(l[16], "Working directory: $HOME/Downloads");
  EXPECT_EQ(l[17].rfind("Command (redacted): -o $HOME/out dir/%(title)s.%(ext)s https://", 0), 0u) << l[17];
  EXPECT_EQ(l[17].find("pw"), std::string::npos) << l[17];
  EXPECT_EQ(l[18], "Output files: $HOME/a.mp4; /srv/b.mp4");
  EXPECT_EQ(l[23], "[10:00:00][stdout] saving to $HOME/a.mp4");
  EXPECT_EQ(l[24].find("abc123"), std::string::npos) << l[24];
  EXPECT_EQ(l[25], "[10:00:02][system] done");
}

TEST_F(DiagnosticsText, UnreadableLogGivesTheReadFailedLine) {
  auto dir = kelvaro_test::fresh_dir("diag");
  std::ofstream(dir / "bad.log", std::ios::binary) << "ok\n\xff\xfe broken\n";
  for (auto path : {dir / "bad.log", dir / "missing.log"}) {
    auto section = dg::log_section(path.string(), std::nullopt);
    EXPECT_EQ(section.rfind("(Failed to read the log file: ", 0), 0u) << section;
    EXPECT_EQ(section.back(), '\n');
  }
  std::ofstream(dir / "empty.log");
  EXPECT_EQ(dg::log_section((dir / "empty.log").string(), std::nullopt), "");
}

TEST(DiagnosticsHeader, ChineseHeaderWhenTheLocaleIsChinese) {
  core::language::set_message_locale("zh-CN");
  auto l = lines_of(dg::compose(queued_task(), header_input()));
  core::language::set_message_locale("en");
  ASSERT_GE(l.size(), 25u);
  EXPECT_EQ(l[0], "Kelvaro 任务诊断");
  EXPECT_EQ(l[12], "退出码：无");
  EXPECT_EQ(l.back(), "（该任务没有日志文件）");
}

TEST(DiagnosticsHeader, TimesAndMemoryTexts) {
  struct TimeCase {
    std::int64_t nanos;
    const char* text;
  } times[] = {{0, "2025-05-04T09:08:07+00:00"},
               {250000000, "2025-05-04T09:08:07.250+00:00"},
               {123456000, "2025-05-04T09:08:07.123456+00:00"},
               {123456789, "2025-05-04T09:08:07.123456789+00:00"}};
  for (const auto& c : times) EXPECT_EQ(dg::rfc3339_offset(at(1746349687, c.nanos), false), c.text);
  // Local time carries the local offset: with TZ fixed it is known.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(dg::rfc3339_offset(at(1746349687), true), "2025-05-04T17:08:07+08:00");
  setenv("TZ", "America/St_Johns", 1);
  tzset();
  EXPECT_EQ(dg::rfc3339_offset(at(1746349687), true), "2025-05-04T06:38:07-02:30");
  unsetenv("TZ");
  tzset();

  struct MemCase {
    std::uint64_t bytes;
    const char* text;
  } mems[] = {{17179869184ull, "16.0 GiB"}, {25769803776ull, "24.0 GiB"}, {1610612736ull, "1.5 GiB"},
              {1181116006ull, "1.1 GiB"}};
  for (const auto& c : mems) EXPECT_EQ(dg::memory_text(c.bytes), c.text);
}

// ---------------------------------------------------------------- the command

class NullSink : public core::task::EventSink {
 public:
  void emit(const core::task::TaskEvent&) override {}
};

template <typename T>
T run(boost::asio::awaitable<T> op) {
  std::promise<T> p;
  auto f = p.get_future();
  core::runtime::spawn(
      [&p, op = std::move(op)]() mutable -> boost::asio::awaitable<void> { p.set_value(co_await std::move(op)); },
      boost::asio::detached);
  return f.get();
}

class ExportCommand : public EnglishLocale {
 protected:
  void SetUp() override {
    EnglishLocale::SetUp();
    dir_ = kelvaro_test::fresh_dir("export");
    auto store = core::task::TaskStore::open(dir_ / "tasks.db");
    ASSERT_TRUE(store.ok()) << store.error();
    TaskEnvelope e = queued_task();
    e.status = TaskStatus::Failed;
    e.exit_code = 1;
    ASSERT_TRUE(store->upsert(e).ok());
    hub_.emplace(core::task::TaskHub::create(std::move(*store), std::make_shared<NullSink>(), 3, 4, dir_ / "logs",
                                             core::AppHandle{}));
    out_ = dir_ / "out";
    fs::create_directories(out_);
  }
  void TearDown() override {
    if (hub_) hub_->close();
  }

  base::Result<std::string> export_to(const std::string& target, const std::string& id = queued_task().id) {
    return run(core::task::commands::task_export_diagnostics(core::AppHandle{}, *hub_, id, target));
  }

  fs::path dir_, out_;
  std::optional<core::task::TaskHub> hub_;
};

TEST_F(ExportCommand, RefusesTargetsWithoutAnExistingParentDirectoryBeforeLookingForTheTask) {
  std::ofstream(out_ / "file.txt") << "x";
  const std::string missing_dir = "Export directory does not exist";
  for (const std::string& target : {std::string("diag.txt"), std::string(""), std::string("   "), std::string("/"),
                                    (out_ / "nope" / "diag.txt").string(), (out_ / "file.txt" / "diag.txt").string()}) {
    auto r = export_to(target);
    ASSERT_FALSE(r.ok()) << "'" << target << "'";
    EXPECT_EQ(r.error(), missing_dir) << "'" << target << "'";
    auto r2 = export_to(target, "no-such-task");
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error(), missing_dir);
  }
  auto r = export_to((out_ / "diag.txt").string(), "no-such-task");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Task not found or already cleaned up by the retention policy");
  // Nothing was written for any of the refused calls.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 1);
}

TEST_F(ExportCommand, WritesAtTheTrimmedPathAndReplacesAnExistingFileWhole) {
  auto target = out_ / "diag.txt";
  std::ofstream(target) << "old content";
  auto r = export_to("  \t" + target.string() + " \n");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, target.string());
  std::string text = slurp(target);
  EXPECT_EQ(text.rfind("Kelvaro Task Diagnostics\n", 0), 0u);
  EXPECT_NE(text.find("Status: failed\n"), std::string::npos);
  EXPECT_NE(text.find("Exit code: 1\n"), std::string::npos);
  // Only the target is left: no temporary file beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"diag.txt"});
}

TEST_F(ExportCommand, ARelativeTargetIsAnsweredAsGiven) {
  auto cwd = fs::current_path();
  fs::current_path(dir_);
  auto r = export_to("out/rel.txt");
  fs::current_path(cwd);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "out/rel.txt");
  EXPECT_TRUE(fs::exists(out_ / "rel.txt"));
}

TEST_F(ExportCommand, ADirectoryAtTheTargetFailsAndIsKept) {
  auto target = out_ / "taken";
  fs::create_directories(target);
  std::ofstream(target / "inside.txt") << "keep";
  auto r = export_to(target.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to save diagnostics file: ", 0), 0u) << r.error();
  EXPECT_EQ(slurp(target / "inside.txt"), "keep");
}

TEST_F(ExportCommand, AnExistingFileIsNeverMissingWhileExportsReplaceIt) {
  // A reader watching the target sees the old or the new file, never none.
  auto target = out_ / "watched.txt";
  std::ofstream(target) << "first";
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0};
  std::thread watcher([&] {
    struct stat st{};
    while (!stop) {
      if (::stat(target.c_str(), &st) != 0) ++missing;
    }
  });
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(export_to(target.string()).ok());
  stop = true;
  watcher.join();
  EXPECT_EQ(missing.load(), 0);
}

}  // namespace
