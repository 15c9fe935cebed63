// The store as the hub uses it, over a real SQLite file whose lock a real
// second process holds: what the lock refuses waits, in order, and lands
// once the lock is gone, while the records answer from memory; what then
// fails for a reason of its own (a table gone, a full disk) is kept and
// lands once the cause is mended.

#include "core/task/store_writer.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/database_lock.hpp"
#include "support/small_disk.hpp"
#include "support/env.hpp"

using namespace core::task;
using namespace std::chrono;
using kelvaro_test::DatabaseLock;
using kelvaro_test::SmallDisk;

namespace {

TaskEnvelope record(const std::string& id, TaskStatus status) {
  TaskEnvelope e;
  e.id = id;
  e.feature = Feature("aria2");
  e.pool = Pool::Download;
  e.title = "t-" + id;
  e.status = status;
  e.created_at = time_point_cast<nanoseconds>(sys_days{2025y / 5 / 4}) + hours{9};
  e.tool = "aria2c";
  e.argv_redacted = {"a b"};
  e.intent = TaskIntent::make_manual({"-x"});
  return e;
}

// The status column of a row as another reader of the file sees it
// ("<no row>" for none); a lock held for writing lets it read.
std::string stored_status(const std::filesystem::path& db, const std::string& id) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(h, "SELECT status FROM tasks WHERE id = ?1", -1, &s, nullptr);
  sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  std::string out = "<no row>";
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  else if (rc != SQLITE_DONE)
    out = "<" + std::string(sqlite3_errmsg(h)) + ">";
  sqlite3_finalize(s);
  sqlite3_close(h);
  return out;
}

std::vector<std::string> ids_of(const std::vector<TaskEnvelope>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}

std::optional<TaskStatus> status_in(StoreWriter& w, const std::string& id) {
  auto got = w.get(id);
  if (!got || !*got) return std::nullopt;
  return (*got)->status;
}

// Waits as long as a test may: the condition is what ends the wait.
steady_clock::time_point patience() { return steady_clock::now() + seconds(60); }

std::string trouble_text(const StoreWriter::Trouble& t) {
  switch (t.kind) {
    case StoreWriter::Trouble::Kind::stalled:
      return "stalled " + (t.task_ids.empty() ? std::string() : t.task_ids.front()) + ": " + t.error;
    case StoreWriter::Trouble::Kind::landed:
      return "landed";
    case StoreWriter::Trouble::Kind::unread:
      return "unread: " + t.error;
  }
  return "?";
}

// The SQL that made a table of the file, to make it again.
std::string table_sql(const std::filesystem::path& db, const std::string& table) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(h, "SELECT sql FROM sqlite_master WHERE name = ?1", -1, &s, nullptr);
  sqlite3_bind_text(s, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  std::string out;
  if (sqlite3_step(s) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  sqlite3_close(h);
  return out;
}

bool exec_sql(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) return false;
  const bool ok = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(h);
  return ok;
}

class StoreWriterTest : public ::testing::Test {
 protected:
  std::filesystem::path dir = kelvaro_test::fresh_dir("store-writer");
  std::filesystem::path db = dir / "tasks.db";
  // What the writer told, as it told it (its own thread).
  std::mutex reports_mu;
  std::condition_variable reported;
  std::vector<std::string> reports;

  std::vector<std::string> told() {
    std::lock_guard lock(reports_mu);
    return reports;
  }
  // Waits as long as a test may for the writer to have told n things.
  bool told_at_least(std::size_t n) {
    std::unique_lock lock(reports_mu);
    return reported.wait_until(lock, steady_clock::now() + seconds(60), [&] { return reports.size() >= n; });
  }

  static TaskStore open_store(const std::filesystem::path& db) {
    auto store = TaskStore::open(db);
    EXPECT_TRUE(store) << store.error();
    store->wait_for_locks(milliseconds(0));  // a lock at the start refuses the first read at once
    return std::move(store).value();
  }
  std::unique_ptr<StoreWriter> writer_over(TaskStore store) {
    return std::make_unique<StoreWriter>(std::move(store), [this](const StoreWriter::Trouble& t) {
      std::lock_guard lock(reports_mu);
      reports.push_back(trouble_text(t));
      reported.notify_all();
    });
  }
  std::unique_ptr<StoreWriter> open_writer() { return writer_over(open_store(db)); }
};

}  // namespace

TEST_F(StoreWriterTest, WritesTheLockRefusesWaitInOrderAndLandOnceItIsGone) {
  auto w = open_writer();
  ASSERT_TRUE(w->upsert(record("a", TaskStatus::Running)));
  ASSERT_TRUE(w->upsert(record("d", TaskStatus::Success)));
  ASSERT_TRUE(w->upsert(record("x", TaskStatus::Failed)));
  EXPECT_EQ(stored_status(db, "a"), "running");  // no lock: written at once
  EXPECT_FALSE(w->waiting());

  DatabaseLock lock(db);
  ASSERT_TRUE(lock.held());
  // The task ends, and more is written after it, while the file is held.
  ASSERT_TRUE(w->upsert(record("a", TaskStatus::Success)));
  ASSERT_TRUE(w->upsert(record("b", TaskStatus::Queued)));
  ASSERT_TRUE(w->upsert(record("b", TaskStatus::Running)));
  ASSERT_TRUE(w->record_outputs("b", {{"/out/b.mkv", {}, {}, {}}}));
  ASSERT_TRUE(w->remove("d"));
  ASSERT_TRUE(w->upsert(record("d", TaskStatus::Failed)));
  ASSERT_TRUE(w->remove_all({"x"}));
  std::atomic<bool> followed{false};
  w->after_writes([&] { followed = true; });
  ASSERT_TRUE(w->upsert_all({record("b", TaskStatus::Success), record("c", TaskStatus::Canceled)}));

  // Memory is the truth meanwhile; the file still has what it had.
  EXPECT_TRUE(w->waiting());
  EXPECT_FALSE(w->settle(steady_clock::now()));
  EXPECT_EQ(status_in(*w, "a"), TaskStatus::Success);
  EXPECT_EQ(status_in(*w, "b"), TaskStatus::Success);
  EXPECT_EQ(status_in(*w, "x"), std::nullopt);
  EXPECT_EQ(ids_of(w->all().value()), (std::vector<std::string>{"a", "d", "b", "c"}));
  EXPECT_EQ(stored_status(db, "a"), "running");
  EXPECT_EQ(stored_status(db, "b"), "<no row>");
  EXPECT_EQ(stored_status(db, "x"), "failed");
  EXPECT_FALSE(followed);

  ASSERT_TRUE(lock.release());  // held until now: all of the above was answered under it
  ASSERT_TRUE(w->settle(patience()));
  EXPECT_TRUE(followed);
  EXPECT_FALSE(w->waiting());
  EXPECT_EQ(stored_status(db, "a"), "success");
  EXPECT_EQ(stored_status(db, "b"), "success");
  EXPECT_EQ(stored_status(db, "c"), "canceled");
  EXPECT_EQ(stored_status(db, "d"), "failed");  // removed, then written again
  EXPECT_EQ(stored_status(db, "x"), "<no row>");
  EXPECT_TRUE(told().empty());

  // The file, read afresh, holds what memory held, in the same order.
  w.reset();
  auto reopened = TaskStore::open(db).value();
  EXPECT_EQ(ids_of(reopened.all().value()), (std::vector<std::string>{"a", "d", "b", "c"}));
  EXPECT_EQ(reopened.active_outputs().value().size(), 0u);  // b is no longer active
  ASSERT_TRUE(reopened.upsert(record("b", TaskStatus::Running)));
  ASSERT_EQ(reopened.active_outputs().value().size(), 1u);
  EXPECT_EQ(reopened.active_outputs().value()[0].outputs.at(0).path, "/out/b.mkv");
}

TEST_F(StoreWriterTest, AFileLockedAtTheStartIsReadOnceFreeUnderWhatWasWrittenMeanwhile) {
  {
    auto store = TaskStore::open(db).value();
    ASSERT_TRUE(store.upsert(record("old", TaskStatus::Success)));
    ASSERT_TRUE(store.upsert(record("left", TaskStatus::Running)));
    ASSERT_TRUE(store.upsert(record("gone", TaskStatus::Failed)));
  }
  auto store = open_store(db);
  DatabaseLock lock(db, "EXCLUSIVE");  // not even a read gets through
  ASSERT_TRUE(lock.held());
  auto w = writer_over(std::move(store));
  EXPECT_TRUE(w->waiting());  // the read itself waits
  ASSERT_TRUE(w->reconcile());
  ASSERT_TRUE(w->upsert(record("new", TaskStatus::Queued)));
  ASSERT_TRUE(w->remove_all({"gone"}));
  EXPECT_EQ(ids_of(w->all().value()), (std::vector<std::string>{"new"}));  // what is known so far

  ASSERT_TRUE(lock.release());
  ASSERT_TRUE(w->settle(patience()));
  EXPECT_EQ(ids_of(w->all().value()), (std::vector<std::string>{"old", "left", "new"}));
  EXPECT_EQ(status_in(*w, "left"), TaskStatus::Interrupted);
  EXPECT_EQ(status_in(*w, "new"), TaskStatus::Queued);  // written after the reconcile
  EXPECT_EQ(stored_status(db, "left"), "interrupted");
  EXPECT_EQ(stored_status(db, "new"), "queued");
  EXPECT_EQ(stored_status(db, "gone"), "<no row>");
  EXPECT_TRUE(told().empty());
}

TEST_F(StoreWriterTest, AWaitingWriteThatFailsIsKeptToldOnceAndLandsWithThoseAfterItOnceMended) {
  auto w = open_writer();
  ASSERT_TRUE(w->upsert(record("a", TaskStatus::Running)).landed());
  // A table gone behind the store's back fails every write to it.
  const auto processes = table_sql(db, "task_processes");
  ASSERT_FALSE(processes.empty());
  ASSERT_TRUE(exec_sql(db, "DROP TABLE task_processes"));
  // With nothing waiting, the failure is the caller's, as the store's is.
  auto failed = w->record_group("a", {1, 2, "boot"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("task_processes"), std::string::npos) << failed.error();
  EXPECT_FALSE(w->waiting());

  DatabaseLock lock(db);
  ASSERT_TRUE(lock.held());
  EXPECT_TRUE(w->upsert(record("a", TaskStatus::Success)).kept());  // refused by the lock
  EXPECT_TRUE(w->record_group("b", {1, 2, "boot"}).kept());          // behind it; fails once the lock goes
  EXPECT_TRUE(w->upsert(record("b", TaskStatus::Running)).kept());
  ASSERT_TRUE(lock.release());

  // The failing write stops the queue where it stands and is told once.
  ASSERT_TRUE(told_at_least(1));
  EXPECT_TRUE(w->upsert(record("b", TaskStatus::Success)).kept());  // still asked while it fails
  EXPECT_FALSE(w->settle(steady_clock::now() + milliseconds(50)));
  EXPECT_EQ(stored_status(db, "a"), "success");  // the write before it landed
  EXPECT_EQ(stored_status(db, "b"), "<no row>");
  EXPECT_EQ(status_in(*w, "b"), TaskStatus::Success);  // memory holds what was asked
  auto left = w->backlog();
  EXPECT_EQ(left.writes, 3u);
  EXPECT_EQ(left.task_ids, (std::vector<std::string>{"b"}));
  ASSERT_TRUE(left.error.has_value());
  EXPECT_NE(left.error->find("task_processes"), std::string::npos) << *left.error;
  {
    auto said = told();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind("stalled b: ", 0), 0u) << said[0];
    EXPECT_NE(said[0].find("task_processes"), std::string::npos) << said[0];
  }

  // Mended: what waited lands in order, and that is told once.
  ASSERT_TRUE(exec_sql(db, processes));
  ASSERT_TRUE(w->settle(patience()));
  ASSERT_TRUE(told_at_least(2));
  EXPECT_EQ(told(), (std::vector<std::string>{told()[0], "landed"}));
  EXPECT_EQ(stored_status(db, "b"), "success");
  EXPECT_FALSE(w->backlog().error.has_value());
  EXPECT_EQ(w->backlog().writes, 0u);
  w.reset();
  auto reopened = TaskStore::open(db).value();
  ASSERT_TRUE(reopened.upsert(record("b", TaskStatus::Running)));
  auto groups = reopened.active_groups().value();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].task_id, "b");
}

// Another process holds the file while a task ends and another is asked;
// the disk fills; the lock goes. What waited fails for want of room: it is
// kept and told once, and lands (told again) once room is made, so that
// the file holds what memory held, as a start afterwards reads it.
TEST_F(StoreWriterTest, WritesThatWaitedAndFindTheDiskFullLandOnceItIsFreed) {
  SmallDisk disk(dir / "small", "1m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs may be mounted here: " << disk.why();
  const auto small_db = dir / "small" / "tasks.db";
  auto w = writer_over(open_store(small_db));
  ASSERT_TRUE(w->upsert(record("a", TaskStatus::Running)).landed());

  auto lock = std::make_unique<DatabaseLock>(small_db);
  ASSERT_TRUE(lock->held());
  EXPECT_TRUE(w->upsert(record("a", TaskStatus::Success)).kept());
  EXPECT_TRUE(w->upsert(record("b", TaskStatus::Queued)).kept());
  EXPECT_TRUE(w->upsert(record("b", TaskStatus::Running)).kept());
  ASSERT_TRUE(disk.fill());
  ASSERT_TRUE(lock->release());

  ASSERT_TRUE(told_at_least(1));
  {
    auto said = told();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind("stalled a: ", 0), 0u) << said[0];
    EXPECT_NE(said[0].find("full"), std::string::npos) << said[0];
  }
  EXPECT_TRUE(w->upsert(record("b", TaskStatus::Success)).kept());
  EXPECT_FALSE(w->settle(steady_clock::now() + milliseconds(50)));
  EXPECT_EQ(stored_status(small_db, "a"), "running");
  EXPECT_EQ(stored_status(small_db, "b"), "<no row>");
  EXPECT_EQ(ids_of(w->all().value()), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(w->backlog().error.has_value());

  disk.free();
  ASSERT_TRUE(w->settle(patience()));
  ASSERT_TRUE(told_at_least(2));
  EXPECT_EQ(told().back(), "landed");
  EXPECT_EQ(told().size(), 2u);
  w.reset();
  auto next = TaskStore::open(small_db).value();
  EXPECT_EQ(ids_of(next.all().value()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(stored_status(small_db, "a"), "success");
  EXPECT_EQ(stored_status(small_db, "b"), "success");
}

// Without a lock, the same full disk refuses the write at once: its caller
// hears it, and nothing is kept.
TEST_F(StoreWriterTest, AFullDiskWithNothingWaitingRefusesTheWriteItself) {
  SmallDisk disk(dir / "small", "1m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs may be mounted here: " << disk.why();
  const auto small_db = dir / "small" / "tasks.db";
  auto w = writer_over(open_store(small_db));
  ASSERT_TRUE(w->upsert(record("a", TaskStatus::Running)).landed());
  ASSERT_TRUE(disk.fill());
  auto refused = w->upsert(record("b", TaskStatus::Queued));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.kept());
  EXPECT_NE(refused.error().find("full"), std::string::npos) << refused.error();
  EXPECT_FALSE(w->waiting());
  EXPECT_EQ(status_in(*w, "b"), std::nullopt);
  EXPECT_TRUE(told().empty());
}

// The end of the process: a write still waiting gets its chance while the
// deadline lasts, and the next start sees what it wrote; one whose lock
// outlives the deadline is lost, and that start finds the task interrupted.
TEST_F(StoreWriterTest, SettlingLandsAWaitingEndTheNextStartThenSees) {
  struct Case {
    bool released_in_time;
    const char* next_start_sees;
  } cases[] = {{true, "success"}, {false, "interrupted"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next_start_sees);
    std::filesystem::remove(db);
    auto w = open_writer();
    ASSERT_TRUE(w->upsert(record("t", TaskStatus::Running)));
    auto lock = std::make_unique<DatabaseLock>(db);
    ASSERT_TRUE(lock->held());
    ASSERT_TRUE(w->upsert(record("t", TaskStatus::Success)));
    if (c.released_in_time) {
      std::thread releaser([&] { EXPECT_TRUE(lock->release()); });
      EXPECT_TRUE(w->settle(patience()));
      releaser.join();
    } else {
      EXPECT_FALSE(w->settle(steady_clock::now() + milliseconds(50)));
    }
    w.reset();  // the host exits
    lock.reset();

    auto next = TaskStore::open(db).value();
    ASSERT_TRUE(next.reconcile());
    EXPECT_EQ(stored_status(db, "t"), c.next_start_sees);
  }
}
