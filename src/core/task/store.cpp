/*
 * Keeps task records, the process groups of running tasks and the files those tasks may write in
 * one SQLite database. Opening the store prepares the file, the connection and the tables, in that
 * order, before a TaskStore exists. After that, reads and writes of tables go through Impl::run,
 * which serializes them on one mutex and notes whether a failure came from another connection's
 * lock. Records are written by one bound INSERT and come back column by column through RowReader
 * and row_to_envelope, which refuses a row it cannot parse. Changes that must land together are
 * wrapped in a Transaction, which rolls back unless it was committed.
 */
#include "core/task/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "base/errno_text.hpp"
#include "base/fd.hpp"

namespace core::task {

namespace {

// The columns without NOT NULL are the ones row_to_envelope reads as optional. A change of either
// side needs the other, since a NULL in any other column makes the whole row unreadable. Times,
// enumerations and lists are all kept as text.
constexpr const char* kCreateTable = R"(
CREATE TABLE IF NOT EXISTS tasks (
  id            TEXT PRIMARY KEY,
  feature       TEXT NOT NULL,
  pool          TEXT NOT NULL,
  title         TEXT NOT NULL,
  status        TEXT NOT NULL,
  created_at    TEXT NOT NULL,
  started_at    TEXT,
  finished_at   TEXT,
  tool          TEXT NOT NULL,
  tool_version  TEXT,
  argv_redacted TEXT NOT NULL,
  working_dir   TEXT,
  output_paths  TEXT NOT NULL,
  exit_code     INTEGER,
  log_path      TEXT,
  intent        TEXT NOT NULL
);
)";

// The process groups of running tasks, outside the fixed `tasks` table.
constexpr const char* kCreateProcesses =
    "CREATE TABLE IF NOT EXISTS task_processes (\n"
    "  task_id       TEXT PRIMARY KEY,\n"
    "  pgid          INTEGER NOT NULL,\n"
    "  leader_start  INTEGER NOT NULL,\n"
    "  boot_id       TEXT NOT NULL\n"
    ");";

// The outputs a running task may write, by their real bytes, kept until the
// task has ended: the folder its start resolved (path by its bytes, device,
// inode), the regular file there then (before_*), and the device, inode,
// birth time (nanoseconds, 0 when not known), size and change time
// (nanoseconds) of the file its tool was seen holding under that name once
// that is known. A start after a crash removes what the crashed run wrote
// under them.
constexpr const char* kCreateOutputs =
    "CREATE TABLE IF NOT EXISTS task_outputs (\n"
    "  task_id       TEXT NOT NULL,\n"
    "  path          BLOB NOT NULL,\n"
    "  dev           INTEGER,\n"
    "  ino           INTEGER,\n"
    "  born          INTEGER,\n"
    "  PRIMARY KEY (task_id, path)\n"
    ");";

// The columns `task_outputs` gained after its first layout (above), added
// in this order to a table that lacks them, a new one among them.
constexpr const char* kLaterOutputColumns[][2] = {
    {"size", "INTEGER"},         {"changed", "INTEGER"},     {"folder", "BLOB"},
    {"folder_dev", "INTEGER"},   {"folder_ino", "INTEGER"},  {"before_dev", "INTEGER"},
    {"before_ino", "INTEGER"},   {"before_born", "INTEGER"}, {"before_size", "INTEGER"},
    {"before_changed", "INTEGER"},
};

// An earlier layout kept only the names a task found free at its dispatch;
// they become rows without a file written.
constexpr const char* kMigrateFreshOutputs =
    "INSERT OR IGNORE INTO task_outputs (task_id, path)\n"
    "  SELECT task_id, path FROM task_fresh_outputs ORDER BY rowid;\n"
    "DROP TABLE task_fresh_outputs;";

// The parameter numbers are the bind indexes of upsert_locked, so both change together. REPLACE
// deletes an existing row with the same id and inserts a new one; a column missing from this list
// would therefore lose its stored value on the next write.
constexpr const char* kUpsert =
    "INSERT OR REPLACE INTO tasks\n"
    "             (id, feature, pool, title, status, created_at, started_at, finished_at,\n"
    "              tool, tool_version, argv_redacted, working_dir, output_paths, exit_code, log_path, intent)\n"
    "             VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)";

// `column IN (...)` over the statuses of a task that has not ended
// (queued, running, canceling), the one place that list is spelled.
std::string active_status(const char* column) {
  // The list of statuses is complete and is_active picks from it, so a status added to the
  // enumeration must be added here too, or queries would pass over its tasks. With the column
  // `t.status` the result has the form t.status IN ('a', 'b'). The texts come from to_text and
  // never from input, so they can stand in the SQL unbound.
  std::string list;
  for (auto status : {TaskStatus::Queued, TaskStatus::Running, TaskStatus::Canceling, TaskStatus::Success,
                      TaskStatus::Failed, TaskStatus::Canceled, TaskStatus::Interrupted})
    if (is_active(status)) list += fmt::format("{}'{}'", list.empty() ? "" : ", ", to_text(status));
  return fmt::format("{} IN ({})", column, list);
}

// Changes the status alone: finished_at and exit_code keep what the row held, so an interrupted
// task can be without a finish time. The text is built on the first call and reused.
const std::string& reconcile_sql() {
  static const std::string sql = "UPDATE tasks SET status = 'interrupted'\n             WHERE " + active_status("status");
  return sql;
}

// Copies the message at once, because SQLite's own buffer is overwritten or freed by later calls
// on the connection.
std::string db_error(sqlite3* db) { return sqlite3_errmsg(db); }

// A prepared statement, finalized on every path.
class Stmt {
 public:
  // Preparing can fail without a throw, so callers check ok() before they bind or step. Only the
  // first statement of the text is compiled; a script of several goes through Impl::exec_script.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  // Finalizing a null statement does nothing, so a failed prepare needs no special case.
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // SQLite reports success with a null statement for text that holds no statement, hence the
  // second test.
  bool ok() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  // Reads the latest error of the connection, not of this statement, so it has to be asked for
  // before another call on the connection replaces it.
  std::string error() const { return db_error(db_); }

  // Indexes start at 1. SQLITE_TRANSIENT makes SQLite take its own copy, which is what lets
  // callers pass temporaries such as the result of format_time.
  void bind_text(int i, std::string_view v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  // Keeps absent and empty apart: no value is stored as NULL, an empty string as an empty text,
  // and opt_text reads them back as different things.
  void bind_opt_text(int i, const std::optional<std::string>& v) {
    if (v)
      bind_text(i, *v);
    else
      sqlite3_bind_null(stmt_, i);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// Column name -> index of a statement's result.
struct Columns {
  // Lets rows of a `SELECT *` be read by name, so the order of the columns in the table does not
  // matter. Should a name occur twice, emplace keeps the first index.
  std::unordered_map<std::string, int> index;
  explicit Columns(sqlite3_stmt* s) {
    int n = sqlite3_column_count(s);
    for (int i = 0; i < n; ++i) index.emplace(sqlite3_column_name(s, i), i);
  }
};

// Reads the row the statement stands on at the time of the call, so one reader can serve a whole
// loop of steps. It only refers to the Columns, which must outlive it. Errors name the column, so
// that a damaged row can be traced.
class RowReader {
 public:
  RowReader(sqlite3_stmt* s, const Columns& c) : s_(s), c_(c) {}

  base::Result<int> column(const char* name) const {
    auto it = c_.index.find(name);
    if (it == c_.index.end()) return base::err(fmt::format("column `{}` is missing", name));
    return it->second;
  }

  // A column the result lacks is an error, while a NULL is an empty optional. The length is taken
  // from sqlite3_column_bytes, so a text with a zero byte inside comes back whole.
  base::Result<std::optional<std::string>> opt_text(const char* name) const {
    auto i = column(name);
    if (!i) return base::err(i.error());
    int type = sqlite3_column_type(s_, *i);
    if (type == SQLITE_NULL) return std::optional<std::string>{};
    // Checked before the value is fetched, because sqlite3_column_text would quietly convert a
    // number or a blob and the mismatch would go unseen.
    if (type != SQLITE_TEXT)
      return base::err(fmt::format("invalid column type for `{}`: expected text", name));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, *i));
    int n = sqlite3_column_bytes(s_, *i);
    return std::optional<std::string>{std::string(p ? p : "", static_cast<size_t>(n))};
  }

  // For the NOT NULL columns: a NULL is an error here too, not an empty string.
  base::Result<std::string> text(const char* name) const {
    auto v = opt_text(name);
    if (!v) return base::err(v.error());
    if (!*v) return base::err(fmt::format("unexpected NULL in column `{}`", name));
    return std::move(**v);
  }

  base::Result<std::optional<std::int32_t>> opt_i32(const char* name) const {
    auto i = column(name);
    if (!i) return base::err(i.error());
    int type = sqlite3_column_type(s_, *i);
    if (type == SQLITE_NULL) return std::optional<std::int32_t>{};
    if (type != SQLITE_INTEGER)
      return base::err(fmt::format("invalid column type for `{}`: expected integer", name));
    sqlite3_int64 v = sqlite3_column_int64(s_, *i);
    // SQLite integers have 64 bits. Without this test 2147483648 would be cut to -2147483648 and
    // pass for a real exit code.
    if (v < INT32_MIN || v > INT32_MAX)
      return base::err(fmt::format("value {} in column `{}` is out of range for i32", v, name));
    return std::optional<std::int32_t>{static_cast<std::int32_t>(v)};
  }

 private:
  sqlite3_stmt* s_;
  const Columns& c_;
};

// Reads a JSON list of texts.
base::Result<std::vector<std::string>> parse_text_list(const std::string& text, const char* name) {
  // One wrong item refuses the whole list: `[]` gives an empty list, `["a","b"]` two texts, and
  // `["a",1]` an error rather than a list of one.
  base::Json v;
  if (!base::parse_json(text, v) || !v.is_array())
    return base::err(fmt::format("column `{}` does not hold a JSON list", name));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return base::err(fmt::format("column `{}` holds a value that is not a text", name));
    out.push_back(item.get<std::string>());
  }
  return out;
}

base::Result<Timestamp> column_time(const std::string& text, const char* name) {
  auto t = parse_time(text);
  if (!t) return base::err(fmt::format("column `{}` holds `{}`, which is not an RFC 3339 time", name, text));
  return *t;
}

// Gives `var` the value of expr or returns its error from the enclosing function. It expands to
// several statements and also declares `var_r`, so it cannot be the unbraced body of an if, and
// each name can be used once in a scope. ROW_TRY(id, row.text("id")) declares id_r and id.
#define ROW_TRY(var, expr)                         \
  auto var##_r = (expr);                           \
  if (!var##_r) return base::err(var##_r.error()); \
  auto var = std::move(var##_r).value()

// All or nothing: the first column that fails ends the reading with its error, and no half-filled
// envelope leaves. What a failure means is left to the callers: all() skips the row, get() passes
// the error on, rows() keeps it beside the id, and probe() turns it into a flag.
base::Result<TaskEnvelope> row_to_envelope(const RowReader& row) {
  TaskEnvelope e;
  ROW_TRY(id, row.text("id"));
  e.id = std::move(id);
  ROW_TRY(feature_text, row.text("feature"));
  // Enumerations go through their parsers, so a text the parser refuses makes the row unreadable
  // instead of falling back to some default.
  ROW_TRY(feature, parse_feature(feature_text));
  e.feature = feature;
  ROW_TRY(pool_text, row.text("pool"));
  ROW_TRY(pool, parse_pool(pool_text));
  e.pool = pool;
  ROW_TRY(title, row.text("title"));
  e.title = std::move(title);
  ROW_TRY(status_text, row.text("status"));
  ROW_TRY(status, parse_status(status_text));
  e.status = status;
  ROW_TRY(created_text, row.text("created_at"));
  ROW_TRY(created, column_time(created_text, "created_at"));
  e.created_at = created;
  ROW_TRY(started_text, row.opt_text("started_at"));
  // The NULL test comes first because an absent time is valid, while a text that is present must
  // parse.
  if (started_text) {
    ROW_TRY(started, column_time(*started_text, "started_at"));
    e.started_at = started;
  }
  ROW_TRY(finished_text, row.opt_text("finished_at"));
  if (finished_text) {
    ROW_TRY(finished, column_time(*finished_text, "finished_at"));
    e.finished_at = finished;
  }
  ROW_TRY(tool, row.text("tool"));
  e.tool = std::move(tool);
  ROW_TRY(tool_version, row.opt_text("tool_version"));
  e.tool_version = std::move(tool_version);
  ROW_TRY(argv_text, row.text("argv_redacted"));
  ROW_TRY(argv, parse_text_list(argv_text, "argv_redacted"));
  e.argv_redacted = std::move(argv);
  ROW_TRY(working_dir, row.opt_text("working_dir"));
  e.working_dir = std::move(working_dir);
  ROW_TRY(outputs_text, row.text("output_paths"));
  ROW_TRY(outputs, parse_text_list(outputs_text, "output_paths"));
  e.output_paths = std::move(outputs);
  ROW_TRY(exit_code, row.opt_i32("exit_code"));
  e.exit_code = exit_code;
  ROW_TRY(log_path, row.opt_text("log_path"));
  e.log_path = std::move(log_path);
  ROW_TRY(intent_text, row.text("intent"));
  ROW_TRY(intent, intent_from_text(intent_text));
  e.intent = std::move(intent);
  return e;
}

#undef ROW_TRY

}  // namespace

// The form parse_text_list reads back; an empty list becomes `[]`, which satisfies the NOT NULL
// list columns.
std::string json_str(const std::vector<std::string>& list) { return base::dump_json(base::Json(list)); }

// The one connection and the mutex that guards it. The helpers below do not lock: they are called
// inside run(), or by open() while no one else can have the store. The mutex is not recursive, so
// a function given to run() must not call a TaskStore method that locks.
struct TaskStore::Impl {
  std::mutex mu;
  sqlite3* db = nullptr;
  // Whether the operation under way met a lock another connection holds
  // (see failed_on_lock).
  bool lock_failure = false;
  // Also runs when open() gives up halfway, which is how a connection that failed to open is
  // released.
  ~Impl() {
    if (db) sqlite3_close_v2(db);
  }

  // Notes whether the statement that just failed met another
  // connection's lock; read before anything else talks to the connection.
  void note_failure() {
    // The low byte is the primary code, whichever extended form SQLite gives: SQLITE_BUSY_SNAPSHOT
    // is 517, and 517 & 0xff is 5, SQLITE_BUSY.
    const int code = sqlite3_errcode(db) & 0xff;
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) lock_failure = true;
  }

  // One operation of the store under its lock: whether it met another
  // connection's lock is known afterwards.
  template <class Fn>
  auto run(Fn&& fn) {
    std::lock_guard lock(mu);
    // Cleared at the start of each operation, since note_failure only ever sets it. It may be set
    // before the function returns, by the destructor of a Transaction.
    lock_failure = false;
    auto result = fn();
    if (!result) note_failure();
    return result;
  }

  base::Status exec(const char* sql) {
    Stmt s(db, sql);
    if (!s.ok()) return base::err(s.error());
    int rc;
    // Rows are stepped over and dropped, so a statement that returns some still runs to its end.
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return base::err(s.error());
    return {};
  }

  // Statements of a script, one after the other.
  base::Status exec_script(const char* sql) {
    // SQLite allocates this message, so it is copied into a string before sqlite3_free releases
    // it. Execution stops at the first statement that fails and the earlier ones keep their
    // effect, unless a transaction surrounds the script.
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return {};
    std::string text = error ? error : db_error(db);
    sqlite3_free(error);
    return base::err(std::move(text));
  }

  // Defined after Transaction, because exec_script_at_once needs it and Transaction in turn needs
  // the members of Impl.
  base::Status migrate_fresh_outputs();
  // A script in one transaction: all of it is done, or none.
  base::Status exec_script_at_once(const char* sql);
  base::Status add_output_columns();

  // One statement whose only parameter is a task's id.
  base::Status exec_for_task(const char* sql, const std::string& task_id) {
    Stmt s(db, sql);
    if (!s.ok()) return base::err(s.error());
    s.bind_text(1, task_id);
    // A DELETE that matches no row also ends with SQLITE_DONE, so forgetting a task that has no
    // rows succeeds.
    if (sqlite3_step(s.get()) != SQLITE_DONE) return base::err(s.error());
    return {};
  }
};

namespace {

// A write transaction. begin() takes the write lock at once, so that a
// database another connection holds fails there, before anything was
// changed; commit() ends it; leaving the scope without a commit rolls back
// what it did.
class Transaction {
 public:
  explicit Transaction(TaskStore::Impl& store) : store_(store) {}
  ~Transaction() {
    // Nothing to undo when begin() failed or commit() succeeded.
    if (!open_) return;
    // The failure is noted before the ROLLBACK, because that statement replaces the connection's
    // error code and run() would afterwards find no trace of the lock.
    store_.note_failure();
    // SQLite ends the transaction by itself on some errors, a full disk for one. Autocommit is
    // then on again and a ROLLBACK would only fail.
    if (!sqlite3_get_autocommit(store_.db)) sqlite3_exec(store_.db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  base::Status begin() {
    // A plain BEGIN would take the write lock at the first write, so a busy database could fail in
    // the middle of the work.
    auto st = store_.exec("BEGIN IMMEDIATE");
    open_ = st.ok();
    return st;
  }
  base::Status commit() {
    auto st = store_.exec("COMMIT");
    // A COMMIT that meets a lock leaves the transaction active, so open_ stays true and the
    // destructor rolls it back.
    if (st) open_ = false;
    return st;
  }

 private:
  TaskStore::Impl& store_;
  bool open_ = false;
};

}  // namespace

base::Status TaskStore::Impl::migrate_fresh_outputs() {
  {
    // The script drops the very table this query looks for, so the move happens once and later
    // openings end at SQLITE_DONE. In one transaction, a failure leaves the old table with its
    // rows for the next opening.
    Stmt s(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'task_fresh_outputs'");
    if (!s.ok()) return base::err(s.error());
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return base::err(s.error());
  }  // finished before the table can be dropped
  return exec_script_at_once(kMigrateFreshOutputs);
}

base::Status TaskStore::Impl::exec_script_at_once(const char* sql) {
  Transaction tx(*this);
  if (auto st = tx.begin(); !st) return st;
  if (auto st = exec_script(sql); !st) return st;
  return tx.commit();
}

base::Status TaskStore::Impl::add_output_columns() {
  std::vector<std::string> have;
  {
    Stmt s(db, "PRAGMA table_info(task_outputs)");
    if (!s.ok()) return base::err(s.error());
    int rc;
    // Column 1 of table_info is the column's name. The block around the loop finalizes the query
    // before the table is altered.
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
      if (const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1))) have.emplace_back(name);
    if (rc != SQLITE_DONE) return base::err(s.error());
  }
  std::string script;
  // SQLite has no IF NOT EXISTS for ADD COLUMN and refuses a name that is there already, hence the
  // comparison. A table just made by kCreateOutputs has none of the later columns and gets all
  // ten; one that has only `size` and `changed` of them gets the other eight.
  for (const auto& [name, type] : kLaterOutputColumns)
    if (std::find(have.begin(), have.end(), name) == have.end())
      script += fmt::format("ALTER TABLE task_outputs ADD COLUMN {} {};\n", name, type);
  // A table that is up to date costs no write lock, so an ordinary opening does not compete with
  // other connections here.
  if (script.empty()) return {};
  return exec_script_at_once(script.c_str());
}

TaskStore::TaskStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because destroying a unique_ptr<Impl> needs the
// complete Impl.
TaskStore::TaskStore(TaskStore&&) noexcept = default;
TaskStore& TaskStore::operator=(TaskStore&&) noexcept = default;
TaskStore::~TaskStore() = default;

namespace {

// The database file exists owner-only before SQLite opens it: its journal
// files take the same mode. A "file:" URI is left to SQLite.
base::Status make_private_file(const std::filesystem::path& path) {
  // rfind with position 0 tests the prefix only. A URI such as `file:x?mode=memory` is no path
  // that open() could use.
  if (path.native().rfind("file:", 0) == 0) return {};
  // There is no O_TRUNC, so an existing database keeps its contents. The mode given here counts
  // only for a file this call creates.
  const base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return base::err(base::errno_text(errno));
  struct stat st {};
  // Narrows a file that existed with a wider mode, for example 0644 to 0600. A failure to do so is
  // ignored and the database is still opened.
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 07777) != 0600) (void)::fchmod(fd.get(), 0600);
  return {};
}

}  // namespace

// The plain form writes one record after the other and stops at the first failure, with the
// earlier records kept. TaskStore's own form makes it all or none.
WriteResult RecordStore::upsert_all(const std::vector<TaskEnvelope>& envelopes) {
  for (const auto& e : envelopes)
    if (auto st = upsert(e); !st) return st;
  return {};
}
// The defaults from here on accept groups and outputs, keep nothing, and report success and empty
// lists, so a store that has no place for them needs no code of its own.
WriteResult RecordStore::record_group(const std::string&, const core::process::GroupIdentity&) { return {}; }
WriteResult RecordStore::forget_group(const std::string&) { return {}; }
base::Result<std::vector<RecordStore::GroupRow>> RecordStore::active_groups() {
  return std::vector<GroupRow>{};
}
WriteResult RecordStore::clear_groups() { return {}; }
WriteResult RecordStore::record_outputs(const std::string&, const std::vector<TaskOutput>&) { return {}; }
WriteResult RecordStore::record_written(const std::string&, const std::filesystem::path&, const OutputFile&) {
  return {};
}
WriteResult RecordStore::forget_outputs(const std::string&) { return {}; }
base::Result<std::vector<RecordStore::TaskOutputs>> RecordStore::active_outputs() {
  return std::vector<TaskOutputs>{};
}
WriteResult RecordStore::clear_outputs() { return {}; }
// The default has no writes waiting, so the function runs at once on the caller's thread; an empty
// one is skipped.
void RecordStore::after_writes(std::function<void()> fn) {
  if (fn) fn();
}
// Nothing is ever pending in the default, so it answers true without looking at the deadline.
bool RecordStore::settle(std::chrono::steady_clock::time_point) { return true; }

base::Result<TaskStore> TaskStore::open(const std::filesystem::path& path) { return open(path, kLockWait); }

base::Result<TaskStore> TaskStore::open(const std::filesystem::path& path, std::chrono::milliseconds lock_wait,
                                        bool* refused_by_lock) {
  // Set before the first return, so the caller's flag has a meaning for failures that come before
  // SQLite is involved.
  if (refused_by_lock) *refused_by_lock = false;
  if (auto st = make_private_file(path); !st) return base::err(st.error());
  auto impl = std::make_unique<Impl>();
  // NOMUTEX turns off SQLite's own locking of the connection, which leaves Impl::mu as its only
  // guard: a call on it outside that mutex would be a data race once the store is shared.
  int rc = sqlite3_open_v2(path.c_str(), &impl->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // SQLite usually hands out a connection even when opening fails, and the message is read from
  // it. It is null when there was no memory for one, and then only the code can be put into words.
  if (rc != SQLITE_OK) {
    std::string e = impl->db ? db_error(impl->db) : sqlite3_errstr(rc);
    return base::err(e);
  }
  // Another process reading the file (a backup, a look with the sqlite3
  // shell) holds its lock for a moment: a write waits that out rather than
  // failing, so that what a crash must find, such as the file a task's tool
  // was seen writing, is not lost to a reader.
  sqlite3_busy_timeout(impl->db, static_cast<int>(lock_wait.count()));
  // Takes the connection as a parameter because `impl` has been moved into the store by the time
  // of the last calls. The error code is that of the latest call, so nothing may use the
  // connection between the failure and this.
  auto failed = [&](const base::Status& st, sqlite3* db) {
    const int code = sqlite3_errcode(db) & 0xff;
    if (refused_by_lock && (code == SQLITE_BUSY || code == SQLITE_LOCKED)) *refused_by_lock = true;
    return base::err(st.error());
  };
  // The order matters: columns can only be added to a table that exists, and the migration inserts
  // into task_outputs.
  if (auto st = impl->exec(kCreateTable); !st) return failed(st, impl->db);
  if (auto st = impl->exec(kCreateProcesses); !st) return failed(st, impl->db);
  if (auto st = impl->exec(kCreateOutputs); !st) return failed(st, impl->db);
  if (auto st = impl->add_output_columns(); !st) return failed(st, impl->db);
  if (auto st = impl->migrate_fresh_outputs(); !st) return failed(st, impl->db);
  // Kept for `failed`, since the next line empties `impl`. The store owns the connection from
  // there on.
  sqlite3* db = impl->db;
  TaskStore store(std::move(impl));
  auto version = store.user_version();
  if (!version) return failed(base::err(version.error()), db);
  // SQLite reports 0 for a database whose version was never set. Any other number is left as it
  // is, and a later opening does not write it again.
  if (*version == 0) {
    if (auto st = store.impl_->exec("PRAGMA user_version = 1"); !st) return failed(st, db);
  }
  return store;
}

base::Result<std::int64_t> TaskStore::user_version() {
  return impl_->run([&]() -> base::Result<std::int64_t> {
    Stmt s(impl_->db, "PRAGMA user_version");
    if (!s.ok()) return base::err(s.error());
    if (sqlite3_step(s.get()) != SQLITE_ROW) return base::err(s.error());
    return static_cast<std::int64_t>(sqlite3_column_int64(s.get(), 0));
  });
}

// Unlike all(), this also gives the rows that cannot be read back: each carries its id and either
// the envelope or the error, so a damaged record can still be named.
base::Result<std::vector<TaskStore::Row>> TaskStore::rows() {
  return impl_->run([&]() -> base::Result<std::vector<Row>> {
    Stmt s(impl_->db, "SELECT * FROM tasks");
    if (!s.ok()) return base::err(s.error());
    Columns cols(s.get());
    std::vector<Row> out;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      RowReader row(s.get(), cols);
      auto id = row.text("id");
      if (!id) continue;  // no id: no request can name it
      // Read apart from the envelope, so a row with, say, a bad status still tells where its log
      // is. A log path that is itself unreadable counts as none.
      auto log = row.opt_text("log_path");
      out.push_back({std::move(id).value(), row_to_envelope(row), log.ok() ? std::move(log).value() : std::nullopt});
    }
    if (rc != SQLITE_DONE) return base::err(s.error());
    return out;
  });
}

// Replaces the wait chosen at opening for the operations that follow. It locks directly instead of
// using run(), so the answer of failed_on_lock is left as it was.
void TaskStore::wait_for_locks(std::chrono::milliseconds wait) {
  std::lock_guard lock(impl_->mu);
  sqlite3_busy_timeout(impl_->db, static_cast<int>(wait.count()));
}

// Speaks of the latest operation that went through run(), whichever thread ran it. It has to be
// asked before another operation clears the flag.
bool TaskStore::failed_on_lock() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lock_failure;
}

base::Result<std::vector<TaskEnvelope>> TaskStore::all() {
  return impl_->run([&]() -> base::Result<std::vector<TaskEnvelope>> {
    Stmt s(impl_->db, "SELECT * FROM tasks");
    if (!s.ok()) return base::err(s.error());
    Columns cols(s.get());
    std::vector<TaskEnvelope> out;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      // A row that cannot be read back is left out; the others still count.
      auto e = row_to_envelope(RowReader(s.get(), cols));
      if (e) out.push_back(std::move(e).value());
    }
    if (rc != SQLITE_DONE) return base::err(s.error());
    return out;
  });
}

// Three outcomes: an empty optional when there is no such row, an error when the query fails or
// the row cannot be read back, else the envelope.
base::Result<std::optional<TaskEnvelope>> TaskStore::get(const std::string& id) {
  return impl_->run([&]() -> base::Result<std::optional<TaskEnvelope>> {
    Stmt s(impl_->db, "SELECT * FROM tasks WHERE id = ?1");
    if (!s.ok()) return base::err(s.error());
    s.bind_text(1, id);
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) return std::optional<TaskEnvelope>{};
    if (rc != SQLITE_ROW) return base::err(s.error());
    Columns cols(s.get());
    auto e = row_to_envelope(RowReader(s.get(), cols));
    if (!e) return base::err(e.error());
    return std::optional<TaskEnvelope>{std::move(e).value()};
  });
}

// Tells an absent row from a damaged one: a row that cannot be parsed is a successful answer with
// `readable` false, and an error means that the query itself failed.
base::Result<RecordStore::RowProbe> TaskStore::probe(const std::string& id) {
  return impl_->run([&]() -> base::Result<RecordStore::RowProbe> {
    Stmt s(impl_->db, "SELECT * FROM tasks WHERE id = ?1");
    if (!s.ok()) return base::err(s.error());
    s.bind_text(1, id);
    int rc = sqlite3_step(s.get());
    RowProbe p;
    if (rc == SQLITE_DONE) return p;
    if (rc != SQLITE_ROW) return base::err(s.error());
    p.exists = true;
    Columns cols(s.get());
    RowReader row(s.get(), cols);
    p.readable = row_to_envelope(row).ok();
    if (auto log = row.opt_text("log_path"); log.ok()) p.log_path = std::move(log).value();
    return p;
  });
}

namespace {

// One INSERT OR REPLACE of the record; the caller holds the lock.
base::Status upsert_locked(sqlite3* db, const TaskEnvelope& e) {
  // Prepared anew for each record, so the function works the same alone and inside the transaction
  // of upsert_all.
  Stmt s(db, kUpsert);
  if (!s.ok()) return base::err(s.error());
  s.bind_text(1, e.id);
  s.bind_text(2, to_text(e.feature));
  s.bind_text(3, to_text(e.pool));
  s.bind_text(4, e.title);
  s.bind_text(5, to_text(e.status));
  // Written by format_time and read back by parse_time in column_time, so the two must agree on
  // the format.
  s.bind_text(6, format_time(e.created_at));
  s.bind_opt_text(7, e.started_at ? std::optional<std::string>(format_time(*e.started_at)) : std::nullopt);
  s.bind_opt_text(8, e.finished_at ? std::optional<std::string>(format_time(*e.finished_at)) : std::nullopt);
  s.bind_text(9, e.tool);
  s.bind_opt_text(10, e.tool_version);
  s.bind_text(11, json_str(e.argv_redacted));
  s.bind_opt_text(12, e.working_dir);
  s.bind_text(13, json_str(e.output_paths));
  if (e.exit_code)
    sqlite3_bind_int64(s.get(), 14, *e.exit_code);
  else
    sqlite3_bind_null(s.get(), 14);
  s.bind_opt_text(15, e.log_path);
  s.bind_text(16, base::dump_json(to_json(e.intent)));
  if (sqlite3_step(s.get()) != SQLITE_DONE) return base::err(s.error());
  return {};
}

}  // namespace

WriteResult TaskStore::upsert(const TaskEnvelope& e) {
  return impl_->run([&] { return upsert_locked(impl_->db, e); });
}

WriteResult TaskStore::upsert_all(const std::vector<TaskEnvelope>& envelopes) {
  return impl_->run([&]() -> base::Status {
    // Declared inside the function, so a failed record returns through the destructor and the
    // records before it are undone as well.
    Transaction tx(*impl_);
    if (auto st = tx.begin(); !st) return st;
    for (const auto& e : envelopes)
      if (auto st = upsert_locked(impl_->db, e); !st) return st;
    return tx.commit();
  });
}

WriteResult TaskStore::record_group(const std::string& task_id, const core::process::GroupIdentity& group) {
  return impl_->run([&]() -> base::Status {
    // The task id is the primary key, so recording again replaces the group; a task has one at
    // most.
    Stmt s(impl_->db,
           "INSERT OR REPLACE INTO task_processes (task_id, pgid, leader_start, boot_id) VALUES (?1, ?2, ?3, ?4)");
    if (!s.ok()) return base::err(s.error());
    s.bind_text(1, task_id);
    sqlite3_bind_int64(s.get(), 2, group.pgid);
    sqlite3_bind_int64(s.get(), 3, static_cast<sqlite3_int64>(group.leader_start));
    s.bind_text(4, group.boot_id);
    if (sqlite3_step(s.get()) != SQLITE_DONE) return base::err(s.error());
    return {};
  });
}

WriteResult TaskStore::forget_group(const std::string& task_id) {
  return impl_->run([&] { return impl_->exec_for_task("DELETE FROM task_processes WHERE task_id = ?1", task_id); });
}

base::Result<std::vector<RecordStore::GroupRow>> TaskStore::active_groups() {
  // The join leaves out rows whose task has ended or is gone from `tasks`, so a leftover row names
  // no group to act on.
  return impl_->run([&]() -> base::Result<std::vector<RecordStore::GroupRow>> {
    static const std::string sql =
        "SELECT p.task_id, p.pgid, p.leader_start, p.boot_id FROM task_processes p\n"
        "  JOIN tasks t ON t.id = p.task_id\n"
        "  WHERE " + active_status("t.status");
    Stmt s(impl_->db, sql.c_str());
    if (!s.ok()) return base::err(s.error());
    std::vector<GroupRow> out;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
      const auto* boot = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 3));
      if (!id || !boot) continue;
      // A number no process id can be names no group (is_same_group
      // refuses 0).
      const auto pgid = sqlite3_column_int64(s.get(), 1);
      // The cast alone would keep the low 32 bits and turn 4294967297 into 1, the id of a real
      // process; hence 0 for what does not fit.
      const bool fits = pgid >= std::numeric_limits<pid_t>::min() && pgid <= std::numeric_limits<pid_t>::max();
      out.push_back({id, {fits ? static_cast<pid_t>(pgid) : 0,
                          static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 2)), boot}});
    }
    if (rc != SQLITE_DONE) return base::err(s.error());
    return out;
  });
}

// Drops the rows of active tasks too, so active_groups gives nothing afterwards.
WriteResult TaskStore::clear_groups() {
  return impl_->run([&] { return impl_->exec("DELETE FROM task_processes"); });
}

namespace {

// Paths are bytes that need not be valid UTF-8, hence a blob. SQLite never treats a blob and a
// text as equal, so a path bound as text would miss its row under the key (task_id, path).
void bind_path(sqlite3_stmt* s, int i, const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  sqlite3_bind_blob(s, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

// Binds a file's five columns from `first` on (all NULL for none). Device
// and inode are 64-bit patterns, kept as SQLite's signed integers.
void bind_file(sqlite3_stmt* s, int first, const std::optional<OutputFile>& file) {
  if (!file) {
    for (int i = 0; i < 5; ++i) sqlite3_bind_null(s, first + i);
    return;
  }
  // The casts keep the bits: a device of 2^64 - 1 is stored as -1, and column_file casts it back
  // to the same number. Columns declared in the table in another order do not matter, but the
  // parameters of each statement must follow this one.
  sqlite3_bind_int64(s, first, static_cast<sqlite3_int64>(file->identity.dev));
  sqlite3_bind_int64(s, first + 1, static_cast<sqlite3_int64>(file->identity.ino));
  sqlite3_bind_int64(s, first + 2, file->identity.born_ns);
  sqlite3_bind_int64(s, first + 3, static_cast<sqlite3_int64>(file->size));
  sqlite3_bind_int64(s, first + 4, file->changed_ns);
}

// The file of five columns from `first` on: none unless device and inode
// are there (a size or change time an earlier layout did not keep reads 0).
std::optional<OutputFile> column_file(sqlite3_stmt* s, int first) {
  // A row whose tool was not yet seen writing has NULL here and so yields no file, which callers
  // can tell from a file with zeros.
  if (sqlite3_column_type(s, first) != SQLITE_INTEGER || sqlite3_column_type(s, first + 1) != SQLITE_INTEGER)
    return std::nullopt;
  OutputFile file;
  file.identity = {static_cast<std::uint64_t>(sqlite3_column_int64(s, first)),
                   static_cast<std::uint64_t>(sqlite3_column_int64(s, first + 1)), sqlite3_column_int64(s, first + 2)};
  file.size = static_cast<std::uint64_t>(sqlite3_column_int64(s, first + 3));
  file.changed_ns = sqlite3_column_int64(s, first + 4);
  return file;
}

std::optional<std::filesystem::path> column_path(sqlite3_stmt* s, int i) {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(s, i));
  const int n = sqlite3_column_bytes(s, i);
  // An empty blob reads as a null pointer, so an empty path and a NULL both count as no path.
  if (!bytes || n <= 0) return std::nullopt;
  return std::filesystem::path(std::string(bytes, static_cast<size_t>(n)));
}

}  // namespace

// OR IGNORE lets the first row of a name stand. A path listed twice, or recorded again later,
// keeps its first folder and `before` file, and a file that record_written has noted is not lost.
WriteResult TaskStore::record_outputs(const std::string& task_id, const std::vector<TaskOutput>& outputs) {
  if (outputs.empty()) return {};
  return impl_->run([&]() -> base::Status {
    Transaction tx(*impl_);
    if (auto st = tx.begin(); !st) return st;
    {
      Stmt s(impl_->db,
             "INSERT OR IGNORE INTO task_outputs (task_id, path, folder, folder_dev, folder_ino,\n"
             "    before_dev, before_ino, before_born, before_size, before_changed)\n"
             "  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
      if (!s.ok()) return base::err(s.error());
      for (const auto& output : outputs) {
        // A statement that has been stepped must be reset before it takes new values. The bindings
        // are cleared as well because an output without a folder binds nothing to 3, 4 and 5 and
        // would otherwise inherit the previous output's folder.
        sqlite3_reset(s.get());
        sqlite3_clear_bindings(s.get());
        s.bind_text(1, task_id);
        bind_path(s.get(), 2, output.path);
        if (output.folder) {
          bind_path(s.get(), 3, output.folder->path);
          sqlite3_bind_int64(s.get(), 4, static_cast<sqlite3_int64>(output.folder->dev));
          sqlite3_bind_int64(s.get(), 5, static_cast<sqlite3_int64>(output.folder->ino));
        }
        // Fills parameters 6 to 10, in the order of the before_ columns in the statement.
        bind_file(s.get(), 6, output.before);
        if (sqlite3_step(s.get()) != SQLITE_DONE) return base::err(s.error());
      }
    }
    return tx.commit();
  });
}

WriteResult TaskStore::record_written(const std::string& task_id, const std::filesystem::path& path,
                                       const OutputFile& file) {
  // The update names only the five columns of the written file, so the folder and the before_
  // columns from the start survive; a REPLACE would wipe them. Without an earlier row the insert
  // makes one that has no folder.
  return impl_->run([&]() -> base::Status {
    Stmt s(impl_->db,
           "INSERT INTO task_outputs (task_id, path, dev, ino, born, size, changed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
           "  ON CONFLICT (task_id, path) DO UPDATE SET dev = excluded.dev, ino = excluded.ino, born = excluded.born,\n"
           "    size = excluded.size, changed = excluded.changed");
    if (!s.ok()) return base::err(s.error());
    s.bind_text(1, task_id);
    bind_path(s.get(), 2, path);
    // Fills 3 to 7, so the column list must keep the order device, inode, birth time, size, change
    // time.
    bind_file(s.get(), 3, file);
    if (sqlite3_step(s.get()) != SQLITE_DONE) return base::err(s.error());
    return {};
  });
}

WriteResult TaskStore::forget_outputs(const std::string& task_id) {
  return impl_->run([&] { return impl_->exec_for_task("DELETE FROM task_outputs WHERE task_id = ?1", task_id); });
}

base::Result<std::vector<RecordStore::TaskOutputs>> TaskStore::active_outputs() {
  return impl_->run([&]() -> base::Result<std::vector<RecordStore::TaskOutputs>> {
    // The columns are read by position below: 3 to 5 are the folder, 6 to 10 the file before, 11
    // to 15 the file written. Ordering by task id brings the rows of a task together, and by rowid
    // keeps them as they were first recorded.
    static const std::string sql =
        "SELECT o.task_id, t.log_path, o.path, o.folder, o.folder_dev, o.folder_ino,\n"
        "    o.before_dev, o.before_ino, o.before_born, o.before_size, o.before_changed,\n"
        "    o.dev, o.ino, o.born, o.size, o.changed FROM task_outputs o\n"
        "  JOIN tasks t ON t.id = o.task_id\n"
        "  WHERE " + active_status("t.status") + "\n"
        "  ORDER BY o.task_id, o.rowid";
    Stmt s(impl_->db, sql.c_str());
    if (!s.ok()) return base::err(s.error());
    std::vector<TaskOutputs> out;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
      if (!id) continue;
      // A new entry begins when the id differs from the last one, which works only on sorted rows:
      // (a,x), (a,y), (b,z) give a with two outputs and b with one.
      if (out.empty() || out.back().task_id != id) {
        TaskOutputs entry;
        entry.task_id = id;
        if (sqlite3_column_type(s.get(), 1) == SQLITE_TEXT) {
          const auto* log = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1));
          entry.log_path = std::string(log, static_cast<size_t>(sqlite3_column_bytes(s.get(), 1)));
        }
        out.push_back(std::move(entry));
      }
      auto path = column_path(s.get(), 2);
      // The task's entry has been added by now, so a task can appear with an empty list of
      // outputs.
      if (!path) continue;
      TaskOutput output{std::move(*path), std::nullopt, column_file(s.get(), 6), column_file(s.get(), 11)};
      auto folder = column_path(s.get(), 3);
      // A folder counts only with its path, device and inode together; rows made before these
      // columns existed have none.
      if (folder && sqlite3_column_type(s.get(), 4) == SQLITE_INTEGER && sqlite3_column_type(s.get(), 5) == SQLITE_INTEGER)
        output.folder = OutputFolder{std::move(*folder), static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 4)),
                                     static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 5))};
      out.back().outputs.push_back(std::move(output));
    }
    if (rc != SQLITE_DONE) return base::err(s.error());
    return out;
  });
}

WriteResult TaskStore::clear_outputs() {
  return impl_->run([&] { return impl_->exec("DELETE FROM task_outputs"); });
}

WriteResult TaskStore::remove(const std::string& id) {
  // Deletes from `tasks` alone. Rows of the task in the other two tables remain, but the joins no
  // longer give them. An id that is not there is a success.
  return impl_->run([&]() -> base::Status {
    Stmt s(impl_->db, "DELETE FROM tasks WHERE id = ?1");
    if (!s.ok()) return base::err(s.error());
    s.bind_text(1, id);
    if (sqlite3_step(s.get()) != SQLITE_DONE) return base::err(s.error());
    return {};
  });
}

// The plain form stops at the first failure, with the earlier ids already removed.
WriteResult RecordStore::remove_all(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (auto st = remove(id); !st) return st;
  return {};
}

WriteResult TaskStore::remove_all(const std::vector<std::string>& ids) {
  // With nothing to delete, no write lock is asked for, so a busy database cannot make this fail.
  if (ids.empty()) return {};
  return impl_->run([&]() -> base::Status {
    Transaction tx(*impl_);
    if (auto st = tx.begin(); !st) return st;
    {
      Stmt s(impl_->db, "DELETE FROM tasks WHERE id = ?1");
      if (!s.ok()) return base::err(s.error());
      for (const auto& id : ids) {
        // The one parameter is bound afresh in each round, so a reset is enough and the bindings
        // need no clearing.
        sqlite3_reset(s.get());
        s.bind_text(1, id);
        if (sqlite3_step(s.get()) != SQLITE_DONE) return base::err(s.error());
      }
    }
    return tx.commit();
  });
}

// Must come after active_groups and active_outputs have been read: both pick tasks by active
// status, and once this has run none of the earlier tasks has one.
WriteResult TaskStore::reconcile() {
  return impl_->run([&] { return impl_->exec(reconcile_sql().c_str()); });
}

}  // namespace core::task
