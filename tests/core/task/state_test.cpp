// The hub's state machine driven message by message, with its outside
// effects replaced by a recorder: no threads, no processes.

#include "core/task/state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <map>

#include "core/task/recovery.hpp"
#include "core/task/store.hpp"
#include "support/env.hpp"
#include "task_fixtures.hpp"

using namespace core::task;
using namespace task_test;
using namespace std::chrono;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

class FakeEffects final : public HubEffects {
 public:
  Timestamp clock = time_point_cast<nanoseconds>(sys_days{2025y / 5 / 4});
  nanoseconds tick = seconds{1};
  std::optional<std::string> cwd = "/fake/cwd";
  bool fail_logs = false;
  std::optional<std::string> proxy = "http://proxy:1";
  std::optional<std::string> spawn_error;
  // What the spawn's watch cannot follow by events.
  std::vector<fs::path> unwatched;
  pid_t next_pid = 1000;

  struct Spawned {
    std::string id;
    fs::path program;
    std::vector<std::string> args;
    std::optional<fs::path> working_dir;
    std::optional<std::string> path_env;
    std::optional<std::string> proxy;
    std::optional<fs::path> cleanup;
    std::vector<fs::path> watched;
  };
  std::vector<Spawned> spawned;
  std::vector<pid_t> killed;

  struct Prep {
    std::string id;
    PreparationStep step;
    PreparationReporter reporter;
    std::unique_ptr<PendingSpec> pending;
    std::shared_ptr<CancelSignal> cancel;
  };
  std::vector<Prep> preps;

  Timestamp now() override {
    auto t = clock;
    clock += tick;
    return t;
  }
  std::optional<std::string> current_dir() override { return cwd; }
  base::Result<std::unique_ptr<TaskLog>> create_log(const fs::path& logs_dir, const std::string& id) override {
    if (fail_logs) return base::err("Permission denied");
    auto w = TaskLogWriter::create(logs_dir, id);
    if (!w) return base::err(w.error());
    return std::unique_ptr<TaskLog>(std::move(w).value());
  }
  std::optional<std::string> load_proxy(const core::AppHandle&) override { return proxy; }
  base::Result<Started> spawn(const std::string& id, PendingSpec& p, const std::optional<std::string>& px,
                              const HubSender&) override {
    if (spawn_error) return base::err(*spawn_error);
    std::vector<fs::path> watched;
    for (const auto& o : p.watched_outputs) watched.push_back(o.path);
    spawned.push_back({id, p.program, p.args, p.working_dir, p.path_env, px, p.cleanup.path(), watched});
    return Started{next_pid++, unwatched};
  }
  void kill_group(pid_t pgid) override { killed.push_back(pgid); }

  // What is on disk, by path: 'f' a regular file, 'd' a folder, 'l' a
  // link, each with an inode of its own, a count of its changes and a size.
  struct Node {
    char kind = 'f';
    std::uint64_t ino = 0;
    std::int64_t changed = 0;
    std::uint64_t size = 0;
  };
  std::map<fs::path, Node> disk;
  std::uint64_t next_ino = 1;
  // A new file (or folder, or link) under the name; gives its inode.
  std::uint64_t put(const fs::path& p, char kind = 'f') {
    disk[p] = {kind, next_ino, 0};
    return next_ino++;
  }
  static FileIdentity id_of(std::uint64_t ino) { return {7, ino}; }
  // The file at the name as it is now.
  OutputFile file_at(const fs::path& p) const {
    const auto& n = disk.at(p);
    return {id_of(n.ino), n.changed, n.size};
  }
  // Each folder's inode by path (1 unless replaced).
  std::map<fs::path, std::uint64_t> folders;
  std::uint64_t folder_ino(const fs::path& dir) const { return folders.count(dir) ? folders.at(dir) : 1; }
  OutputFolder folder_of(const fs::path& p) const { return {p.parent_path(), 7, folder_ino(p.parent_path())}; }
  // The inodes the task's group holds open; none: the group is gone.
  std::optional<std::vector<std::uint64_t>> held;
  std::vector<fs::path> removed;
  std::optional<OutputFolder> resolve_folder(const fs::path& p, bool) override { return folder_of(p); }
  // A name in a folder that is still the one resolved.
  std::optional<fs::path> in(const OutputFolder& f, const fs::path& p) const {
    if (f.ino != folder_ino(f.path)) return std::nullopt;
    return f.path / p.filename();
  }
  bool name_taken(const OutputFolder& f, const fs::path& p) override {
    auto at = in(f, p);
    return !at || disk.count(*at) != 0;
  }
  std::optional<OutputFile> regular_file(const OutputFolder& f, const fs::path& p) override {
    auto at = in(f, p);
    if (!at || !disk.count(*at) || disk.at(*at).kind != 'f') return std::nullopt;
    return file_at(*at);
  }
  bool remove_if_same(const OutputFolder& f, const fs::path& p, const OutputFile& file, bool same_state) override {
    auto now = regular_file(f, p);
    if (!now || now->identity != file.identity || (same_state && *now != file)) return false;
    disk.erase(*in(f, p));
    removed.push_back(p);
    return true;
  }
  std::vector<core::process::GroupIdentity> looked_at;
  std::optional<std::vector<FileIdentity>> held_files(const core::process::GroupIdentity& group) override {
    looked_at.push_back(group);
    if (!held) return std::nullopt;
    std::vector<FileIdentity> out;
    for (auto ino : *held) out.push_back(id_of(ino));
    return out;
  }
  std::optional<core::process::GroupIdentity> identify_group(pid_t pid) override {
    return core::process::GroupIdentity{pid, 42, "boot"};
  }

  void start_preparation(std::string id, PreparationStep step, PreparationReporter reporter,
                         std::unique_ptr<PendingSpec> pending, std::shared_ptr<CancelSignal> cancel,
                         HubSender) override {
    preps.push_back({std::move(id), std::move(step), std::move(reporter), std::move(pending), std::move(cancel)});
  }
};

// A store that counts its writes, over a real SQLite file.
class CountingStore final : public RecordStore {
 public:
  explicit CountingStore(TaskStore inner) : inner(std::move(inner)) {}
  TaskStore inner;
  std::vector<std::string> writes;  // "upsert:<status>", "remove:<id>"
  bool fail_all = false;
  bool fail_remove = false;

  base::Result<std::vector<TaskEnvelope>> all() override {
    if (fail_all) return base::err("database disk image is malformed");
    return inner.all();
  }
  base::Result<std::optional<TaskEnvelope>> get(const std::string& id) override { return inner.get(id); }
  WriteResult upsert(const TaskEnvelope& e) override {
    writes.push_back("upsert:" + std::string(to_text(e.status)));
    return inner.upsert(e);
  }
  WriteResult remove(const std::string& id) override {
    if (fail_remove) return base::err("disk I/O error");
    writes.push_back("remove:" + id);
    return inner.remove(id);
  }
  // One call is one commit of the real store (all rows or none).
  int commits = 0;
  bool fail_commit = false;
  std::function<void(const std::vector<std::string>&)> before_commit;
  WriteResult remove_all(const std::vector<std::string>& ids) override {
    if (before_commit) before_commit(ids);
    if (fail_remove || fail_commit) return base::err("database is locked");
    ++commits;
    for (const auto& id : ids) writes.push_back("remove:" + id);
    return inner.remove_all(ids);
  }
  WriteResult reconcile() override { return inner.reconcile(); }
  base::Result<RowProbe> probe(const std::string& id) override { return inner.probe(id); }
  WriteResult record_outputs(const std::string& id, const std::vector<TaskOutput>& outputs) override {
    return inner.record_outputs(id, outputs);
  }
  WriteResult record_written(const std::string& id, const fs::path& path, const OutputFile& file) override {
    return inner.record_written(id, path, file);
  }
  WriteResult forget_outputs(const std::string& id) override { return inner.forget_outputs(id); }
  base::Result<std::vector<TaskOutputs>> active_outputs() override { return inner.active_outputs(); }
  WriteResult clear_outputs() override { return inner.clear_outputs(); }
  WriteResult record_group(const std::string& id, const core::process::GroupIdentity& group) override {
    return inner.record_group(id, group);
  }
  WriteResult forget_group(const std::string& id) override { return inner.forget_group(id); }
  base::Result<std::vector<GroupRow>> active_groups() override { return inner.active_groups(); }
};

class HubStateTest : public ::testing::Test {
 protected:
  fs::path dir = kelvaro_test::fresh_dir("state");
  fs::path logs = dir / "logs";
  std::shared_ptr<FakeEffects> fx = std::make_shared<FakeEffects>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  HubSender self = std::make_shared<HubQueue>();
  CountingStore* store = nullptr;
  std::unique_ptr<HubState> hub;

  void make(std::uint64_t download = 3, std::uint64_t local = 2) {
    auto s = std::make_unique<CountingStore>(TaskStore::open(dir / "tasks.db").value());
    store = s.get();
    hub = std::make_unique<HubState>(std::move(s), sink, download, local, logs, core::AppHandle{}, fx, self);
  }
  void SetUp() override { make(); }

  std::string submit(TaskSpec s, const std::string& id) {
    hub->handle(HubMsg{HubMsg::Submit{id, std::make_unique<TaskSpec>(std::move(s))}});
    return id;
  }
  std::string submit(const std::string& id, Pool pool = Pool::Download) {
    return submit(spec("/bin/tool", {"-a", id}, pool), id);
  }
  void exited(const std::string& id, std::optional<int> code) {
    hub->handle(HubMsg{HubMsg::Exited{id, code}});
  }
  // One entry reaching the hub the way a reader's do: through the task's
  // line batch.
  void lines(const std::string& id, LineBatch::Entry entry) {
    // Its notice goes to a queue of its own: the entry is handled right here.
    auto batch = std::make_shared<LineBatch>(id, std::make_shared<HubQueue>());
    batch->push(std::move(entry));
    hub->handle(HubMsg{HubMsg::Lines{id, batch}});
  }
  void line(const std::string& id, const std::string& text, LogStream s = LogStream::Stdout) {
    lines(id, {s, false, text});
  }
  void segment(const std::string& id, const std::string& text) { lines(id, {LogStream::Stdout, true, text}); }
  TaskStatus status(const std::string& id) { return hub->live(id)->status; }
  std::vector<std::string> started_ids() {
    std::vector<std::string> out;
    for (const auto& s : fx->spawned) out.push_back(s.id);
    return out;
  }
  std::vector<HubMsg> drain_self() {
    std::vector<HubMsg> out;
    while (auto m = self->try_receive()) out.push_back(std::move(*m));
    return out;
  }
  // A record as an earlier run left it, its log under the logs folder.
  TaskEnvelope earlier_task(const std::string& id, TaskStatus st) {
    TaskEnvelope e;
    e.id = id;
    e.title = "old";
    e.status = st;
    e.tool = "yt-dlp";
    e.log_path = (logs / (id + ".log")).string();
    e.intent = TaskIntent::make_form(nullptr);
    return e;
  }
  // Rows matching the LIKE pattern no longer read back as records.
  void garble_rows(const std::string& id_pattern) {
    sqlite3* h = nullptr;
    sqlite3_open((dir / "tasks.db").c_str(), &h);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "UPDATE tasks SET created_at = 'garbage' WHERE id LIKE ?1", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, id_pattern.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_finalize(st);
    sqlite3_close(h);
  }
};

ProgressParser percent_parser() {
  return [](std::string_view l) {
    std::vector<TaskProgress> out;
    if (l.rfind("p=", 0) == 0) out.push_back({std::stod(std::string(l.substr(2))), std::nullopt});
    if (l == "two") {
      out.push_back({1.0, "a"});
      out.push_back({2.0, "b"});
    }
    return out;
  };
}

}  // namespace

TEST_F(HubStateTest, SubmissionIsStoredAndPublishedAsQueuedBeforeItStarts) {
  auto s = spec("/bin/tool", {"-x"});
  s.working_dir = dir / "work/sub";
  s.path_env = "/custom/bin";
  submit(std::move(s), "t1");
  EXPECT_THAT(store->writes, ElementsAre("upsert:queued", "upsert:running"));
  EXPECT_THAT(trace(sink->events()), ElementsAre("changed:queued", "changed:running"));
  auto first = sink->changes("t1")[0];
  EXPECT_EQ(first.working_dir, (dir / "work/sub").string());
  EXPECT_FALSE(first.started_at);
  ASSERT_EQ(fx->spawned.size(), 1u);
  EXPECT_EQ(fx->spawned[0].args, std::vector<std::string>{"-x"});
  EXPECT_EQ(fx->spawned[0].path_env, "/custom/bin");
  EXPECT_EQ(fx->spawned[0].proxy, "http://proxy:1");
  EXPECT_TRUE(fs::is_directory(dir / "work/sub")) << "the working directory is created before the start";
  // The running record is stored with its log file.
  auto stored = store->inner.get("t1").value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, TaskStatus::Running);
  EXPECT_EQ(stored->log_path, (logs / "t1.log").string());
  EXPECT_THAT(log_lines(logs / "t1.log"), ElementsAre("[system] $ tool -x"));
}

TEST_F(HubStateTest, WithoutAWorkingDirectoryTheRecordShowsTheCurrentDirectory) {
  submit("t1");
  EXPECT_EQ(hub->live("t1")->working_dir, "/fake/cwd");
  fx->cwd.reset();
  submit("t2");
  EXPECT_FALSE(hub->live("t2")->working_dir);
  EXPECT_FALSE(fx->spawned[0].working_dir);
}

TEST_F(HubStateTest, SubmissionWhileShuttingDownIsCanceledAtOnceWithItsCleanup) {
  hub->handle(HubMsg{HubMsg::Shutdown{}});
  fs::create_directories(dir / "scratch");
  auto s = spec("/bin/tool");
  s.cleanup = dir / "scratch";
  submit(std::move(s), "t1");
  EXPECT_THAT(trace(sink->events()), ElementsAre("changed:queued", "changed:canceled"));
  EXPECT_TRUE(sink->changes("t1")[1].finished_at);
  EXPECT_FALSE(fs::exists(dir / "scratch"));
  EXPECT_TRUE(fx->spawned.empty());
  EXPECT_TRUE(hub->queue().empty());
}

TEST_F(HubStateTest, ShutdownAloneCancelsNothing) {
  make(1, 1);
  submit("run");
  submit("wait");
  sink->clear();
  hub->handle(HubMsg{HubMsg::Shutdown{}});
  EXPECT_TRUE(sink->events().empty());
  EXPECT_EQ(status("run"), TaskStatus::Running);
  EXPECT_EQ(status("wait"), TaskStatus::Queued);
  EXPECT_TRUE(fx->killed.empty());
}

TEST_F(HubStateTest, DownloadPoolStartsThreeAndTheRestAsSlotsFree) {
  for (auto id : {"d1", "d2", "d3", "d4", "d5"}) submit(id);
  EXPECT_THAT(started_ids(), ElementsAre("d1", "d2", "d3"));
  EXPECT_THAT(hub->queue(), ElementsAre("d4", "d5"));
  exited("d2", 0);
  EXPECT_THAT(started_ids(), ElementsAre("d1", "d2", "d3", "d4"));
  exited("d1", 1);
  EXPECT_THAT(started_ids(), ElementsAre("d1", "d2", "d3", "d4", "d5"));
}

TEST_F(HubStateTest, AFullPoolNeverHoldsBackTheOther) {
  for (auto id : {"d1", "d2", "d3", "d4"}) submit(id);
  submit("m1", Pool::Local);
  EXPECT_THAT(started_ids(), ElementsAre("d1", "d2", "d3", "m1"));
  EXPECT_EQ(status("d4"), TaskStatus::Queued);
}

TEST_F(HubStateTest, ACancelingTaskKeepsItsSlotUntilItsProcessHasEnded) {
  for (auto id : {"d1", "d2", "d3", "d4"}) submit(id);
  hub->handle(HubMsg{HubMsg::Cancel{"d1"}});
  EXPECT_EQ(status("d1"), TaskStatus::Canceling);
  EXPECT_THAT(fx->killed, ElementsAre(1000));
  EXPECT_EQ(status("d4"), TaskStatus::Queued);
  exited("d1", std::nullopt);
  EXPECT_EQ(status("d1"), TaskStatus::Canceled);
  EXPECT_EQ(status("d4"), TaskStatus::Running);
}

TEST_F(HubStateTest, PromotionMovesAQueuedTaskToTheHeadAndNothingElse) {
  make(1, 1);
  for (auto id : {"d1", "d2", "d3", "d4", "d5"}) submit(id);
  auto writes = store->writes.size();
  auto events = sink->events().size();
  hub->handle(HubMsg{HubMsg::Promote{"d5"}});
  EXPECT_THAT(hub->queue(), ElementsAre("d5", "d2", "d3", "d4"));
  for (auto id : {"d1", "nope"}) hub->handle(HubMsg{HubMsg::Promote{id}});
  EXPECT_THAT(hub->queue(), ElementsAre("d5", "d2", "d3", "d4"));
  EXPECT_EQ(store->writes.size(), writes);
  EXPECT_EQ(sink->events().size(), events);
  EXPECT_THAT(started_ids(), ElementsAre("d1"));
  exited("d1", 0);
  EXPECT_THAT(started_ids(), ElementsAre("d1", "d5"));
}

TEST_F(HubStateTest, LinesGetSequenceNumbersAcrossStreamsAndProgressComesFirst) {
  auto s = spec("/bin/tool");
  s.progress_parser = percent_parser();
  submit(std::move(s), "t1");
  sink->clear();
  line("t1", "p=10");
  line("t1", "two", LogStream::Stderr);
  line("t1", "plain", LogStream::System);
  EXPECT_THAT(trace(sink->events()), ElementsAre("progress", "log:1", "progress", "progress", "log:2", "log:3"));
  auto logs_ev = sink->logs("t1");
  EXPECT_EQ(logs_ev[1].stream, LogStream::Stderr);
  EXPECT_EQ(logs_ev[2].stream, LogStream::System);
  EXPECT_EQ(hub->live("t1")->progress, (TaskProgress{2.0, "b"}));
  // The live progress shows in a snapshot, never in the stored row.
  auto snap = hub->snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].progress, (TaskProgress{2.0, "b"}));
  EXPECT_FALSE(store->inner.get("t1").value()->progress);
  EXPECT_THAT(log_lines(logs / "t1.log"),
              ElementsAre("[system] $ tool ", "[stdout] p=10", "[stderr] two", "[system] plain"));
}

TEST_F(HubStateTest, UrlCredentialsAreMaskedForEveryFeatureWhileTheParserSeesTheRawLine) {
  std::vector<std::string> seen;
  for (auto feature : {Feature("network"), Feature("aria2"), Feature("media")}) {
    auto s = spec("/bin/tool");
    s.feature = feature;
    s.progress_parser = [&seen](std::string_view l) {
      seen.emplace_back(l);
      return std::vector<TaskProgress>{};
    };
    std::string id = "t" + feature.id();
    submit(std::move(s), id);
    line(id, "GET https://user:secret@example.com/a?token=abc done");
    auto ev = sink->logs(id);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].line.find("secret"), std::string::npos) << ev[0].line;
    EXPECT_EQ(ev[0].line.find("abc"), std::string::npos) << ev[0].line;
    EXPECT_NE(ev[0].line.find("***"), std::string::npos) << ev[0].line;
    EXPECT_EQ(read_file(logs / (id + ".log")).find("secret"), std::string::npos);
  }
  for (const auto& l : seen) EXPECT_EQ(l, "GET https://user:secret@example.com/a?token=abc done");
}

// A tool that prints a value it was given to keep secret in a form no rule
// knows: the value is masked in that task's lines wherever it stands, while
// the parser sees the raw line; another task's lines are not touched.
TEST_F(HubStateTest, ValuesTheTaskWasGivenToKeepSecretAreMaskedInItsLines) {
  fx->proxy = "http://puser:proxy-pass-word@127.0.0.1:9";
  std::vector<std::string> seen;
  auto s = spec("/bin/BBDown");
  s.args = {"--access-token", "tok-0123456789", "--password=hunter2-long", "-p", "short", "--proxy",
            "socks5://carol:sock-pass-word@127.0.0.1:1080", "https://h/v?X-Amz-Signature=sig-abcdefgh"};
  s.argv_redacted = {"--access-token", "***", "--password=***", "-p", "***", "--proxy",
                     "socks5://***@127.0.0.1:1080", "https://h/v?X-Amz-Signature=***"};
  s.progress_parser = [&seen](std::string_view l) {
    seen.emplace_back(l);
    return std::vector<TaskProgress>{};
  };
  submit(std::move(s), "t1");
  submit(spec("/bin/other", {"tok-0123456789"}), "t2");
  struct Case {
    const char* line;
    const char* shown;
  };
  const Case cases[] = {
      {"--access-token tok-0123456789", "--access-token ***"},
      {"[debug] args: ['--password', 'hunter2-long']", "[debug] args: ['--password', '***']"},
      {"proxy carol:sock-pass-word@127.0.0.1:1080", "proxy ***@127.0.0.1:1080"},
      {"auth sock-pass-word", "auth ***"},
      {"env puser:proxy-pass-word@127.0.0.1:9", "env ***@127.0.0.1:9"},
      {"signed sig-abcdefgh.", "signed ***."},
      {"a short value stays: short", "a short value stays: short"},
  };
  for (const auto& c : cases) line("t1", c.line);
  auto ev = sink->logs("t1");
  ASSERT_EQ(ev.size(), std::size(cases));
  const std::string log = read_file(logs / "t1.log");
  for (std::size_t i = 0; i < ev.size(); ++i) {
    EXPECT_EQ(ev[i].line, cases[i].shown) << cases[i].line;
    EXPECT_NE(log.find(std::string("] ") + cases[i].shown + "\n"), std::string::npos) << cases[i].line;
    EXPECT_EQ(seen[i], cases[i].line);
  }
  // The hub's own lines about the task pass the same masks.
  hub->handle_line("t1", LogStream::System, "failed with tok-0123456789");
  EXPECT_EQ(sink->logs("t1").back().line, "failed with ***");
  line("t2", "echo tok-0123456789");
  EXPECT_EQ(sink->logs("t2").back().line, "echo tok-0123456789");
}

TEST_F(HubStateTest, ProgressSegmentsFeedTheParserOnly) {
  auto s = spec("/bin/tool");
  s.progress_parser = percent_parser();
  submit(std::move(s), "t1");
  sink->clear();
  segment("t1", "p=5");
  segment("t1", "noise");
  segment("t1", "p=7.5");
  line("t1", "p=9");
  EXPECT_THAT(trace(sink->events()), ElementsAre("progress", "progress", "progress", "log:1"));
  EXPECT_EQ(sink->progress("t1")[1].percent, 7.5);
  EXPECT_THAT(log_lines(logs / "t1.log"), ElementsAre("[system] $ tool ", "[stdout] p=9"));
}

TEST_F(HubStateTest, ALineBatchIsHandledInArrivalOrderAcrossStreams) {
  auto s = spec("/bin/tool");
  s.progress_parser = percent_parser();
  submit(std::move(s), "t1");
  sink->clear();
  auto batch = std::make_shared<LineBatch>("t1", self);
  ASSERT_TRUE(batch->push({LogStream::Stdout, true, "p=1"}));
  ASSERT_TRUE(batch->push({LogStream::Stdout, false, "p=2 token=abc"}));
  ASSERT_TRUE(batch->push({LogStream::Stderr, false, "err"}));
  ASSERT_TRUE(batch->push({LogStream::Stdout, false, "two"}));
  // One message announces the batch, however many entries it holds.
  auto msgs = drain_self();
  ASSERT_EQ(msgs.size(), 1u);
  hub->handle(std::move(msgs[0]));
  EXPECT_THAT(trace(sink->events()),
              ElementsAre("progress", "progress", "log:1", "log:2", "progress", "progress", "log:3"));
  auto ev = sink->logs("t1");
  EXPECT_EQ(ev[0].line, "p=2 token=***");
  EXPECT_EQ(ev[1].stream, LogStream::Stderr);
  EXPECT_THAT(log_lines(logs / "t1.log"),
              ElementsAre("[system] $ tool ", "[stdout] p=2 token=***", "[stderr] err", "[stdout] two"));
  // The next entry announces the batch again.
  ASSERT_TRUE(batch->push({LogStream::Stdout, false, "later"}));
  EXPECT_EQ(drain_self().size(), 1u);
  EXPECT_EQ(batch->take().size(), 1u);
  // After the exit the lines are still published, but neither logged nor parsed.
  exited("t1", 0);
  sink->clear();
  ASSERT_TRUE(batch->push({LogStream::Stdout, false, "p=9"}));
  hub->handle(std::move(drain_self()[0]));
  EXPECT_THAT(trace(sink->events()), ElementsAre("log:1"));
  // Once the hub's queue is closed the batch refuses further entries.
  self->close();
  EXPECT_FALSE(batch->push({LogStream::Stdout, false, "x"}));
}

TEST_F(HubStateTest, ExitSettlesTheStatusAndWritesTheSummary) {
  struct Case {
    std::optional<int> code;
    bool cancel_first;
    TaskStatus status;
    const char* summary;
  } cases[] = {
      {0, false, TaskStatus::Success, "[system] Process exited (exit code 0) → success"},
      {2, false, TaskStatus::Failed, "[system] Process exited (exit code 2) → failed"},
      {std::nullopt, false, TaskStatus::Failed, "[system] Process exited (exit code None) → failed"},
      {std::nullopt, true, TaskStatus::Canceled, "[system] Process exited (exit code None) → canceled"},
      {0, true, TaskStatus::Canceled, "[system] Process exited (exit code 0) → canceled"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "t" + std::to_string(n++);
    fs::create_directories(dir / id);
    auto s = spec("/bin/tool");
    s.cleanup = dir / id;
    s.progress_parser = percent_parser();
    submit(std::move(s), id);
    line(id, "p=50");
    if (c.cancel_first) hub->handle(HubMsg{HubMsg::Cancel{id}});
    EXPECT_TRUE(fs::exists(dir / id)) << "the cleanup path lives while the task runs";
    exited(id, c.code);
    auto rec = *hub->live(id);
    EXPECT_EQ(rec.status, c.status) << id;
    EXPECT_EQ(rec.exit_code, c.code) << id;
    EXPECT_TRUE(rec.finished_at);
    EXPECT_FALSE(rec.progress);
    EXPECT_EQ(log_lines(logs / (id + ".log")).back(), c.summary);
    EXPECT_FALSE(fs::exists(dir / id)) << id;
    EXPECT_FALSE(hub->running(id));
    // A later exit report changes nothing.
    auto events = sink->events().size();
    exited(id, 0);
    EXPECT_EQ(sink->events().size(), events);
  }
}

TEST_F(HubStateTest, AFailedStartIsASystemLineThenAnExitWithoutCode) {
  fx->spawn_error = "No such file or directory";
  fs::create_directories(dir / "scratch");
  auto s = spec("/no/such/tool", {"a"});
  s.cleanup = dir / "scratch";
  submit(std::move(s), "t1");
  auto logs_ev = sink->logs("t1");
  ASSERT_EQ(logs_ev.size(), 1u);
  EXPECT_EQ(logs_ev[0].seq, 1u);
  EXPECT_EQ(logs_ev[0].stream, LogStream::System);
  EXPECT_EQ(logs_ev[0].line, "Failed to start: No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "scratch"));
  auto queued = drain_self();
  ASSERT_EQ(queued.size(), 1u);
  auto* ex = std::get_if<HubMsg::Exited>(&queued[0].value);
  ASSERT_TRUE(ex);
  EXPECT_FALSE(ex->code);
  hub->handle(std::move(queued[0]));
  EXPECT_EQ(status("t1"), TaskStatus::Failed);
  EXPECT_FALSE(hub->live("t1")->exit_code);
  EXPECT_THAT(log_lines(logs / "t1.log"),
              ElementsAre("[system] $ tool a", "[system] Failed to start: No such file or directory"));
}

TEST_F(HubStateTest, AWorkingDirectoryBelowAFileFailsTheStartWithTheSystemText) {
  std::ofstream(dir / "file") << "x";
  auto s = spec("/bin/tool");
  s.working_dir = dir / "file/sub";
  submit(std::move(s), "t1");
  auto logs_ev = sink->logs("t1");
  ASSERT_EQ(logs_ev.size(), 1u);
  EXPECT_EQ(logs_ev[0].line, "Failed to start: Not a directory");
  EXPECT_TRUE(fx->spawned.empty());
}

TEST_F(HubStateTest, WithoutALogFileTheTaskRunsAndLinesAreStillPublished) {
  fx->fail_logs = true;
  submit("t1");
  EXPECT_FALSE(hub->live("t1")->log_path);
  line("t1", "hello");
  exited("t1", 0);
  EXPECT_EQ(sink->logs("t1").size(), 1u);
  EXPECT_EQ(status("t1"), TaskStatus::Success);
  EXPECT_FALSE(fs::exists(logs / "t1.log"));
}

TEST_F(HubStateTest, CancelingAQueuedTaskFinishesItAtOnceWithoutALog) {
  make(0, 0);
  fs::create_directories(dir / "scratch");
  auto s = spec("/bin/tool");
  s.cleanup = dir / "scratch";
  submit(std::move(s), "t1");
  sink->clear();
  hub->handle(HubMsg{HubMsg::Cancel{"t1"}});
  auto ch = sink->changes("t1");
  ASSERT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch[0].status, TaskStatus::Canceled);
  EXPECT_TRUE(ch[0].finished_at);
  EXPECT_FALSE(ch[0].started_at);
  EXPECT_FALSE(ch[0].log_path);
  EXPECT_FALSE(fs::exists(dir / "scratch"));
  EXPECT_FALSE(fs::exists(logs / "t1.log"));
  EXPECT_TRUE(hub->queue().empty());
  EXPECT_FALSE(hub->has_pending("t1"));
}

TEST_F(HubStateTest, CancelingTwiceOrAFinishedTaskPublishesNothingMore) {
  submit("t1");
  hub->handle(HubMsg{HubMsg::Cancel{"t1"}});
  hub->handle(HubMsg{HubMsg::Cancel{"t1"}});
  hub->handle(HubMsg{HubMsg::Cancel{"unknown"}});
  EXPECT_THAT(trace(sink->events()), ElementsAre("changed:queued", "changed:running", "changed:canceling"));
  EXPECT_THAT(fx->killed, ElementsAre(1000));
  exited("t1", std::nullopt);
  auto n = sink->events().size();
  hub->handle(HubMsg{HubMsg::Cancel{"t1"}});
  EXPECT_EQ(sink->events().size(), n);
}

TEST_F(HubStateTest, CancelAllCancelsQueuedAtOnceAndRunningByKillAndStartsNothing) {
  make(1, 1);
  submit("run");
  submit("q1");
  submit("q2");
  hub->handle(HubMsg{HubMsg::CancelAll{}});
  EXPECT_EQ(status("run"), TaskStatus::Canceling);
  EXPECT_EQ(status("q1"), TaskStatus::Canceled);
  EXPECT_EQ(status("q2"), TaskStatus::Canceled);
  EXPECT_THAT(started_ids(), ElementsAre("run"));
  exited("run", std::nullopt);
  EXPECT_EQ(status("run"), TaskStatus::Canceled);
  EXPECT_THAT(started_ids(), ElementsAre("run"));
}

namespace {

// Kept out of line: inlined, g++ 12 warns about the unused alternative.
[[gnu::noinline]] HubMsg prepared_failure(const std::string& id, const std::string& text,
                                          std::unique_ptr<PendingSpec> pending) {
  return HubMsg{HubMsg::Prepared{id, base::err(text), std::move(pending)}};
}

PreparationStep never_called_step() {
  return [](PreparationReporter) -> boost::asio::awaitable<base::Result<PreparedLaunch>> {
    co_return base::err("not run in these tests");
  };
}

}  // namespace

TEST_F(HubStateTest, SuccessfulPreparationPublishesTheFinalArgumentsThenStarts) {
  auto s = spec("/bin/aria2c", {"planned"});
  s.feature = Feature("aria2");
  s.preparation = never_called_step();
  submit(std::move(s), "t1");
  auto running = sink->changes("t1").back();
  EXPECT_EQ(running.status, TaskStatus::Running);
  EXPECT_EQ(running.progress, (TaskProgress{std::nullopt, "Preparing task"}));
  ASSERT_EQ(fx->preps.size(), 1u);
  EXPECT_TRUE(fx->spawned.empty());

  fx->preps[0].reporter("fetching metadata");
  auto reported = drain_self();
  ASSERT_EQ(reported.size(), 1u);
  hub->handle(std::move(reported[0]));
  EXPECT_EQ(sink->logs("t1")[0].stream, LogStream::Stdout);

  fs::create_directories(dir / "torrent-tmp");
  PreparedLaunch launch{{"final", "--secret=x"}, {"final", "***"}, CleanupDir(dir / "torrent-tmp")};
  hub->handle(HubMsg{HubMsg::Prepared{"t1", std::move(launch), std::move(fx->preps[0].pending)}});
  auto after = sink->changes("t1").back();
  EXPECT_EQ(after.status, TaskStatus::Running);
  EXPECT_FALSE(after.progress);
  EXPECT_EQ(after.argv_redacted, (std::vector<std::string>{"final", "***"}));
  ASSERT_EQ(fx->spawned.size(), 1u);
  EXPECT_EQ(fx->spawned[0].args, (std::vector<std::string>{"final", "--secret=x"}));
  EXPECT_TRUE(fs::exists(dir / "torrent-tmp")) << "adopted as the task's cleanup directory";
  EXPECT_THAT(log_lines(logs / "t1.log"),
              ElementsAre("[stdout] fetching metadata", "[system] $ aria2c final ***"));
  exited("t1", 0);
  EXPECT_FALSE(fs::exists(dir / "torrent-tmp"));
}

TEST_F(HubStateTest, FailedPreparationShowsItsTextAndFailsWithoutSummary) {
  auto s = spec("/bin/aria2c");
  s.preparation = never_called_step();
  submit(std::move(s), "t1");
  hub->handle(prepared_failure("t1", "bad torrent", std::move(fx->preps[0].pending)));
  auto ev = sink->logs("t1");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].line, "bad torrent");
  EXPECT_EQ(ev[0].stream, LogStream::System);
  EXPECT_EQ(status("t1"), TaskStatus::Failed);
  EXPECT_FALSE(hub->live("t1")->exit_code);
  EXPECT_THAT(log_lines(logs / "t1.log"), ElementsAre("[system] bad torrent"));
}

TEST_F(HubStateTest, CancelDuringPreparationSignalsTheStepAndEndsCanceled) {
  fs::create_directories(dir / "task-cleanup");
  fs::create_directories(dir / "prep-tmp");
  auto s = spec("/bin/aria2c");
  s.preparation = never_called_step();
  s.cleanup = dir / "task-cleanup";
  submit(std::move(s), "t1");
  hub->handle(HubMsg{HubMsg::Cancel{"t1"}});
  EXPECT_TRUE(fx->preps[0].cancel->fired());
  EXPECT_EQ(status("t1"), TaskStatus::Canceling);
  // Even an outcome that arrives after the cancel only settles the task.
  PreparedLaunch launch{{"x"}, {"x"}, CleanupDir(dir / "prep-tmp")};
  hub->handle(HubMsg{HubMsg::Prepared{"t1", std::move(launch), std::move(fx->preps[0].pending)}});
  EXPECT_EQ(status("t1"), TaskStatus::Canceled);
  EXPECT_FALSE(hub->live("t1")->exit_code);
  EXPECT_TRUE(fx->spawned.empty());
  EXPECT_FALSE(fs::exists(dir / "task-cleanup"));
  EXPECT_FALSE(fs::exists(dir / "prep-tmp"));
  EXPECT_EQ(read_file(logs / "t1.log"), "") << "no command line and no summary";
}

TEST_F(HubStateTest, DroppingTheRunningEntryResolvesThePreparationCancel) {
  auto s = spec("/bin/aria2c");
  s.preparation = never_called_step();
  submit(std::move(s), "t1");
  auto signal = fx->preps[0].cancel;
  EXPECT_FALSE(signal->fired());
  exited("t1", std::nullopt);  // whatever ends the running entry
  EXPECT_TRUE(signal->fired());
}

TEST_F(HubStateTest, DeleteRemovesFinishedTasksRowFirstThenLogAndSkipsTheRest) {
  submit("done");
  exited("done", 0);
  submit("live");
  ASSERT_TRUE(fs::exists(logs / "done.log"));
  store->writes.clear();
  auto deleted = hub->handle_delete({"done", "done", "live", "nope"});
  EXPECT_THAT(deleted, ElementsAre("done"));
  EXPECT_THAT(store->writes, ElementsAre("remove:done"));
  EXPECT_FALSE(fs::exists(logs / "done.log"));
  EXPECT_FALSE(hub->live("done"));
  EXPECT_TRUE(hub->live("live"));
  EXPECT_TRUE(hub->snapshot().size() == 1);

  // A log file removed by hand does not keep the row.
  submit("gone-log");
  exited("gone-log", 1);
  fs::remove(logs / "gone-log.log");
  EXPECT_THAT(hub->handle_delete({"gone-log"}), ElementsAre("gone-log"));
  EXPECT_FALSE(store->inner.get("gone-log").value());
}

TEST_F(HubStateTest, AFailedRowDeleteKeepsTheLogTheRowAndTheLiveRecord) {
  submit("done");
  exited("done", 0);
  store->fail_remove = true;
  EXPECT_TRUE(hub->handle_delete({"done"}).empty());
  EXPECT_TRUE(fs::exists(logs / "done.log"));
  EXPECT_TRUE(hub->live("done"));
  EXPECT_TRUE(store->inner.get("done").value());
}

TEST_F(HubStateTest, DeleteReachesStoredTasksOfEarlierRunsAndUnreadableRows) {
  const std::string old_id = "11111111-2222-4333-8444-555555555555";
  const std::string bad_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  const std::string bad_no_path = "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  fs::create_directories(logs);
  for (const auto& id : {old_id, bad_id, bad_no_path}) std::ofstream(logs / (id + ".log")) << "x\n";
  auto old = earlier_task(old_id, TaskStatus::Interrupted);
  ASSERT_TRUE(store->inner.upsert(old));
  auto bad = old;
  bad.id = bad_id;
  bad.log_path = (logs / (bad_id + ".log")).string();
  ASSERT_TRUE(store->inner.upsert(bad));
  bad.id = bad_no_path;
  bad.log_path.reset();
  ASSERT_TRUE(store->inner.upsert(bad));
  auto active = old;
  active.id = "active";
  active.status = TaskStatus::Queued;
  ASSERT_TRUE(store->inner.upsert(active));
  garble_rows("%eeeeeeeeeeee");
  EXPECT_EQ(hub->snapshot().size(), 2u) << "unreadable rows are left out, the others listed";
  auto deleted = hub->handle_delete({old_id, bad_id, bad_no_path, "active"});
  EXPECT_THAT(deleted, ElementsAre(old_id, bad_id, bad_no_path));
  for (const auto& id : {old_id, bad_id, bad_no_path}) {
    EXPECT_FALSE(fs::exists(logs / (id + ".log"))) << id;
    EXPECT_FALSE(store->inner.probe(id).value().exists) << id;
  }
  EXPECT_TRUE(store->inner.get("active").value());
}

// Finished tasks of every kind for one delete: two of this run, one stored
// by an earlier run, one whose row cannot be read back, each with its log.
class HubStateBatchDeleteTest : public HubStateTest {
 protected:
  const std::string old_id = "11111111-2222-4333-8444-555555555555";
  const std::string bad_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  std::vector<std::string> doomed;

  void SetUp() override {
    HubStateTest::SetUp();
    for (const auto* id : {"t1", "t2"}) {
      submit(id);
      exited(id, 0);
    }
    submit("live");
    fs::create_directories(logs);
    for (const auto& id : {old_id, bad_id}) {
      std::ofstream(logs / (id + ".log")) << "x\n";
      ASSERT_TRUE(store->inner.upsert(earlier_task(id, TaskStatus::Success)));
    }
    garble_rows(bad_id);
    doomed = {"t1", "t2", old_id, bad_id};
    store->writes.clear();
  }
};

TEST_F(HubStateBatchDeleteTest, ManyIdsAreOneCommitInRequestOrderBeforeAnyLogGoes) {
  store->before_commit = [&](const std::vector<std::string>& ids) {
    for (const auto& id : ids) EXPECT_TRUE(fs::exists(logs / (id + ".log"))) << "log of " << id << " went first";
  };
  auto deleted = hub->handle_delete({"t1", bad_id, "live", "t1", "nope", "t2", old_id, bad_id});
  EXPECT_THAT(deleted, ElementsAre("t1", bad_id, "t2", old_id));
  EXPECT_EQ(store->commits, 1);
  EXPECT_THAT(store->writes, ElementsAre("remove:t1", "remove:" + bad_id, "remove:t2", "remove:" + old_id));
  for (const auto& id : doomed) {
    EXPECT_FALSE(fs::exists(logs / (id + ".log"))) << id;
    EXPECT_FALSE(store->inner.probe(id).value().exists) << id;
    EXPECT_FALSE(hub->live(id)) << id;
  }
  EXPECT_TRUE(hub->live("live"));
  EXPECT_TRUE(fs::exists(logs / "live.log"));

  // Nothing left to delete is no commit at all.
  EXPECT_TRUE(hub->handle_delete({"t1", "live", "nope"}).empty());
  EXPECT_EQ(store->commits, 1);
}

TEST_F(HubStateBatchDeleteTest, AFailedCommitDeletesNothing) {
  store->fail_commit = true;
  EXPECT_TRUE(hub->handle_delete(doomed).empty());
  EXPECT_EQ(store->commits, 0);
  for (const auto& id : doomed) {
    EXPECT_TRUE(fs::exists(logs / (id + ".log"))) << id;
    EXPECT_TRUE(store->inner.probe(id).value().exists) << id;
  }
  EXPECT_TRUE(hub->live("t1"));
  EXPECT_TRUE(hub->live("t2"));
  EXPECT_EQ(hub->snapshot().size(), 4u) << "t1, t2, live and the earlier run's task are still listed";

  // The same request goes through once the store can commit again.
  store->fail_commit = false;
  EXPECT_THAT(hub->handle_delete(doomed), ElementsAre("t1", "t2", old_id, bad_id));
  EXPECT_EQ(store->commits, 1);
}

TEST_F(HubStateTest, SnapshotIsNewestFirstStableForEqualTimesAndEmptyWhenTheStoreFails) {
  make(0, 0);
  fx->tick = nanoseconds{0};
  submit("same1");
  submit("same2");
  fx->tick = seconds{1};
  fx->clock += seconds{5};
  submit("newer");
  auto snap = hub->snapshot();
  std::vector<std::string> ids;
  for (const auto& e : snap) ids.push_back(e.id);
  // The store returns rows in insertion order; equal times keep it.
  EXPECT_THAT(ids, ElementsAre("newer", "same1", "same2"));
  store->fail_all = true;
  EXPECT_TRUE(hub->snapshot().empty());
}

namespace {

// What FFmpeg says when "-n" keeps it from a file that is there.
std::string refusal_of(const std::string& output) { return "File '" + output + "' already exists. Exiting."; }

TaskSpec writing(const std::string& output, Pool pool = Pool::Local) {
  auto s = spec("/bin/ffmpeg", {"-i", "in", output}, pool);
  s.removable_outputs = {{output, refusal_of(output)}};
  return s;
}

std::vector<std::string> log_texts_of(const RecordingSink& sink, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : sink.events())
    if (auto* l = std::get_if<TaskEvent::Log>(&e.value); l && l->task_id == id) out.push_back(l->line);
  return out;
}

// What happens under an output's name while its task runs.
enum class During {
  Nothing,
  ToolMakes,          // the tool creates the file and holds it open
  OtherMakes,         // someone else puts a file there; the tool holds nothing
  ToolTruncates,      // the tool, told to overwrite, truncates the file there
  OtherChanges,       // someone else writes to the file there
  ToolMakesReplaced,  // the tool creates and holds a file, someone replaces it
  BecomesFolder,
  BecomesLink,
  Restated,  // someone changes the status of the file there alone (touch, chmod)
};

// When the spawn's watch saw the name stand for a file the living tool did
// not hold.
enum class Seen { Never, BeforeDuring, AfterDuring };

}  // namespace

// The hub's part of the rule (OutputClaim, whose own table holds its cases):
// what its start finds at the name (a folder is never the task's), what the
// watch tells it (writes, files not held), the tool's lines (its refusal),
// the cancel's look at the living tool, the exit's code, what the name
// stands for at the end (a folder, a link), and where the note goes.
TEST_F(HubStateTest, AnUnfinishedOutputIsRemovedOnlyWhenTheTaskWroteItAndDidNotSucceed) {
  struct Case {
    const char* name;
    std::optional<char> at_dispatch;  // what is at the output name then
    During during;
    bool told;        // the spawn's watch tells the hub the tool holds it
    bool gone;        // the tool has ended on its own when anything looks
    bool refused;     // the tool prints its refusal of the name
    bool cancel;
    std::optional<int> code;
    bool removed;
    Seen seen = Seen::Never;
  } cases[] = {
      {"canceled while the tool holds what it began", {}, During::ToolMakes, false, false, false, true, {}, true},
      {"canceled with another's file there", {}, During::OtherMakes, false, false, false, true, {}, false},
      {"canceled after a clean exit", {}, During::ToolMakes, false, true, false, true, 0, true},
      {"ended by a signal", {}, During::ToolMakes, false, true, false, false, std::nullopt, true},
      {"refused another's file that came meanwhile", {}, During::OtherMakes, false, true, true, false, 1, false},
      {"succeeded", {}, During::ToolMakes, true, true, false, false, 0, false},
      {"a folder there before", 'd', During::Nothing, false, false, false, true, {}, false},
      {"a folder now", {}, During::BecomesFolder, false, true, false, false, 1, false},
      {"a link now", {}, During::BecomesLink, false, true, false, false, 1, false},
      {"failed while reading, another's file seen there", {}, During::OtherMakes, false, true, false, false, 1,
       false, Seen::AfterDuring},
      {"failed, the file there before only touched", 'f', During::Restated, false, true, false, false, 1, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "u" + std::to_string(n++);
    fs::path out = "/out/" + id + ".mov";
    fx->disk.clear();
    fx->removed.clear();
    fx->held.reset();
    if (c.at_dispatch) {
      fx->put(out, *c.at_dispatch);
      fx->disk[out].size = 100;
    }
    submit(writing(out.string()), id);
    ASSERT_EQ(status(id), TaskStatus::Running);
    // The names the task may come to own are watched from its start.
    EXPECT_EQ(fx->spawned.back().watched, c.at_dispatch == 'd' ? std::vector<fs::path>{} : std::vector{out});

    auto seen = [&] {
      if (auto file = fx->regular_file(fx->folder_of(out), out)) hub->handle(HubMsg{HubMsg::OutputNotHeld{id, out, *file}});
    };
    if (c.seen == Seen::BeforeDuring) seen();
    std::optional<std::uint64_t> tools;  // the file the tool holds
    switch (c.during) {
      case During::Nothing: break;
      case During::ToolMakes: tools = fx->put(out); break;
      case During::OtherMakes:
        fx->put(out);
        fx->disk[out].size = 14;
        break;
      case During::ToolTruncates:
        tools = fx->disk[out].ino;
        ++fx->disk[out].changed;
        fx->disk[out].size = 0;
        break;
      case During::OtherChanges:
        ++fx->disk[out].changed;
        fx->disk[out].size += 14;
        break;
      case During::ToolMakesReplaced: tools = fx->put(out); break;
      case During::BecomesFolder: fx->put(out, 'd'); break;
      case During::BecomesLink: fx->put(out, 'l'); break;
      case During::Restated: ++fx->disk[out].changed; break;
    }
    // The watch tells of every write under the name, before its look.
    if (c.during != During::Nothing && c.during != During::Restated)
      hub->handle(HubMsg{HubMsg::OutputWritten{id, out}});
    if (c.seen == Seen::AfterDuring) seen();
    if (c.told) hub->handle(HubMsg{HubMsg::OutputHeld{id, out, fx->file_at(out)}});
    if (c.during == During::ToolMakesReplaced) fx->put(out);
    if (!c.gone) fx->held = tools ? std::vector{*tools} : std::vector<std::uint64_t>{};
    hub->handle_line(id, LogStream::Stderr, "the tool's reason");
    if (c.refused) line(id, refusal_of(out.string()), LogStream::Stderr);
    if (c.cancel) hub->handle(HubMsg{HubMsg::Cancel{id}});
    const bool was_there = fx->disk.count(out) != 0;
    exited(id, c.code);
    EXPECT_TRUE(is_finished(status(id)));
    auto lines = log_lines(logs / (id + ".log"));
    ASSERT_FALSE(lines.empty());
    if (c.removed) {
      EXPECT_THAT(fx->removed, ElementsAre(out));
      EXPECT_FALSE(fx->disk.count(out));
      // After the exit summary in the log; like that, never a line on the
      // page, whose last lines of a failed task stay the tool's reason.
      std::string note = "Removed the unfinished output file " + out.string();
      EXPECT_EQ(lines.back(), "[system] " + note);
      EXPECT_TRUE(lines[lines.size() - 2].starts_with("[system] Process exited"));
      EXPECT_THAT(log_texts_of(*sink, id), Not(Contains(note)));
    } else {
      EXPECT_TRUE(fx->removed.empty());
      EXPECT_EQ(fx->disk.count(out) != 0, was_there);
      EXPECT_TRUE(lines.back().starts_with("[system] Process exited"));
    }
    EXPECT_EQ(log_texts_of(*sink, id).back(), c.refused ? refusal_of(out.string()) : "the tool's reason");
  }
}

TEST_F(HubStateTest, WhatTheToolIsSeenHoldingIsKeptWithTheTaskUntilItEnds) {
  const fs::path out = "/out/kept.mov";
  submit(writing(out.string()), "k");
  // Every name the task may come to own is kept with it from its start, the
  // file written once the watch has seen the tool hold it.
  // The folder its start resolved and the file there then are kept too.
  auto stored = [&] { return store->active_outputs().value(); };
  auto row = [&](std::optional<OutputFile> written, std::optional<OutputFile> before = std::nullopt) {
    return std::vector<RecordStore::TaskOutput>{{out, fx->folder_of(out), before, written}};
  };
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].outputs, row(std::nullopt));
  auto ino = fx->put(out);
  const auto held = fx->file_at(out);
  hub->handle(HubMsg{HubMsg::OutputHeld{"k", out, held}});
  EXPECT_EQ(stored()[0].outputs, row(held));
  // Only the first file seen counts; a name the task does not have is no
  // output of it.
  hub->handle(HubMsg{HubMsg::OutputHeld{"k", out, {FakeEffects::id_of(999)}}});
  hub->handle(HubMsg{HubMsg::OutputHeld{"k", "/out/other.mov", {FakeEffects::id_of(5)}}});
  EXPECT_EQ(stored()[0].outputs, row(held));
  // Without a birth time, the held file is kept as last seen; what another
  // file shows changes nothing.
  const OutputFile grown{held.identity, 5, 4096};
  hub->handle(HubMsg{HubMsg::OutputChanged{"k", out, grown}});
  hub->handle(HubMsg{HubMsg::OutputChanged{"k", out, {FakeEffects::id_of(999), 6, 1}}});
  EXPECT_EQ(stored()[0].outputs, row(grown));
  exited("k", 1);
  EXPECT_THAT(fx->removed, ElementsAre(out));
  EXPECT_TRUE(stored().empty());

  // A cancel's look at the tool, right before its kill, is kept as well:
  // the group recorded at its start is the one looked at. Here the tool
  // truncates the file that was there at its start.
  ino = fx->put(out);
  fx->disk[out].size = 100;
  const auto before = fx->file_at(out);
  submit(writing(out.string()), "c");
  EXPECT_EQ(stored()[0].outputs, row(std::nullopt, before));
  ++fx->disk[out].changed;
  fx->disk[out].size = 0;
  fx->held = std::vector{ino};
  hub->handle(HubMsg{HubMsg::Cancel{"c"}});
  ASSERT_FALSE(fx->looked_at.empty());
  EXPECT_EQ(fx->looked_at.back(), (core::process::GroupIdentity{fx->next_pid - 1, 42, "boot"}));
  EXPECT_EQ(stored()[0].outputs, row(fx->file_at(out), before));
}

TEST_F(HubStateTest, WhatNoLookProvedTheRunsIsKeptAndTheLogSaysSo) {
  struct Case {
    const char* name;
    bool unwatched;        // the spawn's watch can only look at the name
    bool told_held;        // a look saw the tool hold its file
    bool events_lost;      // the watch's queue overflowed
    bool folder_replaced;  // another folder in place of the one resolved at the start
    bool removed;
    bool noted;  // the log says an unfinished output may be left there
  } cases[] = {
      {"watched, the tool ended too soon to be seen", false, false, false, false, true, false},
      {"no watch, the tool never seen", true, false, false, false, false, true},
      {"events lost, the tool never seen", false, false, true, false, false, true},
      {"the folder replaced after the start", false, true, false, true, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "w" + std::to_string(n++);
    const fs::path out = "/out/" + id + ".mov";
    fx->folders.clear();
    fx->removed.clear();
    fx->unwatched = c.unwatched ? std::vector{out} : std::vector<fs::path>{};
    submit(writing(out.string()), id);
    const std::string unwatched_note = "Changes to the output file " + out.string() +
                                       " cannot be watched; it is checked once a second instead";
    const auto shown = log_texts_of(*sink, id);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), unwatched_note), c.unwatched ? 1 : 0);
    fx->put(out);
    if (!c.unwatched) hub->handle(HubMsg{HubMsg::OutputWritten{id, out}});
    if (c.told_held) hub->handle(HubMsg{HubMsg::OutputHeld{id, out, fx->file_at(out)}});
    if (c.events_lost) hub->handle(HubMsg{HubMsg::OutputEventsLost{id}});
    if (c.folder_replaced) fx->folders[out.parent_path()] = 2;
    exited(id, 1);
    EXPECT_EQ(fx->removed, c.removed ? std::vector{out} : std::vector<fs::path>{});
    const auto lines = log_lines(logs / (id + ".log"));
    ASSERT_FALSE(lines.empty());
    if (c.removed) {
      EXPECT_EQ(lines.back(), "[system] Removed the unfinished output file " + out.string());
    } else if (c.noted) {
      EXPECT_EQ(lines.back(), "[system] An unfinished output file may be left at " + out.string());
    } else {
      EXPECT_TRUE(lines.back().starts_with("[system] Process exited")) << lines.back();
    }
  }
}

TEST_F(HubStateTest, AStartAfterACrashRemovesOnlyWhatTheCrashedRunWrote) {
  // What the crashed run's log ends with.
  enum class Last { Begun, Removed, MayBeIncomplete };
  struct Case {
    const char* name;
    bool recorded;     // the file written was recorded with the task
    bool replaced;     // another file has come under the name since
    std::optional<bool> holds;  // the crashed tool's group still runs: whether it holds the file
    bool folder_replaced;       // another folder has come in place of the one its start resolved
    Last last;
  } cases[] = {
      {"recorded and still there", true, false, std::nullopt, false, Last::Removed},
      {"recorded, then replaced", true, true, std::nullopt, false, Last::Begun},
      {"recorded, replaced, the old one still held", true, true, true, false, Last::Begun},
      {"not recorded, held by the tool still running", false, false, true, false, Last::Removed},
      // The tool may have just opened it: its open not showing yet, or the
      // crash coming before it was kept.
      {"not recorded, the tool running holds something else", false, false, false, false, Last::MayBeIncomplete},
      {"not recorded, the tool gone", false, false, std::nullopt, false, Last::MayBeIncomplete},
      {"recorded, its folder replaced", true, false, std::nullopt, true, Last::Begun},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "crash" + std::to_string(n++);
    const fs::path out = "/out/" + id + ".mkv";
    auto rec = earlier_task(id, TaskStatus::Running);
    ASSERT_TRUE(store->upsert(rec));
    fx->folders.clear();
    ASSERT_TRUE(store->record_outputs(id, {{out, fx->folder_of(out), std::nullopt, std::nullopt}}));
    ASSERT_TRUE(store->record_group(id, {100 + n, 9, "boot"}));
    fx->disk.clear();
    fx->removed.clear();
    auto written = fx->put(out);
    if (c.recorded) {
      ASSERT_TRUE(store->record_written(id, out, fx->file_at(out)));
    }
    if (c.replaced) fx->put(out);
    if (c.folder_replaced) fx->folders[out.parent_path()] = 2;
    fx->held.reset();
    if (c.holds) fx->held = *c.holds ? std::vector{written} : std::vector<std::uint64_t>{written + 100};
    fs::create_directories(logs);
    kelvaro_test::write_file(logs / (id + ".log"), "[10:00:00][stdout] begun\n");

    const bool removed = c.last == Last::Removed;
    EXPECT_EQ(remove_interrupted_outputs(*store, *fx), removed ? 1u : 0u);
    EXPECT_EQ(fx->removed, removed ? std::vector{out} : std::vector<fs::path>{});
    auto lines = log_lines(logs / (id + ".log"));
    EXPECT_EQ(lines.back(), c.last == Last::Removed           ? "[system] Removed the unfinished output file " + out.string()
                            : c.last == Last::MayBeIncomplete ? "[system] The output file " + out.string() + " may be incomplete"
                                                              : "[stdout] begun");
    EXPECT_TRUE(store->active_outputs().value().empty());
    // A folder or a link at the name is never removed.
    ASSERT_TRUE(store->record_outputs(id, {{out, fx->folder_of(out), std::nullopt, std::nullopt}}));
    fx->put(out, n % 2 ? 'l' : 'd');
    fx->held = std::vector{fx->disk[out].ino};
    EXPECT_EQ(remove_interrupted_outputs(*store, *fx), 0u);
    ASSERT_TRUE(store->upsert(earlier_task(id, TaskStatus::Interrupted)));
  }
}

TEST_F(HubStateTest, TwinsWhoseNamesReadAlikeEachKeepAndRemoveTheirOwnUnfinishedOutput) {
  // Two names that differ only in a byte that is not UTF-8 share their text.
  const fs::path a(std::string("/out/caf\xe9.mov")), b(std::string("/out/caf\xea.mov"));
  for (const auto& [path, id] : {std::pair{a, "ta"}, std::pair{b, "tb"}}) {
    auto s = writing(path.native());
    s.output_paths = {"/out/caf\uFFFD.mov"};
    submit(std::move(s), id);
    ASSERT_EQ(status(id), TaskStatus::Running);
  }
  // Each is kept with its record by its real bytes while it runs.
  auto stored = store->active_outputs().value();
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& entry : stored) {
    ASSERT_EQ(entry.outputs.size(), 1u) << entry.task_id;
    EXPECT_EQ(entry.outputs[0].path, entry.task_id == "ta" ? a : b) << entry.task_id;
  }
  fx->put(a);
  fx->put(b);
  hub->handle(HubMsg{HubMsg::OutputWritten{"ta", a}});
  hub->handle(HubMsg{HubMsg::OutputWritten{"tb", b}});
  exited("ta", 1);
  EXPECT_THAT(fx->removed, ElementsAre(a));
  exited("tb", std::nullopt);
  EXPECT_THAT(fx->removed, ElementsAre(a, b));
  EXPECT_TRUE(store->active_outputs().value().empty());
}

TEST_F(HubStateTest, AnOutputAnotherActiveTaskIsToWriteIsLeftAlone) {
  make(3, 1);
  // A runs, B waits for the local slot with the same output.
  submit(writing("/out/same.mov"), "a");
  submit(writing("/out/./same.mov"), "b");
  ASSERT_EQ(status("b"), TaskStatus::Queued);
  fx->put("/out/same.mov");
  hub->handle(HubMsg{HubMsg::OutputWritten{"a", "/out/same.mov"}});
  exited("a", 1);
  EXPECT_EQ(status("a"), TaskStatus::Failed);
  EXPECT_TRUE(fx->removed.empty()) << "the queued task is to write it";
  // B finds it there at its dispatch: not its own to remove either.
  ASSERT_EQ(status("b"), TaskStatus::Running);
  hub->handle(HubMsg{HubMsg::OutputWritten{"b", "/out/same.mov"}});
  exited("b", 1);
  EXPECT_TRUE(fx->removed.empty());
  EXPECT_TRUE(fx->disk.count("/out/same.mov"));

  // A running task of another feature naming the file among its outputs.
  submit(writing("/out/c.mov"), "c");
  auto other = spec("/bin/yt-dlp", {}, Pool::Download);
  other.output_paths = {"/out/c.mov"};
  submit(std::move(other), "d");
  ASSERT_EQ(status("d"), TaskStatus::Running);
  fx->put("/out/c.mov");
  hub->handle(HubMsg{HubMsg::OutputWritten{"c", "/out/c.mov"}});
  hub->handle(HubMsg{HubMsg::Cancel{"c"}});
  exited("c", std::nullopt);
  EXPECT_EQ(status("c"), TaskStatus::Canceled);
  EXPECT_TRUE(fx->removed.empty());
  exited("d", 1);
  EXPECT_TRUE(fx->removed.empty()) << "d never claimed it as removable";
}

TEST_F(HubStateTest, RemovableOutputsFollowTheWorkingDirectoryAndOnlyDispatchedTasksRemove) {
  make(3, 1);
  auto s = writing("sub/../a.mov");
  s.working_dir = "/job";
  submit(std::move(s), "rel");
  // Queued behind "rel", then canceled before it ever ran.
  submit(writing("/out/q.mov"), "queued");
  ASSERT_EQ(status("queued"), TaskStatus::Queued);
  fx->put("/out/q.mov");
  hub->handle(HubMsg{HubMsg::Cancel{"queued"}});
  EXPECT_EQ(status("queued"), TaskStatus::Canceled);
  EXPECT_TRUE(fx->removed.empty());

  fx->put("/job/a.mov");
  hub->handle(HubMsg{HubMsg::OutputWritten{"rel", "/job/a.mov"}});
  exited("rel", 1);
  EXPECT_THAT(fx->removed, ElementsAre(fs::path("/job/a.mov")));
  EXPECT_TRUE(fx->disk.count("/out/q.mov"));
}

TEST_F(HubStateTest, TheNoteOfARemovedOutputIsWrittenAsEveryHubNoteIs) {
  // A name with a line break, a value the task keeps secret and a
  // credential key.
  const std::string name = "/out/tok-0123456789\npassword=hunter2-long.mov";
  const std::string note = "Removed the unfinished output file " + name;
  auto s = writing(name);
  s.args = {"--access-token", "tok-0123456789", "-i", "in", name};
  s.argv_redacted = {"--access-token", "***", "-i", "in", name};
  submit(std::move(s), "n");
  fx->put(name);
  hub->handle(HubMsg{HubMsg::OutputWritten{"n", name}});
  // What a hub note of the same text shows.
  hub->handle_line("n", LogStream::System, note);
  const std::string shown = sink->logs("n").back().line;
  for (const char* hidden : {"tok-0123456789", "hunter2", "\n"}) EXPECT_EQ(shown.find(hidden), std::string::npos);
  exited("n", 1);
  EXPECT_EQ(log_lines(logs / "n.log").back(), "[system] " + shown);

  // At a start after a crash the task's secrets are no longer known; the
  // note is what a hub note shows for a task that has none.
  submit(spec("/bin/other"), "o");
  hub->handle_line("o", LogStream::System, note);
  const std::string plain = sink->logs("o").back().line;
  ASSERT_TRUE(store->upsert(earlier_task("m", TaskStatus::Running)));
  ASSERT_TRUE(store->record_outputs("m", {{name, fx->folder_of(name), std::nullopt, std::nullopt}}));
  fx->put(name);
  ASSERT_TRUE(store->record_written("m", name, fx->file_at(name)));
  fs::create_directories(logs);
  kelvaro_test::write_file(logs / "m.log", "[10:00:00][stdout] begun\n");
  EXPECT_EQ(remove_interrupted_outputs(*store, *fx), 1u);
  EXPECT_EQ(log_lines(logs / "m.log").back(), "[system] " + plain);
}
