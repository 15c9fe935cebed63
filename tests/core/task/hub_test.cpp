// The whole hub with real child processes, a real SQLite file and real log
// files: submit, run, cancel, promote, prepare, restart.

#include "core/task/hub.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <regex>
#include <set>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>

#include "core/runtime.hpp"
#include "core/task/recovery.hpp"
#include "core/task/state.hpp"
#include "core/settings.hpp"
#include "support/database_lock.hpp"
#include "support/env.hpp"
#include "support/process_group.hpp"
#include "task_fixtures.hpp"

using namespace core::task;
using namespace task_test;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Starts the coroutine on the core runtime and blocks the calling test thread until it has ended.
// With use_future an exception thrown inside the coroutine comes out of get() and fails the test
// there.
template <typename T>
T run(asio::awaitable<T> aw) {
  return core::runtime::spawn(std::move(aw), asio::use_future).get();
}

// Polls every 50 ms until the predicate holds or the limit has passed, for effects that no event
// announces. The call after the loop counts a condition that came true during the last sleep, and
// makes sure the predicate is asked at least once even with a limit of zero.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// A file's birth time in nanoseconds (0 where the file system does not
// tell it).
long long born_of(const fs::path& p) {
  struct statx stx {};
  // A successful statx does not promise a birth time, so the returned mask is checked as well;
  // without that an unfilled field would be taken for a real time.
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME, &stx) != 0 || !(stx.stx_mask & STATX_BTIME)) return 0;
  // Seconds and nanoseconds are joined in one 64-bit number: 2 s and 5 ns give 2000000005.
  return stx.stx_btime.tv_sec * 1'000'000'000LL + stx.stx_btime.tv_nsec;
}

// Builds a task that runs the script through sh -c. An argument appended to args after this call
// becomes $0 of the script, which the crash test below uses to pass a path. The tool name is what
// the logged command line shows after the "$".
TaskSpec shell(const std::string& script, Pool pool = Pool::Download) {
  auto s = spec("/bin/sh", {"-c", script}, pool);
  s.tool = "sh";
  return s;
}

// Gives each test its own directory, database, log directory and sink. The members are initialized
// in declaration order, so dir has to stay above logs. The sink is shared with the hub, and its
// recorded events stay readable after the hub is closed or reset.
class HubTest : public ::testing::Test {
 protected:
  fs::path dir = kelvaro_test::fresh_dir("hub");
  fs::path logs = dir / "logs";
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::optional<TaskHub> hub;

  // Opens the database in dir and puts a new hub over it. Tests call it again after close() to
  // play a restart, or to get other slot counts. The hub receives the sink, dir and logs as they
  // are at this moment, so a test that replaces them must do so before the call.
  void start(std::uint64_t download = 3, std::uint64_t local = 2) {
    auto store = TaskStore::open(dir / "tasks.db");
    ASSERT_TRUE(store) << store.error();
    hub = TaskHub::create(std::move(store).value(), sink, download, local, logs, core::AppHandle{});
  }
  void SetUp() override { start(); }
  // Cancels before closing, because a child can outlive close(), as the restart test shows, and
  // some scripts here sleep for minutes. A test that has reset the hub leaves nothing to do.
  void TearDown() override {
    if (hub) {
      hub->cancel_all();
      hub->close();
    }
  }
  std::vector<std::string> log_texts(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& l : sink->logs(id)) out.push_back(l.line);
    return out;
  }
};

}  // namespace

// Runs four endings through the same checks. An exit code is expected only where the process
// exited by itself; death by a signal and a failed start both give an empty code.
TEST_F(HubTest, ProcessesEndAsTheirExitSaysWithTheCommandLineAndSummaryInTheLog) {
  struct Case {
    TaskSpec spec;
    TaskStatus status;
    std::optional<int> code;
    const char* summary;  // last log line, or nullptr for none
  } cases[] = {
      {shell("echo out; echo err >&2"), TaskStatus::Success, 0, "Process exited (exit code 0) → success"},
      {shell("exit 2"), TaskStatus::Failed, 2, "Process exited (exit code 2) → failed"},
      {shell("kill -9 $$"), TaskStatus::Failed, std::nullopt, "Process exited (exit code None) → failed"},
      {spec((dir / "no-such-tool").string(), {"x"}), TaskStatus::Failed, std::nullopt, nullptr},
  };
  std::vector<std::string> ids;
  for (auto& c : cases) {
    // Both are copied now because the spec is moved into submit() two lines further on.
    auto argv = c.spec.argv_redacted;
    auto tool = c.spec.tool;
    auto id = hub->submit(std::move(c.spec));
    ids.push_back(id);
    // The pattern is that of a random (version 4) UUID: the third group begins with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    // The awaited status is a final one, so the last recorded change read next is the finished
    // record.
    ASSERT_TRUE(sink->wait_status(id, c.status)) << id;
    auto rec = sink->changes(id).back();
    EXPECT_EQ(rec.exit_code, c.code);
    ASSERT_TRUE(rec.log_path);
    auto lines = log_lines(*rec.log_path);
    ASSERT_FALSE(lines.empty());
    std::string cmd = "[system] $ " + tool + " ";
    // Joins the arguments with single spaces and none before the first: tool "sh" with {"-c",
    // "exit 2"} gives "[system] $ sh -c exit 2".
    for (size_t i = 0; i < argv.size(); ++i) cmd += (i ? " " : "") + argv[i];
    EXPECT_EQ(lines.front(), cmd);
    if (c.summary) {
      EXPECT_EQ(lines.back(), std::string("[system] ") + c.summary);
    } else {
      // A tool that cannot be started leaves the command line and the error in the file, and no
      // exit summary. Only the error is also sent as an event, which is why it carries the first
      // sequence number.
      EXPECT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines.back(), "[system] Failed to start: No such file or directory");
      auto ev = sink->logs(id);
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].seq, 1u);
      EXPECT_EQ(ev[0].stream, LogStream::System);
    }
  }
  auto ok = sink->logs(ids[0]);
  ASSERT_EQ(ok.size(), 2u);
  // The two lines come from different streams, so their order relative to each other is not fixed;
  // comparing sets leaves it open.
  std::set<std::pair<std::string, LogStream>> seen{{ok[0].line, ok[0].stream}, {ok[1].line, ok[1].stream}};
  EXPECT_EQ(seen, (std::set<std::pair<std::string, LogStream>>{{"out", LogStream::Stdout}, {"err", LogStream::Stderr}}));
}

TEST_F(HubTest, LinesAreDecodedAndAFinalLineWithoutLineFeedArrives) {
  // The raw string keeps the backslashes for printf. The first line holds GBK bytes, the second a
  // UTF-16 byte order mark and a little-endian "A". The third ends in two carriage returns, both
  // dropped, and the blank line after it must arrive as an empty one. The last has no line feed
  // and is delivered when the output ends.
  auto id = hub->submit(shell(R"(printf '\304\343\272\303\r\n'; printf '\377\376A\000\n'; printf 'a\r\r\n\n'; printf tail)"));
  ASSERT_TRUE(sink->wait_status(id, TaskStatus::Success));
  EXPECT_THAT(log_texts(id), ElementsAre("你好", "A", "a", "", "tail"));
}

TEST_F(HubTest, AFastChildsOutputArrivesWholeAndInOrder) {
  // Far more output than the pipe and the hub's batch limit hold at once.
  const size_t n = 200000;
  // The numbers run from 0 to n - 1, so the line at index i must carry the number i.
  auto id = hub->submit(spec("/usr/bin/seq", {"-f", "line %.0f ........................................", "0",
                                              std::to_string(n - 1)}));
  ASSERT_TRUE(sink->wait_status(id, TaskStatus::Success, 120s));
  auto ev = sink->logs(id);
  ASSERT_EQ(ev.size(), n);
  for (size_t i = 0; i < ev.size(); ++i) {
    // Sequence numbers start at 1 and have no gaps, so a lost or doubled line shows at the first
    // index it shifts.
    ASSERT_EQ(ev[i].seq, i + 1);
    ASSERT_EQ(ev[i].line.substr(0, ev[i].line.find(' ', 5)), "line " + std::to_string(i));
  }
  auto lines = log_lines(*sink->changes(id).back().log_path);
  // The file has two lines more than the output: the command line at the top and the exit summary
  // at the end.
  EXPECT_EQ(lines.size(), n + 2);
}

TEST_F(HubTest, ChildGetsPathAndProxyFromTheSettingsAndTheWorkingDirectory) {
  core::settings::AppSettings settings;
  // The surrounding blanks are deliberate: the child must see the address without them in all
  // three variables.
  settings.proxy = "  http://127.0.0.1:9  ";
  ASSERT_TRUE(core::settings::persist_app_settings(core::AppHandle{}, settings));
  // The read must meet the end of input at once and leave x empty. If the child had an open input
  // that nobody writes to, the script would hang here and never succeed.
  auto s = shell("echo \"$PATH|$HTTP_PROXY|$HTTPS_PROXY|$ALL_PROXY|$(pwd)\"; read x; echo \"stdin:$x\"");
  s.path_env = "/usr/bin:/bin:/custom";
  // The test does not create this directory itself, so the pwd in the output also shows that it
  // was made before the child started.
  s.working_dir = dir / "made/here";
  auto id = hub->submit(std::move(s));
  ASSERT_TRUE(sink->wait_status(id, TaskStatus::Success));
  EXPECT_THAT(log_texts(id), ElementsAre("/usr/bin:/bin:/custom|http://127.0.0.1:9|http://127.0.0.1:9|"
                                         "http://127.0.0.1:9|" +
                                             (dir / "made/here").string(),
                                         "stdin:"));
}

TEST_F(HubTest, CancelKillsTheWholeTreeAndEndsCanceled) {
  fs::create_directories(dir / "scratch");
  // The script grows to five processes: the shell, a subshell with two sleeps, and a third sleep.
  // Since the shell leads its own process group, $$ is also the group id by which the test counts
  // them.
  auto s = shell("(sleep 300 & sleep 300 & wait) & sleep 300 & echo \"pgid $$\"; wait");
  s.cleanup = dir / "scratch";
  auto id = hub->submit(std::move(s));
  ASSERT_TRUE(sink->wait_logs(id));
  // Skips the five characters of "pgid ", so "pgid 4242" yields 4242.
  int pgid = std::stoi(sink->logs(id)[0].line.substr(5));
  // The cancel has to wait until most of the tree exists, or the test would only show that a lone
  // shell can be killed.
  ASSERT_TRUE(eventually([&] { return kelvaro_test::live_group_members(pgid) >= 4; })) << kelvaro_test::live_group_members(pgid);
  hub->cancel(id);
  ASSERT_TRUE(sink->wait_status(id, TaskStatus::Canceled));
  auto ch = sink->changes(id);
  // The change before the last one must be Canceling: a cancel of a running task is published in
  // two steps, first the request and then the end.
  EXPECT_EQ(ch[ch.size() - 2].status, TaskStatus::Canceling);
  EXPECT_FALSE(ch.back().exit_code);
  EXPECT_EQ(log_lines(*ch.back().log_path).back(), "[system] Process exited (exit code None) → canceled");
  EXPECT_TRUE(eventually([&] { return kelvaro_test::live_group_members(pgid) == 0; })) << "left: " << kelvaro_test::live_group_members(pgid);
  // Removed right after the final record is published.
  EXPECT_TRUE(eventually([&] { return !fs::exists(dir / "scratch"); }));
}

TEST_F(HubTest, OneSlotRunsTasksInQueueOrderWithPromotionAndQueuedCancel) {
  // The hub made by SetUp has more than one slot, so it is closed and replaced by one with a
  // single slot for each pool.
  hub->close();
  start(1, 1);
  auto gate = dir / "gate";
  // This task occupies the only slot until the gate file appears, which keeps the other three
  // queued while they are reordered.
  auto first = hub->submit(shell("while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done"));
  auto b = hub->submit(shell("true"));
  auto c = hub->submit(shell("true"));
  auto d = hub->submit(shell("true"));
  // The queue goes from b, c, d to d, b, c, and the cancel then leaves d, b.
  hub->promote(d);
  hub->cancel(c);
  ASSERT_TRUE(sink->wait_status(c, TaskStatus::Canceled));
  auto canceled = sink->changes(c).back();
  // A task canceled in the queue never ran, so it has neither a start time nor a log.
  EXPECT_FALSE(canceled.started_at);
  EXPECT_FALSE(canceled.log_path);
  EXPECT_EQ(sink->changes(b).back().status, TaskStatus::Queued);
  std::ofstream(gate) << "";
  // b is last in the queue, so its success means that every start has been recorded.
  ASSERT_TRUE(sink->wait_status(b, TaskStatus::Success));
  std::vector<std::string> start_order;
  // The order in which the Running changes were published is the order of the starts. The exact
  // match below also requires that each task is reported as Running once and that c never is.
  for (const auto& e : sink->events())
    if (auto* ch = std::get_if<TaskEvent::Changed>(&e.value); ch && ch->envelope.status == TaskStatus::Running)
      start_order.push_back(ch->envelope.id);
  EXPECT_THAT(start_order, ElementsAre(first, d, b));
  EXPECT_FALSE(fs::exists(logs / (c + ".log")));
}

TEST_F(HubTest, CarriageReturnProgressArrivesWhileTheLineIsStillOpen) {
  auto gate = dir / "gate";
  // Redrawn the way yt-dlp does it: each value after a carriage return.
  auto s = shell("printf '\\rp=10\\rp=20'; while [ ! -e '" + gate.string() +
                 "' ]; do sleep 0.05; done; printf '\\rp=30\\n'");
  // Looks only at the text behind the last carriage return, so "\rp=10\rp=20\rp=30" gives the
  // single value 30. Text without a carriage return is taken whole, and anything not starting with
  // "p=" gives no progress.
  s.progress_parser = [](std::string_view l) {
    std::vector<TaskProgress> out;
    auto cr = l.rfind('\r');
    auto last = cr == std::string_view::npos ? l : l.substr(cr + 1);
    if (last.rfind("p=", 0) == 0) out.push_back({std::stod(std::string(last.substr(2))), std::nullopt});
    return out;
  };
  auto id = hub->submit(std::move(s));
  ASSERT_TRUE(sink->wait_progress(id))
      << "progress must flow before the line feed";
  // The first printf has written p=20 too, but only p=10 is closed by a following carriage return.
  // The value 20 stays pending until the gate opens and the next carriage return arrives, so the
  // snapshot below still shows 10.
  EXPECT_EQ(sink->progress(id)[0].percent, 10.0);
  // Progress is reported from the open line, while a log event needs the complete one.
  EXPECT_TRUE(sink->logs(id).empty());
  auto snap = run(hub->snapshot());
  ASSERT_FALSE(snap.empty());
  EXPECT_EQ(snap[0].progress, (TaskProgress{10.0, std::nullopt}));
  std::ofstream(gate) << "";
  ASSERT_TRUE(sink->wait_status(id, TaskStatus::Success));
  // The log receives one line with its carriage returns kept; the redraws are not split into lines
  // of their own.
  EXPECT_THAT(log_texts(id), ElementsAre("\rp=10\rp=20\rp=30"));
  std::vector<double> values;
  for (const auto& p : sink->progress(id)) values.push_back(*p.percent);
  EXPECT_THAT(values, ElementsAre(10.0, 20.0, 30.0)) << "segments live, then the whole line once";
}

TEST_F(HubTest, PreparationReportsLinesAndHandsOverTheFinalArguments) {
  auto tmp = dir / "prep-tmp";
  // This script never runs, because the arguments returned by the preparation take its place.
  auto s = shell("unused");
  // The captures of a coroutine lambda live in the function object and not in the coroutine frame,
  // so the hub must keep this object alive until the step has ended. The reporter is a by-value
  // parameter and therefore does live in the frame.
  s.preparation = [tmp](PreparationReporter report) -> asio::awaitable<base::Result<PreparedLaunch>> {
    report("checking");
    // The wait suspends the step, so the hub is tested with a preparation that does not finish in
    // one go.
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    fs::create_directories(tmp);
    // Hands over the real arguments, the form of them that may be shown, and the directory to
    // remove. The ls in the script succeeds only if that directory still exists while the child
    // runs.
    co_return PreparedLaunch{{"-c", "echo prepared; ls '" + tmp.string() + "' >/dev/null && echo tmp-exists"},
                             {"-c", "***"},
                             CleanupDir(tmp)};
  };
  auto id = hub->submit(std::move(s));
  ASSERT_TRUE(sink->wait_status(id, TaskStatus::Success));
  auto ch = sink->changes(id);
  ASSERT_GE(ch.size(), 4u);
  // The change at index 1 announces the preparation. The next one is Running and must have dropped
  // that progress and taken over the redacted arguments.
  EXPECT_EQ(ch[1].progress, (TaskProgress{std::nullopt, "Preparing task"}));
  EXPECT_EQ(ch[2].status, TaskStatus::Running);
  EXPECT_FALSE(ch[2].progress);
  EXPECT_EQ(ch[2].argv_redacted, (std::vector<std::string>{"-c", "***"}));
  EXPECT_THAT(log_texts(id), ElementsAre("checking", "prepared", "tmp-exists"));
  // The reported line stands above the command line, since the arguments are known only after the
  // preparation has ended.
  EXPECT_THAT(log_lines(*ch.back().log_path),
              ElementsAre("[stdout] checking", "[system] $ sh -c ***", "[stdout] prepared", "[stdout] tmp-exists",
                          "[system] Process exited (exit code 0) → success"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(tmp); }));
}

TEST_F(HubTest, CancelDuringPreparationDropsTheStepAndItsResources) {
  auto held = dir / "held-by-step";
  fs::create_directories(held);
  auto s = shell("unused");
  s.preparation = [held](PreparationReporter report) -> asio::awaitable<base::Result<PreparedLaunch>> {
    // Lives in the coroutine frame, so the directory goes away when the suspended step is
    // destroyed, not only when it returns.
    CleanupDir mine(held);
    report("waiting for metadata");
    // The hour is far beyond the test's waits, so only the cancel can end the step.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
    co_return base::err("never");
  };
  auto id = hub->submit(std::move(s));
  ASSERT_TRUE(sink->wait_logs(id));
  hub->cancel(id);
  ASSERT_TRUE(sink->wait_status(id, TaskStatus::Canceled));
  auto rec = sink->changes(id).back();
  EXPECT_FALSE(rec.exit_code);
  EXPECT_FALSE(rec.progress);
  // No process was started, so the log has neither a command line nor an exit summary.
  EXPECT_THAT(log_lines(*rec.log_path), ElementsAre("[stdout] waiting for metadata"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(held); })) << "the dropped step must release what it holds";
}

TEST_F(HubTest, AFailingPreparationFailsTheTask) {
  auto s = shell("unused");
  s.preparation = [](PreparationReporter) -> asio::awaitable<base::Result<PreparedLaunch>> {
    co_return base::err("torrent has no files");
  };
  auto id = hub->submit(std::move(s));
  ASSERT_TRUE(sink->wait_status(id, TaskStatus::Failed));
  // The error text of the step becomes the task's only log event, sent on the system stream.
  EXPECT_THAT(log_texts(id), ElementsAre("torrent has no files"));
  EXPECT_EQ(sink->logs(id)[0].stream, LogStream::System);
}

TEST_F(HubTest, HistorySurvivesARestartAndActiveTasksBecomeInterrupted) {
  auto done = hub->submit(shell("echo hi"));
  ASSERT_TRUE(sink->wait_status(done, TaskStatus::Success));
  // With exec the shell turns into the sleep, so the printed number stays valid as process and
  // group id.
  auto running = hub->submit(shell("echo \"pgid $$\"; exec sleep 300"));
  ASSERT_TRUE(sink->wait_logs(running));
  int pgid = std::stoi(sink->logs(running)[0].line.substr(5));
  auto before = run(hub->snapshot());
  ASSERT_EQ(before.size(), 2u);
  // The snapshot lists the newest task first.
  EXPECT_EQ(before[0].id, running);
  // The process ends without the hub noticing: a crash of the application.
  hub->close();
  hub.reset();
  ::kill(-pgid, SIGKILL);
  // Gives the killed process time to disappear before the next hub opens the same database.
  std::this_thread::sleep_for(200ms);

  auto sink2 = std::make_shared<RecordingSink>();
  // The sink has to be replaced before start(), which hands it to the new hub. The events of the
  // first run then cannot be mistaken for those of the second.
  sink = sink2;
  start();
  auto after = run(hub->snapshot());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, running);
  EXPECT_EQ(after[0].status, TaskStatus::Interrupted);
  // Nobody saw when the task ended, so no end time is made up for it.
  EXPECT_FALSE(after[0].finished_at);
  // Apart from the status and the cleared progress, the interrupted record must equal the one from
  // before the restart.
  auto expected = before[0];
  expected.status = TaskStatus::Interrupted;
  expected.progress.reset();
  EXPECT_EQ(after[0], expected);
  EXPECT_EQ(after[1], before[1]);

  // The repeated id is answered once, and the answer keeps the order of the request.
  auto deleted = run(hub->delete_tasks({running, done, running}));
  EXPECT_THAT(deleted, ElementsAre(running, done));
  EXPECT_FALSE(fs::exists(*before[0].log_path));
  EXPECT_FALSE(fs::exists(*before[1].log_path));
  EXPECT_TRUE(run(hub->snapshot()).empty());
}

TEST_F(HubTest, AGoneHubStillGivesIdsRemovesCleanupAndAnswersEmpty) {
  hub->close();
  std::this_thread::sleep_for(50ms);
  fs::create_directories(dir / "scratch");
  auto s = shell("true");
  s.cleanup = dir / "scratch";
  auto id = hub->submit(std::move(s));
  EXPECT_EQ(id.size(), 36u);
  // Checked without polling: the directory must be gone by the time submit() returns, because no
  // hub is left to remove it later.
  EXPECT_FALSE(fs::exists(dir / "scratch"));
  EXPECT_TRUE(run(hub->snapshot()).empty());
  EXPECT_TRUE(run(hub->delete_tasks({id})).empty());
  hub->cancel(id);  // harmless
}

namespace {

// Stands in for the application's host and keeps what is emitted as text. post() runs the function
// at once on the calling thread, so an event is recorded by the time the sink's emit() returns,
// whether it was posted or sent directly.
class RecordingHost final : public core::Host {
 public:
  std::vector<std::pair<std::string, std::string>> emitted;
  void emit(const std::string& event, const base::Json& payload) override {
    emitted.emplace_back(event, base::dump_json(payload));
  }
  void post(std::function<void()> fn) override { fn(); }
  void exit(int) override {}
};

}  // namespace

TEST(UiEventSink, PublishesEachEventAsTaskEventWithItsJson) {
  auto host = std::make_shared<RecordingHost>();
  UiEventSink sink(core::AppHandle{host});
  sink.emit(TaskEvent{TaskEvent::Log{"id", LogStream::Stderr, "x", 7}});
  ASSERT_EQ(host->emitted.size(), 1u);
  EXPECT_EQ(host->emitted[0].first, "task-event");
  EXPECT_EQ(host->emitted[0].second,
            R"({"type":"log","data":{"taskId":"id","stream":"stderr","line":"x","seq":7}})");
  // A sink without a host must drop the event quietly; getting past the next line is the whole
  // check.
  UiEventSink without_host{core::AppHandle{}};
  without_host.emit(TaskEvent{TaskEvent::Log{"id", LogStream::Stderr, "x", 8}});
}

// ---------------------------------------------------------------- durable submissions

namespace {

// Runs one statement on the test's own connection to the database file.
void exec_sql(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  // ASSERT_EQ leaves only this helper, not the test that called it, and it needs a function
  // returning void.
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  // SQLite allocated the message, so it is released with sqlite3_free, which accepts null when
  // there was no error.
  sqlite3_free(error);
  sqlite3_close(h);
}

int row_count(const fs::path& db) {
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT count(*) FROM tasks", -1, &st, nullptr);
  // A query that gives no row yields -1, so a failed read cannot pass for an empty table.
  int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(h);
  return n;
}

}  // namespace

TEST(DurableSubmit, TheRecordIsCommittedBeforeTheIdIsGivenAndTravelsWithTheTask) {
  auto dir = kelvaro_test::fresh_dir("durable");
  std::shared_ptr<RecordStore> store = std::make_shared<TaskStore>(TaskStore::open(dir / "tasks.db").value());
  // Nobody serves this queue, so the id can only come back if the record is written by the
  // submission itself and not by the hub's loop.
  auto queue = std::make_shared<HubQueue>();  // a hub that has not looked yet
  TaskHub hub(queue, store, system_effects());
  auto s = shell("true");
  s.title = "Download https://u:pw@h/v";
  auto id = hub.submit_durable(std::move(s));
  ASSERT_TRUE(id) << id.error();
  // A second store on the same file sees only what has been committed.
  TaskStore reader = TaskStore::open(dir / "tasks.db").value();
  auto row = reader.get(*id);
  // Two levels are checked: the read itself can fail, and a read that worked can still find no
  // row.
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error());
  EXPECT_EQ((*row)->status, TaskStatus::Queued);
  EXPECT_EQ((*row)->title, "Download https://***@h/v");
  auto msg = queue->try_receive();
  ASSERT_TRUE(msg);
  auto* submit = std::get_if<HubMsg::Submit>(&msg->value);
  ASSERT_TRUE(submit && submit->record);
  EXPECT_EQ(submit->id, *id);
  EXPECT_EQ(*submit->record, **row);  // the hub publishes this record without writing it again
}

TEST_F(HubTest, ABatchIsStoredWholeOrNotAtAll) {
  // The database itself refuses one record of the batch.
  exec_sql(dir / "tasks.db",
           "CREATE TRIGGER refuse BEFORE INSERT ON tasks WHEN NEW.title = 'refused' "
           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  auto temp = kelvaro_test::fresh_dir("batch-temp");
  std::vector<TaskSpec> specs;
  for (const char* title : {"first", "refused", "third"}) {
    auto s = shell("true");
    s.title = title;
    specs.push_back(std::move(s));
  }
  // The directory belongs to the third task, not to the refused one, so its removal shows that the
  // whole batch is released.
  specs[2].cleanup = temp;
  auto refused = hub->submit_all(std::move(specs));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("could not be recorded"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("database or disk is full"), std::string::npos) << refused.error();
  // "first" was acceptable to the trigger and still must not remain, so the inserts stand or fall
  // together.
  EXPECT_EQ(row_count(dir / "tasks.db"), 0);
  EXPECT_FALSE(fs::exists(temp));  // nothing runs, nothing stays

  std::vector<TaskSpec> fine;
  fine.push_back(shell("true"));
  fine.push_back(shell("true"));
  // The trigger is still in place but does not match these titles; the hub must go on working
  // after a refused batch.
  auto ids = hub->submit_all(std::move(fine));
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 2u);
  for (const auto& id : *ids) EXPECT_TRUE(sink->wait_status(id, TaskStatus::Success)) << id;
  EXPECT_EQ(row_count(dir / "tasks.db"), 2);
}

TEST_F(HubTest, ASubmissionTheHubCannotTakeIsAnErrorAndLeavesNoRow) {
  hub->close();
  std::this_thread::sleep_for(100ms);
  auto temp = kelvaro_test::fresh_dir("gone-temp");
  auto s = shell("true");
  s.cleanup = temp;
  auto id = hub->submit_durable(std::move(s));
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().find("could not be recorded"), std::string::npos) << id.error();
  EXPECT_EQ(row_count(dir / "tasks.db"), 0);
  EXPECT_FALSE(fs::exists(temp));
  // With the hub gone, TearDown has nothing left to cancel or close.
  hub.reset();
}

TEST_F(HubTest, AFailedWriteOfALaterChangeIsALogLineAndTheLiveRecordStaysRight) {
  auto id = hub->submit_durable(shell("echo hi"));
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(sink->wait_status(*id, TaskStatus::Success));
  // From now on every write of the task is refused by the database.
  exec_sql(dir / "tasks.db",
           "CREATE TRIGGER refuse BEFORE UPDATE ON tasks BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;"
           "CREATE TRIGGER refuse_insert BEFORE INSERT ON tasks BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
  // After shutdown() a new submission is canceled at once, which makes two refused writes and so
  // the two log lines awaited below.
  hub->shutdown();
  auto second = hub->submit(shell("true"));  // recorded and canceled at once; neither write lands
  ASSERT_TRUE(sink->wait_logs(second, 2));
  auto lines = log_texts(second);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::HasSubstr("could not be recorded"));
  auto snap = run(hub->snapshot());
  ASSERT_EQ(snap.size(), 1u);  // only stored records are listed
  EXPECT_EQ(snap[0].id, *id);
}

// The host and the tool end together (a power cut, a logout): what the
// watch saw the tool hold open was kept with the task, and the next start
// removes it while the name still stands for it.
TEST_F(HubTest, WhatTheToolWasSeenWritingIsRemovedAfterACrashThatTookTheToolAlong) {
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced since" : "still there");
    hub->close();
    hub.reset();
    dir = kelvaro_test::fresh_dir("hub");
    logs = dir / "logs";
    // The test keeps its own pointer to the store so that it can ask for the saved outputs while
    // the hub is running.
    auto store = std::shared_ptr<RecordStore>(std::make_shared<TaskStore>(TaskStore::open(dir / "tasks.db").value()));
    hub = TaskHub::create(store, sink, 3, 2, logs, core::AppHandle{});
    const fs::path out = dir / "out" / "half.mkv";
    fs::create_directories(out.parent_path());
    // Opens the path in $0 on descriptor 3 and keeps it open across the exec, so the sleep holds
    // the half-written file for as long as it lives.
    auto s = shell("echo \"pgid $$\"; exec 3>\"$0\"; echo begun >&3; exec sleep 300");
    s.args.push_back(out.string());
    s.removable_outputs = {{out, ""}};
    auto id = hub->submit(std::move(s));
    ASSERT_TRUE(sink->wait_logs(id));
    const int pgid = std::stoi(sink->logs(id)[0].line.substr(5));
    // Killing the tool earlier could come before the file was recorded as written, and recovery
    // would then have nothing to go by.
    ASSERT_TRUE(eventually([&] {
      auto kept = store->active_outputs();
      return kept && kept->size() == 1 && kept->front().outputs.size() == 1 && kept->front().outputs[0].written;
    }));
    // The hub goes first, so it cannot see the tool die and record an ordinary end for the task.
    hub->close();
    hub.reset();
    ::kill(-pgid, SIGKILL);
    ASSERT_TRUE(kelvaro_test::group_gone(pgid));
    if (replaced) {
      // The new file may get the freed inode's number; it is born later
      // (a clock tick later at least, which is waited for).
      const auto first = born_of(out);
      // Recreates the file until its birth time differs from the old one. Where the file system
      // tells no birth time both values are 0, so the loop runs out after 1000 rounds and the
      // assertion below fails.
      for (int i = 0; i < 1000 && born_of(out) == first; ++i) {
        fs::remove(out);
        kelvaro_test::write_file(out, "the user's file");
        if (born_of(out) == first) std::this_thread::sleep_for(1ms);
      }
      ASSERT_NE(born_of(out), first);
    }

    // The next start: its recovery step, then the hub (as the app's start).
    {
      // The block closes this store before start() opens the file again. Recovery has to come
      // before the hub, as it needs the records the last run left active.
      auto next = TaskStore::open(dir / "tasks.db").value();
      (void)recover_interrupted_run(&next, *system_effects(), dir / "groups");
    }
    start();
    EXPECT_EQ(run(hub->snapshot()).at(0).status, TaskStatus::Interrupted);
    const auto log = read_file(logs / (id + ".log"));
    if (replaced) {
      // The path is the same but the file is another one, so recovery must leave it alone and must
      // not claim a removal in the log.
      EXPECT_EQ(read_file(out), "the user's file");
      EXPECT_EQ(log.find("Removed the unfinished output file"), std::string::npos) << log;
    } else {
      EXPECT_FALSE(fs::exists(out));
      EXPECT_NE(log.find("[system] Removed the unfinished output file " + out.string() + "\n"), std::string::npos)
          << log;
    }
  }
}

// ---------------------------------------------------------------- another process holding the file

namespace {

// The status column of a task's row as another reader of the file sees it
// ("<no row>" for none); a lock held for writing lets it read.
std::string stored_status(const fs::path& db, const std::string& id) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT status FROM tasks WHERE id = ?1", -1, &st, nullptr);
  // SQLITE_TRANSIENT makes SQLite take its own copy of the id.
  sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  std::string out = "<no row>";
  // The column text belongs to the statement, so it is copied into the string before the statement
  // is finalized.
  if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// An absent task gives an empty optional, which compares unequal to every status, so callers can
// compare the result directly.
std::optional<TaskStatus> status_in(const std::vector<TaskEnvelope>& list, const std::string& id) {
  for (const auto& e : list)
    if (e.id == id) return e.status;
  return std::nullopt;
}

}  // namespace

// A backup or the sqlite3 shell holds tasks.db longer than any wait for
// its lock: the ends of tasks, and a deletion after them, wait in order and
// land once it lets go; the deleted task's log goes only then.
TEST_F(HubTest, TaskEndsTheLockOfAnotherProcessRefusesLandInOrderOnceItIsGone) {
  const auto db = dir / "tasks.db";
  const auto gate = dir / "gate";
  const std::string wait_gate = "while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done";
  auto kept = hub->submit_durable(shell(wait_gate));
  auto deleted = hub->submit_durable(shell(wait_gate));
  ASSERT_TRUE(kept && deleted);
  ASSERT_TRUE(sink->wait_status(*kept, TaskStatus::Running));
  ASSERT_TRUE(sink->wait_status(*deleted, TaskStatus::Running));

  // The lock is taken only when both tasks are Running, so "running" is the last status the file
  // can hold while it is locked.
  kelvaro_test::DatabaseLock lock(db);
  ASSERT_TRUE(lock.held());
  kelvaro_test::write_file(gate, "");
  ASSERT_TRUE(sink->wait_status(*kept, TaskStatus::Success));
  ASSERT_TRUE(sink->wait_status(*deleted, TaskStatus::Success));
  // The path is fetched before the deletion and used afterwards to see when the log goes.
  const auto deleted_log = *sink->changes(*deleted).back().log_path;
  // The deletion is answered while the row is still in the file; the hub's snapshot leaves the
  // task out from here on.
  EXPECT_EQ(run(hub->delete_tasks({*deleted})), std::vector<std::string>{*deleted});
  auto snap = run(hub->snapshot());
  EXPECT_EQ(status_in(snap, *kept), TaskStatus::Success);
  EXPECT_EQ(status_in(snap, *deleted), std::nullopt);
  EXPECT_EQ(stored_status(db, *kept), "running");  // nothing written yet
  EXPECT_EQ(stored_status(db, *deleted), "running");
  // The log stays as long as its row does, so a stop at this point would not leave a record
  // without its log.
  EXPECT_TRUE(fs::exists(deleted_log));
  ASSERT_TRUE(lock.release());  // it held the file all along

  EXPECT_TRUE(eventually([&] { return stored_status(db, *kept) == "success"; }));
  EXPECT_TRUE(eventually([&] { return stored_status(db, *deleted) == "<no row>" && !fs::exists(deleted_log); }));
  EXPECT_TRUE(fs::exists(*sink->changes(*kept).back().log_path));
  // A new hub has none of the old one's memory, so the snapshot can show only what reached the
  // file.
  hub->close();
  hub.reset();
  start();  // what the file holds now, read afresh
  snap = run(hub->snapshot());
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].status, TaskStatus::Success);
}

// While the file is held the hub answers from memory: a durable submission
// is taken, a task runs and ends, a cancel is carried out and a snapshot
// shows all of it, each before the holder has let go.
TEST_F(HubTest, SubmitsCancelsAndSnapshotsAreAnsweredWhileAnotherProcessHoldsTheFile) {
  const auto db = dir / "tasks.db";
  // Taken before the first submission, so neither task can have a row until the release.
  kelvaro_test::DatabaseLock lock(db);
  ASSERT_TRUE(lock.held());
  auto done = hub->submit_durable(shell("exit 0"));
  ASSERT_TRUE(done) << done.error();
  // The sleep outlasts the default wait, so the end seen below comes from the cancel.
  auto canceled = hub->submit(shell("sleep 60"));
  ASSERT_TRUE(sink->wait_status(*done, TaskStatus::Success));
  ASSERT_TRUE(sink->wait_status(canceled, TaskStatus::Running));
  hub->cancel(canceled);
  ASSERT_TRUE(sink->wait_status(canceled, TaskStatus::Canceled));
  auto snap = run(hub->snapshot());
  EXPECT_EQ(status_in(snap, *done), TaskStatus::Success);
  EXPECT_EQ(status_in(snap, canceled), TaskStatus::Canceled);
  EXPECT_EQ(stored_status(db, *done), "<no row>");  // answered without waiting for the file
  EXPECT_EQ(stored_status(db, canceled), "<no row>");
  ASSERT_TRUE(lock.release());

  // Once the lock is gone the rows must appear with their final status, although the tasks ended
  // before anything about them was stored.
  EXPECT_TRUE(eventually([&] { return stored_status(db, *done) == "success"; }));
  EXPECT_TRUE(eventually([&] { return stored_status(db, canceled) == "canceled"; }));
}
