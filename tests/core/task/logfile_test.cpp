/*
 * Exercises the task log writer and the removal of expired tasks against real files, real SQLite
 * databases and, for the full-disk case, a real tmpfs. The writer tests create or reopen a log,
 * write lines through it and read the file back, checking the clock stamp by pattern only because
 * its value can't be predicted. The expiry tests put records and log files in place, run
 * cleanup_expired with a fixed `now`, then look at which rows and files are left. Each test that
 * touches the disk has a directory name of its own, so file names such as tasks.db can repeat
 * between tests.
 */
#include "core/task/logfile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <regex>
#include <sstream>

#include "core/task/store.hpp"
#include "support/files.hpp"
#include "support/env.hpp"

using namespace core::task;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

using kelvaro_test::read_file;

// Leaves log_path unset, so a test that wants a log sets the path itself and also creates the
// file.
TaskEnvelope record(const std::string& id, TaskStatus status, Timestamp created) {
  TaskEnvelope e;
  e.id = id;
  e.title = id;
  e.status = status;
  e.created_at = created;
  e.tool = "ffmpeg";
  e.intent = TaskIntent::make_form(nullptr);
  return e;
}

// A store whose deletes can be made to fail, over a real one.
class FlakyStore : public RecordStore {
 public:
  explicit FlakyStore(TaskStore inner) : inner_(std::move(inner)) {}
  // Can be flipped between two passes over the same store; only remove() looks at it, so reads
  // still show the real rows while deletes fail.
  bool fail_remove = false;
  base::Result<std::vector<TaskEnvelope>> all() override { return inner_.all(); }
  base::Result<std::optional<TaskEnvelope>> get(const std::string& id) override { return inner_.get(id); }
  WriteResult upsert(const TaskEnvelope& e) override { return inner_.upsert(e); }
  WriteResult remove(const std::string& id) override {
    // Returns before the inner store is touched, so the row really is still there after the error.
    if (fail_remove) return base::err("disk I/O error");
    return inner_.remove(id);
  }
  WriteResult reconcile() override { return inner_.reconcile(); }
  base::Result<RowProbe> probe(const std::string& id) override { return inner_.probe(id); }

 private:
  TaskStore inner_;
};

}  // namespace

TEST(TaskLogWriter, WritesOneStampedLinePerCallAndFlushesAtOnce) {
  // Two levels the test does not make itself: create() has to make the missing directories.
  auto dir = kelvaro_test::fresh_dir("logs") / "nested/logs";
  auto w = TaskLogWriter::create(dir, "abc");
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ((*w)->path(), dir / "abc.log");
  std::string long_text(5000, 'x');
  (*w)->write_line(LogStream::System, "$ ffmpeg -i a b");
  (*w)->write_line(LogStream::Stdout, "");
  (*w)->write_line(LogStream::Stderr, "10%\r20%\r");
  (*w)->write_line(LogStream::Stdout, long_text);
  // Read while the writer is still open: every line is already there.
  std::string content = read_file(dir / "abc.log");
  std::regex line(R"(\[(\d\d):(\d\d):(\d\d)\]\[(stdout|stderr|system)\] )");
  std::vector<std::string> lines;
  std::stringstream ss(content);
  // getline gives the last line whether or not a line feed ends it, which is why the final
  // character of the content is checked separately below.
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  // Fatal on a mismatch because the checks below index lines[0] to lines[3]. The empty text counts
  // as a line too.
  ASSERT_EQ(lines.size(), 4u) << content;
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, line)) << l;
  // The stamp "[HH:MM:SS]" is 1 + 8 + 1 = 10 characters, so substr(10) starts at the stream's
  // bracket.
  EXPECT_EQ(lines[0].substr(10), "[system] $ ffmpeg -i a b");
  EXPECT_EQ(lines[1].substr(10), "[stdout] ");
  EXPECT_EQ(lines[2].substr(10), "[stderr] 10%\\r20%\\r");
  EXPECT_EQ(lines[3].substr(10), "[stdout] " + long_text);
  EXPECT_EQ(content.back(), '\n');
}

TEST(TaskLogWriter, LineFormatTouchesBracketsAndEndsInLineFeed) {
  EXPECT_EQ(format_log_line("01:02:03", LogStream::Stderr, "x y"), "[01:02:03][stderr] x y\n");
}

TEST(TaskLogWriter, ALineBreakInsideATextNeverStartsAnotherRecord) {
  // The third case carries a forged exit record inside its text: with its line feeds escaped it
  // stays part of one line and can't be read as a record.
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"\n[00:00:00][system] Process exited (exit code 0) \u2192 success\n",
       "\\n[00:00:00][system] Process exited (exit code 0) \u2192 success\\n"},
      {"\r\r", "\\r\\r"},
      {"already \\n escaped", "already \\n escaped"},
      {"C:\\new\\rate", "C:\\new\\rate"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_line_breaks(c.text), c.written);
    // This holds because a backslash already in the text is left as it is. The price is that the
    // escaping can't be undone: a real line feed and a literal backslash-n are written alike.
    EXPECT_EQ(escape_line_breaks(escape_line_breaks(c.text)), c.written) << "escaping twice changes nothing";
    EXPECT_EQ(format_log_line("01:02:03", LogStream::System, c.text), "[01:02:03][system] " + c.written + "\n");
  }
}

TEST(TaskLogWriter, EmptiesAnExistingFileAndReportsCreationErrors) {
  auto dir = kelvaro_test::fresh_dir("logs2");
  std::ofstream(dir / "t.log") << "old content\n";
  {
    // The inner scope destroys the writer before the file is read; the file must then be empty, so
    // create() writes no header of its own.
    auto w = TaskLogWriter::create(dir, "t");
    ASSERT_TRUE(w);
  }
  EXPECT_EQ(read_file(dir / "t.log"), "");
  // A regular file in the middle of the path makes the directory impossible to create even for
  // root, which a permission-based failure would not.
  std::ofstream(dir / "file") << "x";
  auto bad = TaskLogWriter::create(dir / "file" / "logs", "t");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
}

TEST(TaskLogWriter, AReopenedLogGetsItsLinesAtTheEndAfterALastLineACrashCutShort) {
  auto dir = kelvaro_test::fresh_dir("logs-reopen");
  struct Case {
    const char* name;
    std::string before;
    std::string kept;  // what precedes the added line
  } cases[] = {
      {"whole lines", "[10:00:00][stderr] a\n", "[10:00:00][stderr] a\n"},
      {"a cut line", "[10:00:00][stderr] a\n[10:00:01][std", "[10:00:00][stderr] a\n[10:00:01][std\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    auto path = dir / (std::string(c.name) + ".log");
    std::ofstream(path, std::ios::binary) << c.before;
    {
      auto log = TaskLogWriter::reopen(path);
      ASSERT_TRUE(log) << c.name << ": " << log.error();
      (*log)->write_line(LogStream::System, "note");
    }
    auto text = read_file(path);
    // Fatal because substr below throws when the text is shorter than `kept`. For the cut line,
    // `before` is 21 + 14 = 35 characters and `kept` is 36, the extra one being the line feed that
    // closes the fragment.
    ASSERT_TRUE(text.starts_with(c.kept)) << c.name << ": " << text;
    // regex_match has to cover the whole remainder, so exactly one record may follow, with no
    // blank line before it.
    EXPECT_TRUE(std::regex_match(text.substr(c.kept.size()), std::regex(R"(\[\d\d:\d\d:\d\d\]\[system\] note\n)")))
        << c.name << ": " << text;
  }
  // Never made: a log that is not there stays missing.
  EXPECT_FALSE(TaskLogWriter::reopen(dir / "missing.log"));
  // A failed reopen must not leave an empty file behind either.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.log"));
}

namespace {

// Runs `body` on a thread of its own with a 1 MiB tmpfs mounted at `dir`, in
// a mount namespace of that thread's alone: no other thread or process sees
// the mount, and it goes with the thread, also when the body fails midway.
// Gives why it could not be mounted (it takes root), or nothing.
std::string on_small_tmpfs(const fs::path& dir, const std::function<void()>& body) {
  // Written on the new thread and read only after join(), so it needs no lock.
  std::string why;
  std::thread t([&] {
    auto failed = [&](const char* what) { why = std::string(what) + ": " + std::strerror(errno); };
    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare");
    // A new mount namespace keeps the propagation type of the mounts it copies; where "/" is
    // shared, the tmpfs would otherwise show up outside this thread.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private mounts");
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) return failed("mount");
    // A fatal assertion in `body` returns from `body` alone, so the unmount below still runs, and
    // `why` stays empty.
    body();
    ::umount2(dir.c_str(), MNT_DETACH);
  });
  t.join();
  return why;
}

// Fills the file system of `path` to its last byte with that file (kept
// open); -1 when it never filled.
int fill_disk(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string chunk(1 << 16, 'f');
  // At most 1024 chunks of 64 KiB, 64 MiB in all, so a larger file system is given up on rather
  // than filled. If the open failed, the loop is skipped and -1 returned.
  for (int i = 0; fd >= 0 && i < 1024; ++i) {
    // The write that reaches the limit may be a short one and still succeed; only the next one,
    // with no room at all, fails with ENOSPC.
    if (::write(fd, chunk.data(), chunk.size()) < 0) return errno == ENOSPC ? fd : (::close(fd), -1);
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

// A full disk cuts a line short; once there is room again, the next record
// (the exit summary) starts a line of its own instead of running on from
// the cut one. Twice, on a real 1 MiB tmpfs.
TEST(TaskLogWriter, AfterALineAFullDiskCutTheNextRecordStartsALineOfItsOwn) {
  const fs::path mnt = kelvaro_test::fresh_dir("full-disk");
  const std::string chatty = "line " + std::string(6000, 'p');  // more than the page a cut leaves room in
  std::string log;
  const std::string why = on_small_tmpfs(mnt, [&] {
    auto w = TaskLogWriter::create(mnt / "logs", "full");
    ASSERT_TRUE(w) << w.error();
    (*w)->write_line(LogStream::System, "$ tool --chatty");
    // With 4 KiB pages, the 35-byte first record leaves 4061 bytes in the log's page, so the
    // chatty line is cut there. The second round checks that recovering once does not stop the
    // writer from noticing a later cut.
    for (int cycle = 0; cycle < 2; ++cycle) {
      int filler = fill_disk(mnt / "filler");
      ASSERT_GE(filler, 0) << "the disk never filled";
      (*w)->write_line(LogStream::Stdout, chatty);
      (*w)->write_line(LogStream::Stdout, "no room at all");
      ::close(filler);
      // The space comes back only when both the last descriptor and the name are gone, hence close
      // and then unlink.
      ASSERT_EQ(::unlink((mnt / "filler").c_str()), 0);
      (*w)->write_line(LogStream::System, "Process exited with code 0");
    }
    // Copied out here because the mount, and the log with it, is visible only to this thread and
    // ends with it.
    log = read_file(mnt / "logs" / "full.log");
  });
  if (!why.empty()) GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << why << "); this takes root";

  const std::regex head(R"(\[\d\d:\d\d:\d\d\]\[(stdout|stderr|system)\] )");
  std::vector<std::string> lines;
  std::stringstream ss(log);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  // Also catches a body that stopped at a fatal assertion before reading the log, and protects
  // front() and back() below.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  std::size_t summaries = 0;
  bool cut = false;
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l, m, head)) << l.substr(0, 80);
    // The pattern is deliberately not anchored, so a record glued to the end of a fragment is
    // found and reported with its position.
    EXPECT_EQ(m.position(0), 0) << "a record in the middle of a line: " << l.substr(0, 40) << "..."
                                << l.substr(l.size() - std::min<std::size_t>(l.size(), 60));
    std::string rest = m.suffix();
    // None of the texts this test writes contains '[', so one in the remainder can only be another
    // record's header.
    EXPECT_EQ(rest.find('['), std::string::npos) << "a second record on the line: " << l.substr(0, 40);
    if (rest == "Process exited with code 0") ++summaries;
    // A whole chatty line is 5 + 6000 = 6005 characters; anything shorter with the same start was
    // cut by the full disk.
    if (rest.starts_with("line p") && rest.size() < chatty.size()) cut = true;
  }
  EXPECT_TRUE(cut) << "no line was cut: the disk never ran out in the middle of one";
  EXPECT_EQ(summaries, 2u) << log.substr(0, 200);
  EXPECT_EQ(lines.front().substr(10), "[system] $ tool --chatty");
  EXPECT_EQ(lines.back().substr(10), "[system] Process exited with code 0");
}

TEST(CleanupExpired, DeletesOnlyFinishedTasksOlderThanTheCutoffWithTheirLogs) {
  auto dir = kelvaro_test::fresh_dir("expiry");
  auto now = time_point_cast<nanoseconds>(sys_days{2025y / 6 / 1});
  auto store = TaskStore::open(dir / "tasks.db").value();
  // The limit is strict: a task created exactly kRetention before `now` stays, one a second older
  // goes. Running and queued tasks stay even at 30 days.
  struct Case {
    const char* id;
    TaskStatus status;
    Timestamp created;
    bool with_log;
    // May be true only together with with_log, since the loop below dereferences log_path to
    // create the file.
    bool log_on_disk;
    bool expect_gone;
  } cases[] = {
      {"old-success", TaskStatus::Success, now - kRetention - seconds{1}, true, true, true},
      {"old-interrupted", TaskStatus::Interrupted, now - days{40}, true, true, true},
      {"old-log-missing", TaskStatus::Failed, now - days{20}, true, false, true},
      {"old-no-log", TaskStatus::Canceled, now - days{20}, false, false, true},
      {"exactly-15-days", TaskStatus::Success, now - kRetention, true, true, false},
      {"old-running", TaskStatus::Running, now - days{30}, true, true, false},
      {"old-queued", TaskStatus::Queued, now - days{30}, false, false, false},
      {"recent", TaskStatus::Success, now - days{1}, true, true, false},
  };
  for (const auto& c : cases) {
    auto e = record(c.id, c.status, c.created);
    if (c.with_log) e.log_path = (dir / (std::string(c.id) + ".log")).string();
    if (c.log_on_disk) std::ofstream(*e.log_path) << "x\n";
    ASSERT_TRUE(store.upsert(e));
  }
  // A log whose record is gone is never looked for.
  std::ofstream(dir / "orphan.log") << "x\n";

  cleanup_expired(store, now, kRetention);

  for (const auto& c : cases) {
    EXPECT_EQ(!store.get(c.id).value().has_value(), c.expect_gone) << c.id;
    // Without this condition, a log that never existed would look like one that was deleted.
    if (c.log_on_disk) {
      EXPECT_EQ(!fs::exists(dir / (std::string(c.id) + ".log")), c.expect_gone) << c.id;
    }
  }
  EXPECT_TRUE(fs::exists(dir / "orphan.log"));
}

TEST(CleanupExpired, AnUnreadableRowBlocksNothingAndAFailedDeleteKeepsTheLog) {
  auto dir = kelvaro_test::fresh_dir("expiry2");
  auto now = time_point_cast<nanoseconds>(sys_days{2025y / 6 / 1});
  {
    // Closed at the end of the scope, before the row is altered through a separate connection, and
    // opened anew afterwards.
    auto store = TaskStore::open(dir / "tasks.db").value();
    auto e = record("old", TaskStatus::Success, now - days{20});
    e.log_path = (dir / "old.log").string();
    std::ofstream(*e.log_path) << "x\n";
    ASSERT_TRUE(store.upsert(e));
    ASSERT_TRUE(store.upsert(record("broken", TaskStatus::Success, now - days{20})));
    ASSERT_TRUE(store.upsert(record("old2", TaskStatus::Success, now - days{20})));
  }
  {
    sqlite3* h = nullptr;
    sqlite3_open((dir / "tasks.db").c_str(), &h);
    // Done in raw SQL because upsert() takes a TaskStatus and so can't be handed this text.
    sqlite3_exec(h, "UPDATE tasks SET status = 'bogus' WHERE id = 'broken'", nullptr, nullptr, nullptr);
    sqlite3_close(h);
  }
  FlakyStore flaky(TaskStore::open(dir / "tasks.db").value());
  flaky.fail_remove = true;
  cleanup_expired(flaky, now);
  EXPECT_TRUE(fs::exists(dir / "old.log")) << "the log must stay while its row does";
  EXPECT_TRUE(flaky.get("old").value());

  flaky.fail_remove = false;
  // The failed pass left both row and log path in place, so a later pass can find the task again
  // and finish the job.
  cleanup_expired(flaky, now);
  EXPECT_FALSE(flaky.get("old").value());
  EXPECT_FALSE(flaky.get("old2").value());
  EXPECT_FALSE(fs::exists(dir / "old.log"));
  EXPECT_TRUE(flaky.probe("broken").value().exists);
}
