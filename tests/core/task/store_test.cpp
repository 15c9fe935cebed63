/*
 * Exercises TaskStore against real SQLite files: a test opens a store on a path in its own
 * directory, writes envelopes through it, and compares what comes back with freshly built ones.
 * Where the stored form matters, a second, plain SQLite connection reads or alters the same file,
 * which is how damaged rows, earlier layouts and competing locks are produced. Reopening the file
 * stands for a restart, so state that must survive is checked through a new store after the first
 * has been destroyed. The side tables for process groups and outputs are tested for being listed
 * by the status of the task row they belong to.
 */
#include "core/task/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "support/env.hpp"

using namespace core::task;
using namespace std::chrono;

namespace {

// All values are constants apart from the id, the title derived from it and the status, so two
// calls with the same arguments compare equal and a test can rebuild the expected row instead of
// keeping the one it stored. Start time, finish time and exit code stay unset, and tests that need
// them fill them in.
TaskEnvelope record(const std::string& id, TaskStatus status = TaskStatus::Success) {
  TaskEnvelope e;
  e.id = id;
  e.feature = Feature("aria2");
  e.pool = Pool::Download;
  e.title = "t-" + id;
  e.status = status;
  // The 123'456'000 ns are exactly 123456 microseconds, so the time survives being written with
  // six decimals: 09:00:00.123456.
  e.created_at = time_point_cast<nanoseconds>(sys_days{2025y / 5 / 4}) + hours{9} + nanoseconds{123'456'000};
  e.tool = "aria2c";
  e.argv_redacted = {"--header", "Cookie: ***", "a b"};
  e.output_paths = {"/out/x"};
  e.intent = TaskIntent::make_manual({"-x"});
  return e;
}

// Runs SQL on the file behind the store's back.
void raw_exec(const std::filesystem::path& db, const std::string& sql) {
  // The fatal assertions need a function returning void, and they end only this helper, not the
  // test that called it. The message is copied and the handle closed before the result is checked,
  // so failing SQL still releases both.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* msg = nullptr;
  int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg);
  std::string err = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(h);
  ASSERT_EQ(rc, SQLITE_OK) << err;
}

// One column of one row as text ("NULL" for NULL).
std::string raw_column(const std::filesystem::path& db, const std::string& id, const std::string& column) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_stmt* s = nullptr;
  // A column name cannot be a bound parameter, so it is joined into the text; the id is bound.
  std::string sql = "SELECT " + column + " FROM tasks WHERE id = ?1";
  sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr);
  sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  // Stays in place when no row matches, so a missing row is told apart from a NULL column. The
  // text is copied into it before the statement is finalized, because SQLite's pointer dies with
  // the statement.
  std::string out = "<no row>";
  if (sqlite3_step(s) == SQLITE_ROW)
    out = sqlite3_column_type(s, 0) == SQLITE_NULL ? "NULL"
                                                   : reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  sqlite3_close(h);
  return out;
}

// The first column of the first row as a number.
long long raw_count(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr);
  // No count can be negative, so -1 shows that the query gave no row.
  long long out = -1;
  if (sqlite3_step(s) == SQLITE_ROW) out = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(h);
  return out;
}

// GoogleTest builds a new fixture object for every test, so the paths are set up again each time.
class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path dir = kelvaro_test::fresh_dir("store");
  // Built from dir, which must therefore be declared before it.
  std::filesystem::path db = dir / "tasks.db";
};

}  // namespace

TEST_F(StoreTest, NewFileGetsTheTableAndVersionOneAndKeepsRowsAcrossReopen) {
  {
    // The inner scope destroys this store before the file is opened again, so the second one can
    // only know what reached the disk.
    auto store = TaskStore::open(db);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->user_version().value(), 1);
    EXPECT_TRUE(store->all().value().empty());
    ASSERT_TRUE(store->upsert(record("a")));
  }
  auto again = TaskStore::open(db);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->user_version().value(), 1);
  auto rows = again->all().value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], record("a"));
}

TEST_F(StoreTest, OtherVersionsAreAcceptedUnchanged) {
  raw_exec(db, "PRAGMA user_version = 2");
  auto store = TaskStore::open(db);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->user_version().value(), 2);
}

TEST_F(StoreTest, AFileThatIsNoDatabaseFailsToOpen) {
  // SQLite opens a file lazily and notices a bad header only on first access. The failure can
  // therefore show up in open() only if open() itself touches the content.
  std::ofstream(db) << std::string(4096, 'x');
  EXPECT_FALSE(TaskStore::open(db));
}

TEST_F(StoreTest, UpsertReplacesAndStoresAbsentFieldsAsNullAndNeverProgress) {
  auto store = TaskStore::open(db).value();
  auto first = record("a", TaskStatus::Running);
  // Progress is set on the first write only. The row read back must equal the second envelope,
  // which has none.
  first.progress = TaskProgress{10.0, "x"};
  ASSERT_TRUE(store.upsert(first));
  auto second = record("a", TaskStatus::Failed);
  second.title = "second";
  // A negative code checks that the sign survives the round trip.
  second.exit_code = -7;
  second.started_at = second.created_at + seconds{1};
  ASSERT_TRUE(store.upsert(second));

  auto rows = store.all().value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], second);
  EXPECT_FALSE(rows[0].progress);

  ASSERT_TRUE(store.upsert(record("b")));
  // Read past the store, because an empty string or a zero in these columns could look the same
  // through get() as a proper NULL.
  EXPECT_EQ(raw_column(db, "b", "started_at"), "NULL");
  EXPECT_EQ(raw_column(db, "b", "finished_at"), "NULL");
  EXPECT_EQ(raw_column(db, "b", "exit_code"), "NULL");
  EXPECT_EQ(raw_column(db, "b", "created_at"), "2025-05-04T09:00:00.123456Z");
  // The argument with a space stays one array element, so the list can be split again without any
  // quoting rules.
  EXPECT_EQ(raw_column(db, "b", "argv_redacted"), R"(["--header","Cookie: ***","a b"])");
  EXPECT_EQ(raw_column(db, "b", "intent"), R"({"type":"manual","data":{"argv":["-x"]}})");
  EXPECT_EQ(raw_column(db, "b", "feature"), "aria2");
  auto got = store.get("b").value();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->started_at);
  EXPECT_FALSE(got->exit_code);
}

TEST_F(StoreTest, GetAndRemoveOfUnknownIdsSucceedWithNothing) {
  auto store = TaskStore::open(db).value();
  // Two levels are tested here: value() requires that the call succeeded, and the optional inside
  // it is empty. An unknown id is thus an ordinary answer and not an error.
  EXPECT_FALSE(store.get("nope").value());
  EXPECT_TRUE(store.remove("nope"));
  EXPECT_FALSE(store.probe("nope").value().exists);
}

TEST_F(StoreTest, ReconcileMarksOnlyActiveRowsInterruptedAndKeepsTheirColumns) {
  auto store = TaskStore::open(db).value();
  const TaskStatus all[] = {TaskStatus::Queued,  TaskStatus::Running,  TaskStatus::Canceling,
                            TaskStatus::Success, TaskStatus::Failed,   TaskStatus::Canceled,
                            TaskStatus::Interrupted};
  // The status text doubles as the id, which gives one distinct row per status.
  for (auto s : all) ASSERT_TRUE(store.upsert(record(std::string(to_text(s)), s)));
  ASSERT_TRUE(store.reconcile());
  for (auto s : all) {
    auto got = store.get(std::string(to_text(s))).value();
    ASSERT_TRUE(got);
    // Queued, for example, is expected back as Interrupted if is_active holds for it, while a
    // status that is not active must come back as it was. The rest of the envelope is rebuilt
    // unchanged, so a reconcile that altered another column would fail the comparison.
    auto expected = record(std::string(to_text(s)), is_active(s) ? TaskStatus::Interrupted : s);
    EXPECT_EQ(*got, expected) << to_text(s);
    // Reconcile leaves the finish time unset, even on the rows it marks.
    EXPECT_FALSE(got->finished_at);
  }
}

// Each case spoils one column of one row. A single bad row must not cost the caller the whole
// list, yet asking for that row directly must report an error rather than a half-filled envelope.
TEST_F(StoreTest, UnreadableRowsAreSkippedByAllAndFailOnlyTheirOwnGet) {
  struct Case {
    const char* column;
    // Pasted into the UPDATE as it stands, so text carries its own quotes. The values fail in
    // different ways: '[1,2]' is valid JSON but holds no strings, and 4294967296 is 2^32, which
    // would turn into exit code 0 if it were cut to 32 bits.
    const char* value;  // SQL literal
  } cases[] = {
      {"status", "'Queued'"},
      {"feature", "'video'"},
      {"created_at", "'yesterday'"},
      {"started_at", "'2025-05-04 9:00'"},
      {"argv_redacted", "'[1,2]'"},
      {"output_paths", "'not json'"},
      {"intent", "'{\"type\":\"Form\",\"data\":1}'"},
      {"exit_code", "4294967296"},
      {"title", "NULL"},
  };
  for (const auto& c : cases) {
    // One file per case, such as bad-status.db, so damage from one case cannot reach the next.
    auto path = dir / (std::string("bad-") + c.column + ".db");
    auto store = TaskStore::open(path).value();
    auto bad = record("bad");
    // The log path is left intact in every case, since probe() is expected to deliver it even when
    // the rest of the row cannot be read.
    bad.log_path = "/logs/bad.log";
    ASSERT_TRUE(store.upsert(record("good1")));
    // Written between two good rows, so that reading has to carry on past the bad one.
    ASSERT_TRUE(store.upsert(bad));
    ASSERT_TRUE(store.upsert(record("good2")));
    // CREATE TABLE AS copies columns and data but no constraints, so the later UPDATE to NULL goes
    // through. The store stays open meanwhile and must work with the replaced table.
    if (std::string(c.column) == "title") {
      // NOT NULL forbids this through SQL; rebuild the table without the constraint.
      raw_exec(path,
               "CREATE TABLE t2 AS SELECT * FROM tasks; DROP TABLE tasks; ALTER TABLE t2 RENAME TO tasks;");
    }
    raw_exec(path, std::string("UPDATE tasks SET ") + c.column + " = " + c.value + " WHERE id = 'bad'");

    auto rows = store.all();
    ASSERT_TRUE(rows) << c.column << ": " << rows.error();
    ASSERT_EQ(rows->size(), 2u) << c.column;
    EXPECT_EQ((*rows)[0].id, "good1");
    EXPECT_EQ((*rows)[1].id, "good2");
    EXPECT_FALSE(store.get("bad")) << c.column;
    EXPECT_TRUE(store.get("good1").value());
    // Unlike get(), probe() succeeds on the damaged row and tells existence and readability apart.
    auto probe = store.probe("bad").value();
    EXPECT_TRUE(probe.exists);
    EXPECT_FALSE(probe.readable) << c.column;
    EXPECT_EQ(probe.log_path, "/logs/bad.log");
    EXPECT_TRUE(store.probe("good1").value().readable);
  }
}

TEST_F(StoreTest, TimesWithOffsetsReadBackInUtc) {
  auto store = TaskStore::open(db).value();
  ASSERT_TRUE(store.upsert(record("a")));
  // Noon at +08:00 is 04:00 UTC. The expected text has no decimals, as the fraction is zero.
  raw_exec(db, "UPDATE tasks SET started_at = '2025-05-04T12:00:00+08:00' WHERE id = 'a'");
  auto got = store.get("a").value();
  ASSERT_TRUE(got && got->started_at);
  EXPECT_EQ(format_time(*got->started_at), "2025-05-04T04:00:00Z");
}

namespace {

// The database header's file change counter: one more for every commit.
std::uint32_t change_counter(const std::filesystem::path& db) {
  std::ifstream in(db, std::ios::binary);
  // Zeroed first, so a file too short to hold the counter yields 0. The counter is the big-endian
  // number in bytes 24 to 27: 00 00 01 02 gives 258. Call this only between transactions, because
  // on POSIX systems closing any descriptor of a file drops the locks the process holds on it.
  unsigned char b[28] = {};
  in.read(reinterpret_cast<char*>(b), sizeof b);
  return (std::uint32_t{b[24]} << 24) | (std::uint32_t{b[25]} << 16) | (std::uint32_t{b[26]} << 8) | b[27];
}

}  // namespace

TEST_F(StoreTest, RemoveAllTakesTheListedRowsInOneCommit) {
  auto store = TaskStore::open(db).value();
  for (const char* id : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(store.upsert(record(id)));
  auto before = change_counter(db);
  // The list holds an unknown id and names "b" twice. Neither may fail the call or add a commit:
  // three rows go and the counter rises by one.
  ASSERT_TRUE(store.remove_all({"b", "nope", "d", "a", "b"}));
  EXPECT_EQ(change_counter(db), before + 1);
  std::vector<std::string> left;
  auto rows = store.all().value();
  for (const auto& e : rows) left.push_back(e.id);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"c", "e"}));
  // An empty list succeeds without writing, so the counter stays where it was.
  EXPECT_TRUE(store.remove_all({}));
  EXPECT_EQ(change_counter(db), before + 1);

  // One by one, each row is a commit of its own.
  ASSERT_TRUE(store.remove("c"));
  ASSERT_TRUE(store.remove("e"));
  // One commit from remove_all plus one from each of the two single removals.
  EXPECT_EQ(change_counter(db), before + 3);
}

TEST_F(StoreTest, RemoveAllThatCannotCommitRemovesNothingAndLeavesTheStoreUsable) {
  auto store = TaskStore::open(db).value();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store.upsert(record(id)));

  // Another reader of the file holds its read lock: the commit cannot take
  // the exclusive lock it needs (the store sets no busy time-out).
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &reader), SQLITE_OK);
  // A plain BEGIN takes no lock yet. The step on the SELECT below takes the shared lock, and
  // leaving that statement on its first row inside the transaction keeps it.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* rows = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT id FROM tasks", -1, &rows, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(rows), SQLITE_ROW);

  // The reader lives on this same thread and cannot let go while the call runs, so the call has to
  // give up and return an error.
  auto failed = store.remove_all({"a", "c"});
  EXPECT_FALSE(failed);
  // The statement goes first, then the transaction, then the connection: sqlite3_close refuses a
  // connection that still has open statements.
  sqlite3_finalize(rows);
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);

  // Counted through the store's own connection, then confirmed through a separate one, so rows
  // deleted only in an unfinished transaction would show up as a difference.
  EXPECT_EQ(store.all().value().size(), 3u);
  EXPECT_EQ(raw_column(db, "a", "id"), "a");
  EXPECT_EQ(raw_column(db, "c", "id"), "c");
  // The same store object repeats the call, which would not work if the failed attempt had left
  // its transaction open.
  ASSERT_TRUE(store.remove_all({"a", "c"}));
  EXPECT_EQ(store.all().value().size(), 1u);
}

TEST_F(StoreTest, TheFileAndItsJournalAreOwnerOnlyWhateverTheUmask) {
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type and keeps the permission bits, including the set-id and sticky ones.
    return st.st_mode & 07777;
  };
  // With an empty umask nothing is masked off, so 0600 must come from the store itself. The umask
  // belongs to the whole process and is put back before the first assertion can end the test.
  mode_t old = ::umask(0);
  auto store = TaskStore::open(db);
  ::umask(old);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(mode(db), 0600u);
  // A journal exists while another connection holds a write open.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  old = ::umask(0);
  // SQLite gives a journal the permissions of its database file, so even a connection the store
  // did not open creates it as 0600. The transaction stays open until the mode has been read, as
  // the rollback removes the journal.
  ASSERT_EQ(sqlite3_exec(h, "BEGIN; INSERT INTO task_processes VALUES ('x', 1, 1, 'b');", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ::umask(old);
  std::filesystem::path journal = db.string() + "-journal";
  ASSERT_TRUE(std::filesystem::exists(journal));
  EXPECT_EQ(mode(journal), 0600u);
  sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(h);

  // An older, wider file is narrowed at the next open.
  ::chmod(db.c_str(), 0644);
  ASSERT_TRUE(TaskStore::open(db));
  EXPECT_EQ(mode(db), 0600u);
}

TEST_F(StoreTest, RecordedGroupsAreListedOnlyForActiveRows) {
  auto store = TaskStore::open(db).value();
  auto running = record("run");
  running.status = TaskStatus::Running;
  auto done = record("done");
  done.status = TaskStatus::Success;
  ASSERT_TRUE(store.upsert_all({running, done}));
  ASSERT_TRUE(store.record_group("run", {101, 7, "boot"}));
  // Recording a group for a finished task succeeds; the status filter applies when groups are
  // listed.
  ASSERT_TRUE(store.record_group("done", {102, 8, "boot"}));
  auto groups = store.active_groups().value();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].task_id, "run");
  EXPECT_EQ(groups[0].group, (core::process::GroupIdentity{101, 7, "boot"}));
  ASSERT_TRUE(store.forget_group("run"));
  // The group of "done" has not been forgotten at this point, so the empty list again depends on
  // its status.
  EXPECT_TRUE(store.active_groups().value().empty());
  ASSERT_TRUE(store.clear_groups());
  // The fixed table is untouched by all of this.
  EXPECT_EQ(store.all().value().size(), 2u);
}

TEST_F(StoreTest, OutputsAreKeptByTheirBytesWithTheFileWrittenAcrossReopenAndListedOnlyForActiveRows) {
  // A lone 0xe9 byte is not valid UTF-8, so this path comes back equal only if no text conversion
  // touches it.
  const std::filesystem::path odd(std::string("/out/caf\xe9.mkv"));
  // Identities, sizes and folders use all 64 bits, as devices and inodes
  // may; a folder is kept by its bytes too.
  const OutputFile big{{0xfedcba9876543210ULL, 0x8000000000000001ULL, -1'700'000'000'123'456'789},
                       -1'600'000'000'000'000'001, 0xffffffffffffffffULL};
  const OutputFolder folder{std::string("/caf\xe9/out"), 0x8000000000000002ULL, 0xfedcba9876543211ULL};
  const OutputFile before{{3, 4, 0}, 5, 6};
  {
    auto store = TaskStore::open(db).value();
    auto running = record("run", TaskStatus::Running);
    auto done = record("done", TaskStatus::Failed);
    running.log_path = "/logs/run.log";
    ASSERT_TRUE(store.upsert_all({running, done}));
    // Covers both forms in one call: a path with no file before it, and one whose earlier file is
    // kept next to the path.
    ASSERT_TRUE(store.record_outputs("run", {{odd, folder, std::nullopt, std::nullopt},
                                             {"/out/b.mkv", OutputFolder{"/out", 1, 2}, before, std::nullopt}}));
    ASSERT_TRUE(store.record_outputs("done", {{"/out/c.mkv", OutputFolder{"/out", 1, 2}, std::nullopt, std::nullopt}}));
    ASSERT_TRUE(store.record_written("run", odd, {{1, 2, 3}, 4, 5}));
    // Replaces the values recorded just above for the same path. Only this output gains a written
    // file; "/out/b.mkv" must still come back without one.
    ASSERT_TRUE(store.record_written("run", odd, big));  // the last one seen
  }
  auto store = TaskStore::open(db).value();  // what a crash leaves is what the next start reads
  auto listed = store.active_outputs().value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].task_id, "run");
  EXPECT_EQ(listed[0].log_path, "/logs/run.log");
  // The order is checked too: outputs are listed as they were recorded.
  EXPECT_EQ(listed[0].outputs,
            (std::vector<RecordStore::TaskOutput>{{odd, folder, std::nullopt, big},
                                                  {"/out/b.mkv", OutputFolder{"/out", 1, 2}, before, std::nullopt}}));
  ASSERT_TRUE(store.forget_outputs("run"));
  EXPECT_TRUE(store.active_outputs().value().empty());
  // Recorded afresh so that clear_outputs has a row of an active task to remove; otherwise the
  // empty list below would prove nothing.
  ASSERT_TRUE(store.record_outputs("run", {{"/out/d.mkv", std::nullopt, std::nullopt, std::nullopt}}));
  ASSERT_TRUE(store.clear_outputs());
  EXPECT_TRUE(store.active_outputs().value().empty());
  EXPECT_EQ(store.all().value().size(), 2u);
}

TEST_F(StoreTest, TheOutputsEarlierLayoutsKeptBecomeRowsOfThisOneAndReadAsTheyWere) {
  using Output = RecordStore::TaskOutput;
  struct Case {
    const char* name;
    // The side table of the earlier layout, with what a crashed run left.
    const char* layout;
    // Expected in the order the rows were inserted, which is why the first case has b.mkv before
    // a.mkv.
    std::vector<Output> outputs;
  } cases[] = {
      {"the free names of the first layout",
       "DROP TABLE task_outputs;"
       "CREATE TABLE task_fresh_outputs (task_id TEXT NOT NULL, path BLOB NOT NULL, PRIMARY KEY (task_id, path));"
       "INSERT INTO task_fresh_outputs VALUES ('old', CAST('/out/b.mkv' AS BLOB)), ('old', CAST('/out/a.mkv' AS BLOB));",
       {{"/out/b.mkv", {}, {}, {}}, {"/out/a.mkv", {}, {}, {}}}},
      // The file written kept by device, inode and birth time only: its
      // size and change time read 0, and it has no folder and no file before.
      {"the outputs of the second layout",
       "DROP TABLE task_outputs;"
       "CREATE TABLE task_outputs (task_id TEXT NOT NULL, path BLOB NOT NULL, dev INTEGER, ino INTEGER,"
       " born INTEGER, PRIMARY KEY (task_id, path));"
       "INSERT INTO task_outputs VALUES ('old', CAST('/out/a.mkv' AS BLOB), 7, 8, 9),"
       " ('old', CAST('/out/b.mkv' AS BLOB), NULL, NULL, NULL);",
       {{"/out/a.mkv", {}, {}, OutputFile{{7, 8, 9}, 0, 0}}, {"/out/b.mkv", {}, {}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new file. The store below creates the current tables and one running
    // task, and is closed before its side table is swapped for the earlier layout.
    std::filesystem::remove(db);
    {
      auto store = TaskStore::open(db).value();
      ASSERT_TRUE(store.upsert(record("old", TaskStatus::Running)));
    }
    raw_exec(db, c.layout);
    // The first round converts the old table, the second opens the converted file. Equal results
    // show that converting happens once and repeats or loses nothing.
    for (int round = 0; round < 2; ++round) {  // moved over, then as it is
      SCOPED_TRACE(round);
      auto store = TaskStore::open(db).value();
      // The version is 1 both before and after the conversion, so this number cannot tell the
      // layouts apart.
      EXPECT_EQ(store.user_version().value(), 1);
      ASSERT_EQ(store.all().value().size(), 1u);
      auto listed = store.active_outputs().value();
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0].outputs, c.outputs);
    }
    EXPECT_EQ(raw_count(db, "SELECT count(*) FROM sqlite_master WHERE name = 'task_fresh_outputs'"), 0);
    // Its rows take what this layout keeps.
    auto store = TaskStore::open(db).value();
    // Writes to a row that came from the old table, so the converted rows must accept the newer
    // columns as well as be readable.
    ASSERT_TRUE(store.record_written("old", "/out/b.mkv", {{1, 2, 3}, 4, 5}));
    auto outputs = store.active_outputs().value().at(0).outputs;
    // The cases list their outputs in different orders: b.mkv is at index 0 in the first and index
    // 1 in the second.
    EXPECT_EQ(outputs.at(outputs.at(0).path == "/out/b.mkv" ? 0 : 1).written, (OutputFile{{1, 2, 3}, 4, 5}));
  }
}

TEST_F(StoreTest, AFileMadeWithOnlyTheTasksTableOpensAndReadsAsBefore) {
  {
    auto store = TaskStore::open(db).value();
    ASSERT_TRUE(store.upsert(record("old", TaskStatus::Running)));
  }
  // The layout of a file from before the side tables.
  raw_exec(db, "DROP TABLE task_processes; DROP TABLE task_outputs;");
  // Opening has to supply the missing side tables, since listing and recording outputs below both
  // need one.
  auto store = TaskStore::open(db).value();
  EXPECT_EQ(store.user_version().value(), 1);
  ASSERT_EQ(store.all().value().size(), 1u);
  EXPECT_EQ(store.all().value()[0], record("old", TaskStatus::Running));
  EXPECT_TRUE(store.active_outputs().value().empty());
  ASSERT_TRUE(store.record_outputs("old", {{"/out/x.mkv", {}, {}, {}}}));
  EXPECT_EQ(store.active_outputs().value().size(), 1u);
}

// Another process that reads the file (a backup, the sqlite3 shell) holds
// its lock until it sees this one wait to write: the write waits that out
// and is kept, rather than failing (and the file a task's tool was seen
// writing being lost to a crash).
TEST_F(StoreTest, AWriteWaitsOutTheLockOfAnotherProcessReadingTheFile) {
  auto store = TaskStore::open(db).value();
  ASSERT_TRUE(store.upsert(record("run", TaskStatus::Running)));
  const auto script = dir / "reader.py";
  // The script must be a separate process, because POSIX locks never conflict within one process.
  // It keeps its read transaction open until F_GETLK reports another process's lock on the pending
  // byte, then commits. At 6000 rounds of 10 ms it gives up after roughly a minute, so a writer
  // that never waits cannot hang the test. The descriptor stays open on purpose of the lock:
  // closing it would drop the reader's own.
  std::ofstream(script) << R"(import fcntl, os, sqlite3, struct, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN")
db.execute("SELECT count(*) FROM tasks").fetchone()
print("reading", flush=True)
fd = os.open(sys.argv[1], os.O_RDWR)
# The byte a writer locks once it waits for the readers to leave.
pending = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0x40000000, 1, 0)
for _ in range(6000):
    if struct.unpack("hhqqi4x", fcntl.fcntl(fd, fcntl.F_GETLK, pending))[0] != fcntl.F_UNLCK:
        break
    time.sleep(0.01)
db.execute("COMMIT")
print("done", flush=True)
)";
  FILE* reader = ::popen(("python3 " + script.string() + " " + db.string()).c_str(), "r");
  ASSERT_NE(reader, nullptr);
  char line[64] = {};
  // Blocks until the reader has announced itself, so its lock is in place before the write below
  // starts. The script flushes that line because output to a pipe is buffered.
  ASSERT_NE(std::fgets(line, sizeof line, reader), nullptr);
  ASSERT_STREQ(line, "reading\n");
  ASSERT_TRUE(store.record_outputs("run", {{"/out/a.mkv", {}, {}, {}}}));  // reads and writes while it reads
  std::string rest;
  while (std::fgets(line, sizeof line, reader)) rest += line;
  // Called after the output has been read to its end. Exit code 0 and the single "done" line show
  // that the reader finished its transaction normally.
  EXPECT_EQ(::pclose(reader), 0);
  EXPECT_EQ(rest, "done\n");
  EXPECT_EQ(store.active_outputs().value().at(0).outputs.size(), 1u);
}
