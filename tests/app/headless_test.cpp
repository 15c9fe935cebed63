// kelvaro-headless as a real child process: start-up on an empty and on a
// used data directory, the JSON-lines protocol, shutdown and the
// single-instance rule.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "core/deps/mirror_client.hpp"
#include "core/deps/mirror_fixture.hpp"
#include "core/runtime.hpp"
#include "core/task/store.hpp"
#include "core/task/types.hpp"
#include "host/headless/headless.hpp"
#include "support/database_lock.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/headless_process.hpp"
#include "support/small_disk.hpp"

extern char** environ;

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

namespace {

using kelvaro_test::Headless;
using kelvaro_test::SilentServer;
using kelvaro_test::data_dir;
using kelvaro_test::status_of;

std::int64_t user_version(const fs::path& db) {
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "PRAGMA user_version", -1, &st, nullptr);
  std::int64_t v = -1;
  if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(h);
  return v;
}

TEST(Headless, FirstStartAnswersTheProtocolOnAnEmptyDataDirectory) {
  auto home = kelvaro_test::fresh_dir("home");
  Headless h(home);

  Json pools = h.call(1, "pool_definitions");
  EXPECT_EQ(base::dump_json(pools), base::dump_json(Json{
                                        {"id", 1},
                                        {"ok", Json::array({{{"pool", "download"}, {"capacity", 3}},
                                                            {{"pool", "local"},
                                                             {"capacity", core::runtime::processor_count()}}})}}));
  Json settings = h.call("s-1", "app_settings", Json());
  EXPECT_EQ(base::dump_json(settings),
            R"({"id":"s-1","ok":{"defaultOutputDirectory":null,"dependencyPreference":"managed","proxy":null,)"
            R"("language":"auto","cookieFiles":[],"effectiveOutputDirectory":)" +
                base::dump_json(Json((home / "Downloads" / "Kelvaro").string())) + "}}");
  EXPECT_EQ(base::dump_json(h.call(2.5, "tasks_snapshot")), R"({"id":2.5,"ok":[]})");
  EXPECT_EQ(base::dump_json(h.call(3, "window.minimize")), R"({"id":3,"ok":null})");
  EXPECT_EQ(base::dump_json(h.call(4, "dialog.open", Json{{"directory", true}})), R"({"id":4,"ok":null})");
  EXPECT_EQ(h.call(5, "path.downloadDir")["ok"], (home / "Downloads").string());
  EXPECT_EQ(base::dump_json(h.call(6, "no_such")), R"({"id":6,"error":"command no_such not found"})");

  // Lines that are no request get an error line each, and the host goes on.
  for (const char* bad : {"garbage", "[1,2]", R"({"cmd":"app_settings"})", R"({"id":true,"cmd":"app_settings"})",
                          R"({"id":7,"cmd":"app_settings","args":[]})", R"({"id":8})"}) {
    h.send(std::string(bad));
    auto l = h.line();
    ASSERT_TRUE(l) << bad;
    Json j = Json::parse(*l);
    EXPECT_TRUE(j.contains("error") && !j.contains("ok")) << bad << " -> " << *l;
  }
  EXPECT_TRUE(h.call(9, "pool_definitions").contains("ok"));

  h.close_input();
  EXPECT_EQ(h.wait(), 0);
  EXPECT_EQ(h.line(200ms), std::nullopt);  // nothing after the exit
  EXPECT_EQ(user_version(data_dir(home) / "tasks.db"), 1);
  EXPECT_TRUE(fs::is_directory(home / "Downloads" / "Kelvaro"));
}

TEST(Headless, StartsOverAnEarlierRunMarksActiveTasksInterruptedAndExpiresOldOnes) {
  auto home = kelvaro_test::fresh_dir("home");
  auto dir = data_dir(home);
  fs::create_directories(dir / "logs");
  auto now = core::task::now_utc();
  auto days = [](int n) { return std::chrono::hours(24 * n); };
  auto make = [&](const std::string& id, core::task::TaskStatus status, core::task::Timestamp created) {
    core::task::TaskEnvelope e;
    e.id = id;
    e.title = "task " + id;
    e.status = status;
    e.created_at = created;
    e.tool = "yt-dlp";
    e.intent = core::task::TaskIntent::make_manual({"--version"});
    return e;
  };
  const std::string running = "00000000-0000-4000-8000-000000000001";   // 20 days old, still running
  const std::string queued = "00000000-0000-4000-8000-000000000002";    // 1 day old, queued
  const std::string old_done = "00000000-0000-4000-8000-000000000003";  // 16 days old, finished
  const std::string new_done = "00000000-0000-4000-8000-000000000004";  // 2 days old, finished
  {
    auto store = core::task::TaskStore::open(dir / "tasks.db");
    ASSERT_TRUE(store.ok()) << store.error();
    ASSERT_TRUE(store->upsert(make(running, core::task::TaskStatus::Running, now - days(20))).ok());
    ASSERT_TRUE(store->upsert(make(queued, core::task::TaskStatus::Queued, now - days(1))).ok());
    auto old = make(old_done, core::task::TaskStatus::Success, now - days(16));
    old.log_path = (dir / "logs" / (old_done + ".log")).string();
    std::ofstream(*old.log_path) << "[10:00:00][stdout] done\n";
    ASSERT_TRUE(store->upsert(old).ok());
    auto recent = make(new_done, core::task::TaskStatus::Failed, now - days(2));
    recent.exit_code = 2;
    ASSERT_TRUE(store->upsert(recent).ok());
  }
  // Search sessions left behind: UUID names go, other names stay.
  auto sessions = dir / "musicdl-sessions";
  for (const char* n : {"6f1c2a8e-3b4d-4e5f-9a0b-1c2d3e4f5a6b", "task-6f1c2a8e-3b4d-4e5f-9a0b-1c2d3e4f5a6c",
                        "keep-me", "6f1c2a8e-3b4d"}) {
    fs::create_directories(sessions / n);
    std::ofstream(sessions / n / "request.json") << "{}";
  }

  Headless h(home);
  Json snap = h.call(1, "tasks_snapshot");
  ASSERT_TRUE(snap.contains("ok")) << base::dump_json(snap);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& t : snap["ok"]) got.emplace_back(t["id"], t["status"]);
  std::vector<std::pair<std::string, std::string>> want = {
      {queued, "interrupted"}, {new_done, "failed"}, {running, "interrupted"}};  // newest first
  EXPECT_EQ(got, want);
  EXPECT_FALSE(fs::exists(dir / "logs" / (old_done + ".log")));
  for (const auto& t : snap["ok"]) {
    if (t["id"] == running) {
      EXPECT_TRUE(t["finishedAt"].is_null());
    }
  }

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(sessions)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"6f1c2a8e-3b4d", "keep-me"}));

  // A diagnostics file of an earlier task, written beside the target.
  auto target = kelvaro_test::fresh_dir("export") / "diag.txt";
  Json exported = h.call(2, "task_export_diagnostics",
                         Json{{"taskId", new_done}, {"targetPath", "  " + target.string() + " "}});
  EXPECT_EQ(exported["ok"], target.string()) << base::dump_json(exported);
  std::ifstream in(target);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "Kelvaro Task Diagnostics");

  // Deleting: each finished id once, unknown ids skipped.
  Json deleted = h.call(3, "task_delete", Json{{"taskIds", {new_done, new_done, "no-such-id"}}});
  EXPECT_EQ(base::dump_json(deleted["ok"]), base::dump_json(Json::array({new_done})));
  Json after = h.call(4, "tasks_snapshot");
  EXPECT_EQ(status_of(after, new_done), "missing");
  EXPECT_EQ(status_of(after, queued), "interrupted");

  h.close_input();
  EXPECT_EQ(h.wait(), 0);
}

TEST(Headless, EveryRequestOfABurstGetsExactlyOneAnswer) {
  auto home = kelvaro_test::fresh_dir("home");
  Headless h(home);
  const int n = 3000;
  std::string burst;
  for (int i = 0; i < n; ++i) {
    const char* cmd = i % 3 == 0 ? "pool_definitions" : i % 3 == 1 ? "tasks_snapshot" : "not_a_command";
    burst += base::dump_json(Json{{"id", i}, {"cmd", cmd}, {"args", Json::object()}}) + "\n";
  }
  std::thread writer([&] { h.send(burst.substr(0, burst.size() - 1)); });
  std::vector<int> answers(n, 0);
  int seen = 0;
  while (seen < n) {
    auto l = h.line();
    if (!l) break;
    Json j;
    ASSERT_TRUE(base::parse_json(*l, j)) << *l;
    ASSERT_TRUE(j.contains("id") && j["id"].is_number_integer()) << *l;
    int id = j["id"];
    ASSERT_TRUE(id >= 0 && id < n) << *l;
    EXPECT_EQ(j.contains("ok"), !j.contains("error")) << *l;
    ++answers[id];
    ++seen;
  }
  writer.join();
  h.close_input();
  // Nothing more may follow once all are answered.
  while (auto l = h.line(2s)) ADD_FAILURE() << "extra line: " << *l;
  EXPECT_EQ(h.wait(), 0);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 1), n);
}

TEST(Headless, TheSettingsLanguageRulesTheMessagesFromTheFirstCommand) {
  auto home = kelvaro_test::fresh_dir("home");
  fs::create_directories(data_dir(home));
  std::ofstream(data_dir(home) / "settings.json") << R"({"language":"zh"})";
  Headless h(home);
  Json args = {{"taskId", "x"}, {"targetPath", "bare-name.txt"}};
  EXPECT_EQ(h.call(1, "task_export_diagnostics", args)["error"], "导出目录不存在");
  EXPECT_EQ(h.call(2, "set_language", Json{{"language", "en"}})["ok"]["language"], "en");
  EXPECT_EQ(h.call(3, "task_export_diagnostics", args)["error"], "Export directory does not exist");
}

// A settings file that is no regular file holds the start back no more
// than a missing one: the host starts and answers with the defaults.
TEST(Headless, ASettingsFileOfAnotherKindStartsWithTheDefaults) {
  for (const auto& s : kelvaro_test::kStandIns) {
    auto home = kelvaro_test::fresh_dir("home");
    ASSERT_TRUE(kelvaro_test::place_stand_in(data_dir(home) / "settings.json", s.kind)) << s.what;
    Headless h(home);
    Json settings = h.call(1, "app_settings");
    ASSERT_TRUE(settings.contains("ok")) << s.what << ": " << base::dump_json(settings);
    settings["ok"].erase("effectiveOutputDirectory");
    EXPECT_EQ(base::dump_json(settings["ok"]),
              R"({"defaultOutputDirectory":null,"dependencyPreference":"managed","proxy":null,)"
              R"("language":"auto","cookieFiles":[]})")
        << s.what;
  }
}

TEST(Headless, ShutdownAppExitsWithZero) {
  auto home = kelvaro_test::fresh_dir("home");
  Headless h(home);
  ASSERT_TRUE(h.call(1, "pool_definitions").contains("ok"));
  h.send(Json{{"id", 2}, {"cmd", "shutdown_app"}, {"args", Json::object()}});
  EXPECT_EQ(h.wait(10s), 0);
}

TEST(Headless, TaskEventsComeAsEventLinesInOrder) {
  auto home = kelvaro_test::fresh_dir("home");
  Headless h(home);
  Json submitted = h.call(1, "network_submit", Json{{"intent", {{"type", "manual"}, {"data", {{"argv", {"--version"}}}}}}});
  ASSERT_TRUE(submitted.contains("ok")) << base::dump_json(submitted);
  std::string id = submitted["ok"]["taskId"];
  // Follow the events until the task has finished.
  std::vector<std::string> statuses;
  std::vector<std::uint64_t> seqs;
  for (int i = 0; i < 200 && (statuses.empty() || statuses.back() == "queued" || statuses.back() == "running"); ++i) {
    auto l = h.line();
    ASSERT_TRUE(l) << "no event";
    Json j = Json::parse(*l);
    ASSERT_EQ(j.size(), 2u) << *l;
    ASSERT_EQ(j["event"], "task-event") << *l;
    const Json& data = j["payload"]["data"];
    if (j["payload"]["type"] == "changed") {
      EXPECT_EQ(data["id"], id);
      statuses.push_back(data["status"]);
    } else if (j["payload"]["type"] == "log") {
      seqs.push_back(data["seq"]);
    }
  }
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses[0], "queued");
  EXPECT_EQ(statuses[1], "running");
  EXPECT_EQ(statuses.back(), "success");
  ASSERT_FALSE(seqs.empty());
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
}

TEST(Headless, ShutdownCancelsARunningTaskAndEndOfInputLeavesOneForTheNextStart) {
  auto home = kelvaro_test::fresh_dir("home");
  SilentServer server;
  auto submit = [&](Headless& h, int id) {
    Json r = h.call(id, "network_submit",
                    Json{{"intent", {{"type", "manual"}, {"data", {{"argv", {"--no-playlist", server.url()}}}}}}});
    EXPECT_TRUE(r.contains("ok")) << base::dump_json(r);
    return r.contains("ok") ? std::string(r["ok"]["taskId"]) : std::string();
  };
  auto wait_running = [](Headless& h, const std::string& id) {
    for (int i = 0; i < 300; ++i) {
      if (status_of(h.call(100 + i, "tasks_snapshot"), id) == "running") return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  std::string canceled, left_running;
  {
    Headless h(home);
    canceled = submit(h, 1);
    ASSERT_TRUE(wait_running(h, canceled));
    h.send(Json{{"id", 2}, {"cmd", "shutdown_app"}, {"args", Json::object()}});
    EXPECT_EQ(h.wait(15s), 0);
  }
  {
    Headless h(home);
    EXPECT_EQ(status_of(h.call(1, "tasks_snapshot"), canceled), "canceled");
    left_running = submit(h, 2);
    ASSERT_TRUE(wait_running(h, left_running));
    h.close_input();
    EXPECT_EQ(h.wait(15s), 0);
  }
  Headless h(home);
  EXPECT_EQ(status_of(h.call(1, "tasks_snapshot"), left_running), "interrupted");
}

// A backup or the sqlite3 shell holds tasks.db while a task runs and ends
// and while the host is told to end: the host answers all along, and on
// its way out writes what the lock held back once the lock is gone, so the
// next start shows the task as it ended, not interrupted.
TEST(Headless, ATaskEndHeldBackByAnotherProcessesLockLandsBeforeTheHostExits) {
  auto home = kelvaro_test::fresh_dir("home");
  const auto db = data_dir(home) / "tasks.db";
  std::string id;
  {
    Headless h(home);
    ASSERT_TRUE(h.call(1, "pool_definitions").contains("ok"));
    kelvaro_test::DatabaseLock lock(db);
    ASSERT_TRUE(lock.held());
    Json submitted =
        h.call(2, "network_submit", Json{{"intent", {{"type", "manual"}, {"data", {{"argv", {"--version"}}}}}}});
    ASSERT_TRUE(submitted.contains("ok")) << base::dump_json(submitted);
    id = submitted["ok"]["taskId"];
    std::string status;
    for (int i = 0; i < 600 && status != "success" && status != "failed"; ++i) {
      status = status_of(h.call(3 + i, "tasks_snapshot"), id);
      if (status != "success") std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(status, "success");
    {
      // The file read beside the lock (which lets readers in): not one
      // write of the task has landed.
      sqlite3* reader = nullptr;
      ASSERT_EQ(sqlite3_open_v2(db.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(reader, "SELECT count(*) FROM tasks WHERE id = ?1", -1, &st, nullptr);
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
      EXPECT_EQ(sqlite3_column_int(st, 0), 0);
      sqlite3_finalize(st);
      sqlite3_close(reader);
    }
    h.close_input();
    ASSERT_TRUE(lock.release());  // held until the host was told to end
    EXPECT_EQ(h.wait(30s), 0);
  }
  Headless h(home);
  EXPECT_EQ(status_of(h.call(1, "tasks_snapshot"), id), "success");
}

// A run killed mid-task left a running task with its process group and
// an output recorded beside it, and another process holds tasks.db as the
// next start comes. A lock that lets readers in (a writer's) neither stops
// nor stalls the start: it answers under the lock, and what it forgets of
// the killed run lands once the lock goes. One that keeps even readers out
// (an exclusive one) is said on standard error and to the page, waited
// out, and the start goes on once it is gone.
TEST(Headless, AStartWhileAnotherProcessHoldsTasksDbGoesOnAndWritesWhatItForgetsOnceFree) {
  struct Case {
    const char* kind;
    bool readers_shut_out;
  } cases[] = {{"IMMEDIATE", false}, {"EXCLUSIVE", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto home = kelvaro_test::fresh_dir("home");
    const auto dir = data_dir(home);
    const auto db = dir / "tasks.db";
    fs::create_directories(dir);
    const std::string id = "00000000-0000-4000-8000-0000000000a1";
    {
      auto store = core::task::TaskStore::open(db);
      ASSERT_TRUE(store.ok()) << store.error();
      core::task::TaskEnvelope e;
      e.id = id;
      e.title = "left running";
      e.status = core::task::TaskStatus::Running;
      e.created_at = core::task::now_utc();
      e.tool = "yt-dlp";
      e.intent = core::task::TaskIntent::make_manual({"--version"});
      ASSERT_TRUE(store->upsert(e));
      // A group of another boot: nothing of this machine is signalled.
      ASSERT_TRUE(store->record_group(id, {999999, 1, "another-boot"}));
      ASSERT_TRUE(store->record_outputs(id, {{dir / "gone.mkv", {}, {}, {}}}));
    }
    auto rows_of = [&](const char* table) {
      sqlite3* h = nullptr;
      EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(h, (std::string("SELECT count(*) FROM ") + table).c_str(), -1, &st, nullptr);
      int n = -1;
      if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int(st, 0);
      sqlite3_finalize(st);
      sqlite3_close(h);
      return n;
    };
    ASSERT_EQ(rows_of("task_processes"), 1);
    ASSERT_EQ(rows_of("task_outputs"), 1);

    auto lock = std::make_unique<kelvaro_test::DatabaseLock>(db, c.kind);
    ASSERT_TRUE(lock->held());
    Headless h(home);
    if (c.readers_shut_out) {
      std::string err = h.stderr_until("held by another program");
      EXPECT_NE(err.find("held by another program"), std::string::npos) << err;
      EXPECT_EQ(err.find("Failed to setup app"), std::string::npos) << err;
      ASSERT_TRUE(lock->release());  // held until the start said so
      Json snap = h.call(1, "tasks_snapshot");
      EXPECT_EQ(status_of(snap, id), "interrupted");
      // Said to the page too, once it asks for the tasks.
      std::vector<std::string> notices;
      for (const auto& e : h.events)
        if (e["event"] == "task-store-notice") notices.push_back(e["payload"]["message"]);
      ASSERT_EQ(notices.size(), 2u);
      EXPECT_NE(notices[0].find("held by another program"), std::string::npos) << notices[0];
      EXPECT_NE(notices[1].find("can be read again"), std::string::npos) << notices[1];
    } else {
      // Answered while the lock is held, from what the file held and what
      // the start has asked to write.
      Json snap = h.call(1, "tasks_snapshot");
      EXPECT_EQ(status_of(snap, id), "interrupted");
      EXPECT_EQ(rows_of("task_processes"), 1);  // nothing landed under the lock
      ASSERT_TRUE(lock->release());
    }
    h.close_input();
    EXPECT_EQ(h.wait(30s), 0);
    std::string err = h.stderr_text();
    EXPECT_EQ(err.find("Failed to setup app"), std::string::npos) << err;
    EXPECT_EQ(err.find("Not written"), std::string::npos) << err;
    // What the start forgot of the killed run, and its interrupted mark,
    // are in the file.
    EXPECT_EQ(rows_of("task_processes"), 0);
    EXPECT_EQ(rows_of("task_outputs"), 0);
    auto next = core::task::TaskStore::open(db);
    ASSERT_TRUE(next.ok()) << next.error();
    auto got = next->get(id);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->status, core::task::TaskStatus::Interrupted);
  }
}

// The host's lines read until an event comes that `wanted` takes (events
// already kept by answer() first, from `seen` on); its payload, or none
// when no line comes in time.
std::optional<Json> next_event(Headless& h, std::size_t& seen, const std::function<bool(const Json&)>& wanted) {
  for (;;) {
    while (seen < h.events.size()) {
      const Json& e = h.events[seen++];
      if (wanted(e)) return e["payload"];
    }
    auto l = h.line(60s);
    if (!l) return std::nullopt;
    Json j;
    if (!base::parse_json(*l, j)) continue;
    if (j.contains("event"))
      h.events.push_back(j);
    else
      h.others.push_back(j);
  }
}

std::function<bool(const Json&)> store_notice(const std::string& color) {
  return [color](const Json& e) { return e["event"] == "task-store-notice" && e["payload"]["color"] == color; };
}

std::function<bool(const Json&)> task_finished(const std::string& id) {
  return [id](const Json& e) {
    if (e["event"] != "task-event" || e["payload"]["type"] != "changed") return false;
    const Json& data = e["payload"]["data"];
    if (data["id"] != id) return false;
    const std::string status = data["status"];
    return status == "success" || status == "failed" || status == "canceled";
  };
}

// Another process holds tasks.db while a task ends and another is asked;
// the disk fills; the lock goes. The page hears once that the changes
// cannot be written, and why. Freed while the host runs, the file comes to
// hold what the page showed, and the page hears so; still full at the
// exit, what was not written is said on standard error.
TEST(Headless, ChangesThatWaitedAndFindTheDiskFullAreToldAndWrittenOnceItIsFreed) {
  struct Case {
    const char* name;
    bool freed_while_running;
  } cases[] = {{"freed while running", true}, {"full at the exit", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto home = kelvaro_test::fresh_dir("home");
    const auto dir = data_dir(home);
    kelvaro_test::SmallDisk disk(dir, "4m");
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs may be mounted here: " << disk.why();
    const auto db = dir / "tasks.db";
    auto submit = [](Headless& h, int id) {
      Json r = h.call(id, "network_submit", Json{{"intent", {{"type", "manual"}, {"data", {{"argv", {"--version"}}}}}}});
      EXPECT_TRUE(r.contains("ok")) << base::dump_json(r);
      return r.contains("ok") ? std::string(r["ok"]["taskId"]) : std::string();
    };
    std::string first, second, second_shown;
    {
      Headless h(home);
      std::size_t seen = 0;
      ASSERT_TRUE(h.call(1, "tasks_snapshot").contains("ok"));  // as the page does first
      kelvaro_test::DatabaseLock lock(db);
      ASSERT_TRUE(lock.held());
      first = submit(h, 2);
      ASSERT_TRUE(next_event(h, seen, task_finished(first)));
      second = submit(h, 3);
      ASSERT_FALSE(second.empty());
      ASSERT_TRUE(disk.fill());
      ASSERT_TRUE(lock.release());

      auto stalled = next_event(h, seen, store_notice("yellow"));
      ASSERT_TRUE(stalled);
      EXPECT_NE(std::string((*stalled)["message"]).find("full"), std::string::npos) << base::dump_json(*stalled);
      std::size_t after_second = seen;
      auto shown = next_event(h, after_second, task_finished(second));
      ASSERT_TRUE(shown);
      second_shown = (*shown)["data"]["status"];
      if (c.freed_while_running) {
        disk.free();
        auto landed = next_event(h, seen, store_notice("green"));
        ASSERT_TRUE(landed);
      }
      h.close_input();
      EXPECT_EQ(h.wait(30s), 0);
      std::string err = h.stderr_text();
      if (c.freed_while_running) {
        EXPECT_EQ(err.find("Not written to the task history"), std::string::npos) << err;
      } else {
        EXPECT_NE(err.find("Not written to the task history"), std::string::npos) << err;
        EXPECT_NE(err.find(second), std::string::npos) << err;
        EXPECT_NE(err.find("full"), std::string::npos) << err;
      }
      // Told once while it could not write.
      std::size_t yellow = 0;
      for (const auto& e : h.events)
        if (store_notice("yellow")(e)) ++yellow;
      EXPECT_EQ(yellow, 1u);
    }
    disk.free();
    auto next = core::task::TaskStore::open(db);
    ASSERT_TRUE(next.ok()) << next.error();
    auto got = next->get(second);
    ASSERT_TRUE(got.ok()) << got.error();
    if (c.freed_while_running) {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(std::string(core::task::to_text((*got)->status)), second_shown);
      auto before = next->get(first);
      ASSERT_TRUE(before.ok() && before->has_value());
      EXPECT_EQ((*before)->status, core::task::TaskStatus::Success);
    } else {
      EXPECT_FALSE(got->has_value());  // lost, and said so
    }
  }
}

TEST(Headless, OneInstancePerDataDirectory) {
  auto home = kelvaro_test::fresh_dir("home");
  Headless first(home);
  ASSERT_TRUE(first.call(1, "pool_definitions").contains("ok"));

  {
    Headless second(home);
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.stderr_text().find("Kelvaro is already running with this data directory."), std::string::npos);
    EXPECT_EQ(second.line(200ms), std::nullopt);
  }
  // The message follows the language setting.
  fs::create_directories(data_dir(home));
  std::ofstream(data_dir(home) / "settings.json") << R"({"language":"zh"})";
  {
    Headless second(home);
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.stderr_text().find("Kelvaro 已在运行"), std::string::npos);
  }
  // A killed holder leaves nothing behind that blocks the next start.
  first.kill_hard();
  Headless third(home);
  EXPECT_TRUE(third.call(1, "pool_definitions").contains("ok"));
  // A second HOME is a second data directory: it starts beside the first.
  Headless other(kelvaro_test::fresh_dir("home"));
  EXPECT_TRUE(other.call(1, "pool_definitions").contains("ok"));
}

TEST(Headless, ANonDatabaseTasksDbStopsTheStartAndIsLeftUntouched) {
  auto home = kelvaro_test::fresh_dir("home");
  fs::create_directories(data_dir(home));
  const std::string junk = "this is not a database, just text that is long enough to have a header......\n";
  std::ofstream(data_dir(home) / "tasks.db") << junk;
  Headless h(home);
  EXPECT_EQ(h.wait(), 1);
  std::string err = h.stderr_text();
  EXPECT_EQ(err.rfind("Failed to setup app: error encountered during setup hook: ", 0), 0u) << err;
  std::ifstream in(data_dir(home) / "tasks.db");
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, junk);
}

// The distribution server is an origin: anything else ends the host with
// exit code 2 and a message, before it answers anything.
TEST(Headless, DistributionBaseTakesAnHttpOrHttpsOriginOnly) {
  for (const char* bad : {"ftp://127.0.0.1", "https://host/sd", "127.0.0.1:8080", "http://user@host", "https://",
                          "http://host?x=1"}) {
    Headless h(kelvaro_test::fresh_dir("home"), {"--distribution-base", bad});
    EXPECT_EQ(h.wait(), 2) << bad;
    EXPECT_NE(h.stderr_text().find("--distribution-base"), std::string::npos) << bad << ": " << h.stderr_text();
  }
  Headless missing(kelvaro_test::fresh_dir("home"), {"--distribution-base"});
  EXPECT_EQ(missing.wait(), 2);
}

// The mirror commands through the host: the status of a loopback mirror
// named with a trailing "/", an installation, and a second batch refused at
// once while the first still waits for the manifest.
TEST(Headless, MirrorCommandsAnswerFromTheConfiguredOrigin) {
  using namespace mirror_test;
  MirrorServer mirror;
  auto home = kelvaro_test::fresh_dir("home");
  fs::path zip = home / "deno.zip";
  ASSERT_TRUE(make_zip(zip, {entry_file("bin/deno", "#!/bin/sh\necho deno 3.0\n", kExe)}));
  std::string bytes = read_bytes(zip);
  Json platform = Json::object();
  for (const char* t : {"mediainfo", "bbdown", "yt-dlp"}) {
    platform[t] = {{"version", "1"}, {"fileName", std::string(t) + ".zip"}, {"sha256", std::string(64, 'a')},
                   {"executables", {{t, "x"}}}, {"size", 1}};
  }
  platform["ffmpeg"] = {{"version", "1"}, {"fileName", "ffmpeg.zip"}, {"sha256", std::string(64, 'a')},
                        {"executables", {{"ffmpeg", "x"}, {"ffprobe", "y"}}}, {"size", 1}};
  platform["deno"] = {{"version", "3.0"}, {"fileName", "deno.zip"}, {"sha256", sha256_hex(bytes)},
                      {"executables", {{"deno", "bin/deno"}}}, {"size", bytes.size()}};
  std::string manifest =
      base::dump_json(Json{{"schemaVersion", 1}, {"platforms", {{std::string(core::deps::kMirrorPlatform), platform}}}});
  mirror.serve("/sd/kelvaro_dependencies/version.json", Answer{Answer::Mode::Whole, 200, manifest});
  mirror.serve("/sd/kelvaro_dependencies/deno.zip", Answer{Answer::Mode::Whole, 200, bytes});

  Headless h(home, {"--distribution-base", mirror.origin() + "/"});
  Json status = h.call(1, "dependency_mirror_status");
  ASSERT_TRUE(status.contains("ok")) << base::dump_json(status);
  EXPECT_EQ(status["ok"].size(), 5u);
  EXPECT_EQ(status["ok"][4]["tool"], "deno");
  EXPECT_EQ(status["ok"][4]["installedVersion"], nullptr);

  Json bad = h.call(2, "dependency_install_mirror", Json{{"tools", {"deno", "Deno"}}});
  ASSERT_TRUE(bad.contains("error"));
  EXPECT_NE(bad["error"].get<std::string>().find("tools"), std::string::npos) << base::dump_json(bad);

  Json done = h.call(3, "dependency_install_mirror", Json{{"tools", {"deno", "musicdl"}}});
  ASSERT_TRUE(done.contains("ok")) << base::dump_json(done);
  EXPECT_EQ(done["ok"][0], (Json{{"tool", "deno"}, {"status", "installed"}}));
  EXPECT_EQ(done["ok"][1]["status"], "failed");
  bool finished = false;
  for (const auto& e : h.events) finished = finished || (e["event"] == "dependency-install-finished" && e["payload"] == "deno");
  EXPECT_TRUE(finished);
  EXPECT_EQ(h.call(4, "dependency_mirror_status")["ok"][4]["installedVersion"], "3.0");

  mirror.serve("/sd/kelvaro_dependencies/version.json", Answer{Answer::Mode::Held, 200, manifest});
  auto before = mirror.requests().size();
  h.send(Json{{"id", 5}, {"cmd", "dependency_install_mirror"}, {"args", {{"tools", {"deno"}}}}});
  ASSERT_TRUE(mirror.wait_requests(before + 1));
  Json second = h.call(6, "dependency_install_mirror", Json{{"tools", Json::array()}});
  ASSERT_TRUE(second.contains("error")) << base::dump_json(second);
  EXPECT_EQ(second["error"], "A dependency installation is already in progress. Wait for it to finish");
  mirror.release();
  EXPECT_EQ(h.answer(5)["ok"][0]["status"], "installed");
  h.close_input();
  EXPECT_EQ(h.wait(), 0);
}

}  // namespace

TEST(Headless, DeepNestingIsRefusedAndTheHostGoesOn) {
  auto home = kelvaro_test::fresh_dir("home");
  Headless h(home);
  std::string deep_objects;
  for (int i = 0; i < 600; ++i) deep_objects += "{\"a\":";
  deep_objects += "1" + std::string(600, '}');
  struct Case {
    std::string args;
    bool refused;
  };
  const Case cases[] = {
      {"[" + std::string(100000, '[') + std::string(100000, ']') + "]", true},
      {deep_objects, true},
      {"{\"a\":" + std::string(510, '[') + std::string(510, ']') + "}", false},
  };
  int id = 1;
  for (const auto& c : cases) {
    const std::string& args = c.args;
    h.send("{\"id\":" + std::to_string(id) + ",\"cmd\":\"pool_definitions\",\"args\":" + args + "}");
    auto line = h.line();
    ASSERT_TRUE(line) << "no answer: the host is gone";
    Json a;
    ASSERT_TRUE(base::parse_json(*line, a)) << *line;
    if (c.refused) {
      EXPECT_EQ(a["error"], "invalid request: JSON nested deeper than 512 levels") << base::dump_json(a);
      EXPECT_EQ(a["id"], Json()) << "the id of a refused text is never read";
    } else {
      EXPECT_TRUE(a.contains("ok")) << base::dump_json(a);
    }
    ++id;
  }
  EXPECT_TRUE(h.call(99, "pool_definitions").contains("ok"));
}

TEST(Headless, TheIdComesBackExactlyAsItsTextWasReceived) {
  auto home = kelvaro_test::fresh_dir("home");
  Headless h(home);
  const std::string ids[] = {
      "123456789012345678901234567890", "-98765432109876543210", "18446744073709551616", "1.0", "-0",
      "0.1000000000000000055511151231257827", "\"caf\\u00e9\"", "\"a\\/b\"", "7",
  };
  for (const auto& id : ids) {
    h.send("{\"cmd\":\"pool_definitions\", \"id\" :  " + id + " ,\"args\":{}}");
    auto line = h.line();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("{\"id\":" + id + ",\"ok\":", 0), 0u) << *line;
  }
  // A repeated key answers with the value the request is read with: the last.
  h.send(std::string(R"({"id":1,"id":2,"cmd":"pool_definitions"})"));
  auto line = h.line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("{\"id\":2,", 0), 0u) << *line;
}

// One table of request lines as clients write them, through the real host:
// each is answered once, under its id where it names a usable one, and the
// host goes on. A line that begins with a UTF-8 byte-order mark is the
// request after the mark.
TEST(Headless, EachRequestLineIsReadByTheSharedRulesAndAnsweredUnderItsId) {
  auto home = kelvaro_test::fresh_dir("home");
  Headless h(home);
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string line;
    std::string id;     // the answer's id as JSON text
    std::string error;  // empty: answered ok
  };
  const Case cases[] = {
      {bom + R"({"id":41,"cmd":"pool_definitions","args":{}})", "41", ""},
      {bom + R"({"id":"bom-text","cmd":"pool_definitions"})", "\"bom-text\"", ""},
      {bom + R"(  {"id":42,"cmd":"pool_definitions"})" + "\r", "42", ""},
      {R"({"id":43,"cmd":"pool_definitions","args":null})", "43", ""},
      {R"({"id":44,"cmd":"pool_definitions","args":[]})", "44", "invalid request: \"args\" must be an object"},
      {R"({"id":45,"cmd":"pool_definitions","args":"x"})", "45", "invalid request: \"args\" must be an object"},
      {R"({"id":46,"cmd":"pool_definitions","args":7})", "46", "invalid request: \"args\" must be an object"},
      {R"({"id":47,"args":{}})", "47", "invalid request: \"cmd\" must be a text"},
      {R"({"id":48,"cmd":1})", "48", "invalid request: \"cmd\" must be a text"},
      {R"({"cmd":"pool_definitions"})", "null", "invalid request: missing \"id\""},
      {R"([1,2])", "null", "invalid request: not a JSON object"},
      {bom + bom + R"({"id":49,"cmd":"pool_definitions"})", "null", "invalid request: not a JSON value"},
      {"{\"id\":50", "null", "invalid request: not a JSON value"},
      // A raw NUL is no JSON: not between two requests, not before junk, not
      // inside a text.
      {R"({"id":51,"cmd":"pool_definitions"})" + std::string(1, '\0') + R"({"id":52,"cmd":"pool_definitions"})",
       "null", "invalid request: not a JSON value"},
      {R"({"id":53,"cmd":"pool_definitions"})" + std::string(1, '\0') + " junk", "null",
       "invalid request: not a JSON value"},
      {R"({"id":54,"cmd":"pool_)" + std::string(1, '\0') + R"(definitions"})", "null",
       "invalid request: not a JSON value"},
  };
  for (const auto& c : cases) {
    h.send(c.line);
    auto line = h.line();
    ASSERT_TRUE(line) << "no answer to " << c.line;
    Json a;
    ASSERT_TRUE(base::parse_json(*line, a)) << *line;
    EXPECT_EQ(line->rfind("{\"id\":" + c.id + ",", 0), 0u) << c.line << " -> " << *line;
    if (c.error.empty()) {
      EXPECT_TRUE(a.contains("ok")) << c.line << " -> " << *line;
    } else {
      EXPECT_EQ(a["error"], c.error) << c.line << " -> " << *line;
    }
  }
  EXPECT_TRUE(h.call(99, "pool_definitions").contains("ok"));
}

// A request line as long as the cap is served; one byte more is refused
// under id null without the host holding it, and the next line is answered.
TEST(Headless, ALineOverTheCapIsRefusedAndTheHostGoesOn) {
  auto home = kelvaro_test::fresh_dir("home");
  Headless h(home);
  auto padded = [](int id, std::size_t length) {
    std::string head = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"pool_definitions\",\"pad\":\"";
    std::string tail = "\"}";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
  };
  const std::size_t cap = host::headless::kMaxRequestLine;
  // Reading and parsing 64 MiB takes the host a while on a busy machine:
  // each answer is awaited by its id, with a bound no load reaches.
  const auto slow = std::chrono::milliseconds(180s);
  h.send(padded(1, cap));
  h.send(padded(2, cap + 1));
  EXPECT_TRUE(h.answer(1, slow).contains("ok"));
  EXPECT_EQ(base::dump_json(h.answer(Json(), slow)),
            base::dump_json(Json{{"id", nullptr}, {"error", host::headless::line_too_long_error()}}));
  EXPECT_TRUE(h.call(3, "pool_definitions").contains("ok"));
  for (const auto& other : h.others) ADD_FAILURE() << "another answer: " << base::dump_json(other).substr(0, 200);
}

TEST(Headless, HelpPrintsEachOptionOnItsOwnLineAndExitsWithZero) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"},
                                        {"--resource-dir", "/nowhere", "--help"}}) {
    Headless h(kelvaro_test::fresh_dir("home"), args);
    std::string out;
    while (auto l = h.line()) out += *l + "\n";
    EXPECT_EQ(h.wait(), 0) << args.front();
    for (const char* option : {"--bilibili-login-origin", "--bilibili-api-origin", "--bilibili-site-url",
                               "--distribution-base", "--resource-dir", "--tracker-list-origin",
                               "--update-public-key", "--help"}) {
      std::size_t at = out.find(std::string("  ") + option + " ");
      ASSERT_NE(at, std::string::npos) << option << " in\n" << out;
      EXPECT_TRUE(at > 0 && out[at - 1] == '\n') << option << " begins its own line";
      const std::string rest = out.substr(at + 2, out.find('\n', at) - at - 2);
      EXPECT_GT(rest.size(), std::string(option).size() + 4) << option << " has its description";
    }
  }
  // "--help" as the value of an option is that option's value.
  Headless value(kelvaro_test::fresh_dir("home"), {"--distribution-base", "--help"});
  EXPECT_EQ(value.wait(), 2);
  EXPECT_NE(value.stderr_text().find("--distribution-base"), std::string::npos);
}
