// What a media conversion removes of its output when it does not succeed,
// through kelvaro-headless with Debian's ffmpeg reading a FIFO that the test
// holds shut: only the file the run itself wrote, never one that came under
// the output's name while FFmpeg was still opening its input (it then
// refuses with "-n"), whether the task fails, is canceled or its host is
// killed; never the user's file whose status alone (its times, its mode, a
// link to it, an extended attribute) changed while the task ran, nor the
// empty file a user's program made or emptied there to fill later; after a
// crash, never a file the user put in its place nor one
// reached through a folder that has become a link; told to overwrite, no
// empty file under the finished name once FFmpeg has truncated it; and the
// same where a desktop is harder to read: a file system without birth
// times, no inotify for the host, an output folder that is a link, a crash
// of host and FFmpeg together right after FFmpeg's open (what is not proven
// the run's stays there, and the task's log says so).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "base/fd.hpp"
#include "core/process/probe.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/headless_process.hpp"
#include "support/process_group.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using kelvaro_test::data_dir;
using kelvaro_test::Headless;
using kelvaro_test::read_file;
using kelvaro_test::write_file;
using namespace std::chrono_literals;

const std::string kRemoved = "Removed the unfinished output file ";

// Ten seconds of test picture and tone in MPEG-TS, made once by Debian's
// ffmpeg: longer than FFmpeg's stream analysis, so that it writes its
// output while it waits for the rest.
const std::string& clip_bytes() {
  static const std::string bytes = [] {
    auto out = kelvaro_test::fresh_dir("clip") / "clip.ts";
    core::process::ProbeOptions opts;
    opts.args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=10:size=320x240:rate=25",
                 "-f", "lavfi", "-i", "sine=frequency=440:duration=10", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                 "-c:a", "aac", "-shortest", out.string()};
    auto r = core::process::run_probe_blocking("/usr/bin/ffmpeg", opts);
    if (!r || !r->success()) return std::string();
    return read_file(out);
  }();
  return bytes;
}

// A FIFO as FFmpeg's input, held shut: FFmpeg waits in its open, then, let
// through, for the first bytes, until it is fed the clip from a thread that
// never blocks for long; kept open after the clip, FFmpeg waits for more
// once it is through.
class HeldInput {
 public:
  explicit HeldInput(fs::path path) : path_(std::move(path)) {
    fs::create_directories(path_.parent_path());
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  }
  ~HeldInput() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  const fs::path& path() const { return path_; }

  // Waits until FFmpeg is in its open of the FIFO (a bound, not a timing
  // target) and lets it through: FFmpeg then waits for the first bytes,
  // still reading its input.
  bool reached() {
    for (int i = 0; i < 1200 && fd_ < 0; ++i) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ < 0) std::this_thread::sleep_for(50ms);
    }
    return fd_ >= 0;
  }

  // Feeds FFmpeg the bytes (once it has reached the FIFO).
  bool release(std::string bytes, bool keep_open) {
    if (!reached()) return false;
    writer_ = std::thread([this, bytes = std::move(bytes), keep_open] {
      std::size_t done = 0;
      while (!stop_ && done < bytes.size()) {
        auto n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
          done += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno == EPIPE) break;  // FFmpeg has gone
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
      if (!keep_open) {
        ::close(fd_);
        fd_ = -1;
      }
    });
    return true;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

class UnfinishedOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a write to the FIFO after FFmpeg left fails instead
    ASSERT_FALSE(clip_bytes().empty()) << "ffmpeg could not make the test clip";
    fresh_folders();
  }

  fs::path home, root, out, output;
  int rid = 1;

  // A new home and media folder, for each case of a table.
  void fresh_folders() {
    home = kelvaro_test::fresh_dir("home");
    root = kelvaro_test::fresh_dir("media");
    out = root / "out";
    output = out / "live.kelvaro.mkv";
  }

  std::string submit(Headless& h, Json form = Json::object(), const fs::path& input = {}) {
    form["container"] = "mkv";
    form["outputDirectory"] = out.string();
    const fs::path in = input.empty() ? root / "in" / "live.ts" : input;
    Json r = h.call(rid++, "media_submit",
                    Json{{"inputs", Json::array({in.string()})}, {"intent", {{"type", "form"}, {"data", form}}}});
    EXPECT_TRUE(r.contains("ok")) << base::dump_json(r);
    return r.contains("ok") ? r["ok"]["taskIds"][0].get<std::string>() : std::string();
  }

  Json record(Headless& h, const std::string& id) {
    const Json snapshot = h.call(rid++, "tasks_snapshot");
    for (const auto& t : snapshot["ok"])
      if (t["id"] == id) return t;
    return Json();
  }

  // The record once it has ended (a bound, not a timing target).
  Json ended(Headless& h, const std::string& id) {
    Json r;
    for (int i = 0; i < 1200; ++i) {
      r = record(h, id);
      if (r.is_object() && r["status"] != "queued" && r["status"] != "running" && r["status"] != "canceling") break;
      std::this_thread::sleep_for(50ms);
    }
    return r;
  }

  static std::string log_of(const Json& rec) {
    return rec.is_object() && rec["logPath"].is_string() ? read_file(rec["logPath"].get<std::string>()) : "";
  }
};

// Until FFmpeg has opened its output (a bound, not a timing target).
bool begun(const fs::path& p) {
  for (int i = 0; i < 1200; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Until the condition holds (a bound, not a timing target).
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The first column of the first row of a query on the host's task store;
// empty when there is no row (or the query fails).
std::string stored(const fs::path& home, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2((data_dir(home) / "tasks.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      if (const auto* text = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(text);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// The inode, size and change time of a file, as the store keeps them.
struct Seen {
  std::string ino, size, changed;
};
Seen seen_now(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {std::to_string(st.st_ino), std::to_string(st.st_size),
          std::to_string(static_cast<long long>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec)};
}

// A folder on an ext4 file system without birth times (128-byte inodes),
// made on a loop image and mounted in a mount namespace of this test's own
// thread, which the hosts it starts share and nothing else sees. Not had
// without root.
class NoBirthTimeDisk {
 public:
  explicit NoBirthTimeDisk(const fs::path& dir) : image_(dir / "disk.img"), folder_(dir / "disk") {
    if (::geteuid() != 0) return;
    static const bool own_namespace =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!own_namespace) return;
    fs::create_directories(folder_);
    { std::ofstream(image_.string()); }
    fs::resize_file(image_, 64 << 20);
    for (const auto& [program, args] :
         {std::pair<fs::path, std::vector<std::string>>{"/usr/sbin/mkfs.ext4", {"-q", "-F", "-I", "128", image_.string()}},
          {"/usr/bin/mount", {"-o", "loop", image_.string(), folder_.string()}}}) {
      core::process::ProbeOptions opts;
      opts.args = args;
      auto r = core::process::run_probe_blocking(program, opts);
      if (!r || !r->success()) return;
    }
    mounted_ = true;
  }
  ~NoBirthTimeDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const fs::path& folder() const { return folder_; }

 private:
  fs::path image_, folder_;
  bool mounted_ = false;
};

// Whether a user namespace of a child's own can have its inotify limits
// set (as the host's wrapper below does).
bool limits_settable() {
  static const bool settable = [] {
    core::process::ProbeOptions opts;
    opts.args = {"-U", "-r", "sh", "-c", "echo 0 > /proc/sys/user/max_inotify_instances"};
    auto r = core::process::run_probe_blocking("/usr/bin/unshare", opts);
    return r && r->success();
  }();
  return settable;
}

// Whether files made in the folder have a birth time.
bool births_told(const fs::path& dir) {
  const auto probe = dir / "probe";
  write_file(probe, "probe");
  struct statx stx {};
  const bool told = ::statx(AT_FDCWD, probe.c_str(), 0, STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_BTIME);
  fs::remove(probe);
  return told;
}

}  // namespace

TEST_F(UnfinishedOutput, AFileThatCameUnderTheNameWhileFFmpegOpenedItsInputStays) {
  enum class End { Refused, Canceled, Crashed };
  struct Case {
    const char* name;
    End end;
    bool overwrite;  // the file was there before, and the form overwrites
    const char* status;
  } cases[] = {
      {"FFmpeg refuses it", End::Refused, false, "failed"},
      {"the task is canceled", End::Canceled, false, "canceled"},
      {"the host is killed and starts again", End::Crashed, false, "interrupted"},
      {"overwrite on, canceled before FFmpeg reached it", End::Canceled, true, "canceled"},
      {"overwrite on, the host killed before FFmpeg reached it", End::Crashed, true, "interrupted"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_folders();
    HeldInput input(root / "in" / "live.ts");
    if (c.overwrite) write_file(output, "the user's earlier output");
    std::string id;
    Json rec;
    {
      Headless h(home);
      id = submit(h, c.overwrite ? Json{{"overwrite", true}} : Json::object());
      ASSERT_FALSE(id.empty());
      // While FFmpeg is still reading its input, a file comes under the
      // output's name.
      ASSERT_TRUE(input.reached());
      if (!c.overwrite) write_file(output, "the user's file " + std::to_string(n));
      switch (c.end) {
        case End::Refused:
          ASSERT_TRUE(input.release(clip_bytes(), false));
          rec = ended(h, id);
          EXPECT_NE(log_of(rec).find("already exists. Exiting."), std::string::npos) << log_of(rec);
          break;
        case End::Canceled:
          ASSERT_TRUE(h.call(rid++, "task_cancel", {{"taskId", id}}).contains("ok"));
          rec = ended(h, id);
          break;
        case End::Crashed:
          h.kill_hard();
          break;
      }
    }
    if (c.end == End::Crashed) {
      Headless h(home);
      rec = record(h, id);
    }
    EXPECT_EQ(rec["status"], c.status) << base::dump_json(rec);
    EXPECT_EQ(read_file(output), c.overwrite ? "the user's earlier output" : "the user's file " + std::to_string(n));
    EXPECT_EQ(log_of(rec).find(kRemoved), std::string::npos) << log_of(rec);
    ++n;
  }
}

TEST_F(UnfinishedOutput, AChangeOfTheStatusOfTheUsersFileWhileTheTaskRunsIsNoWriteAndTheFileStays) {
  enum class Change { Touch, Chmod, LinkElsewhere, Xattr };
  struct Case {
    const char* name;
    Change change;
    bool overwrite;
    bool no_birth_time;  // on a file system that keeps no birth times
  } cases[] = {
      {"touched", Change::Touch, false, false},
      {"overwrite on, touched", Change::Touch, true, false},
      {"chmod'ed", Change::Chmod, false, false},
      {"linked to from another folder", Change::LinkElsewhere, false, false},
      {"given an extended attribute", Change::Xattr, true, false},
      {"touched, no birth times", Change::Touch, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_folders();
    std::optional<NoBirthTimeDisk> disk;
    if (c.no_birth_time) {
      disk.emplace(root);
      if (!disk->mounted()) {
        std::cerr << "[  SKIPPED ] " << c.name << ": no loop mount of an image (needs root)\n";
        continue;
      }
      out = disk->folder() / "out";
      output = out / output.filename();
    }
    // The user's file under the output's name before the task starts.
    write_file(output, "the user's file");
    fs::create_directories(root / "elsewhere");
    HeldInput input(root / "in" / "live.ts");
    Headless h(home);
    const std::string id = submit(h, c.overwrite ? Json{{"overwrite", true}} : Json::object());
    ASSERT_FALSE(id.empty());
    // FFmpeg runs, still opening its input, when the file's status changes.
    ASSERT_TRUE(input.reached());
    switch (c.change) {
      case Change::Touch: {
        core::process::ProbeOptions opts;
        opts.args = {output.string()};
        auto r = core::process::run_probe_blocking("/usr/bin/touch", opts);
        ASSERT_TRUE(r && r->success());
        break;
      }
      case Change::Chmod: ASSERT_EQ(::chmod(output.c_str(), 0600), 0); break;
      case Change::LinkElsewhere:
        ASSERT_EQ(::link(output.c_str(), (out.parent_path() / "elsewhere" / "kept.mkv").c_str()), 0)
            << std::strerror(errno);
        break;
      case Change::Xattr:
        if (::setxattr(output.c_str(), "user.kelvaro", "1", 1, 0) != 0) {
          std::cerr << "[  SKIPPED ] " << c.name << ": no user extended attributes here\n";
          ASSERT_TRUE(input.release("no media at all", false));
          (void)ended(h, id);
          continue;
        }
        break;
    }
    // Then FFmpeg fails on its input, before it opens its output.
    ASSERT_TRUE(input.release("no media at all", false));
    Json rec = ended(h, id);
    EXPECT_EQ(rec["status"], "failed") << base::dump_json(rec);
    EXPECT_EQ(read_file(output), "the user's file");
    EXPECT_EQ(log_of(rec).find(kRemoved), std::string::npos) << log_of(rec);
  }
}

TEST_F(UnfinishedOutput, AnEmptyFileAUsersProgramMadeOrEmptiedWhileFFmpegReadItsInputStays) {
  // A program of the user's opens the output's name while FFmpeg still
  // reads its input: it makes a new empty file there, or empties the file
  // that was there, holds it open, and fills it only after FFmpeg has
  // failed. Removed, the name would be gone and the program's data written
  // into an unlinked file.
  enum class Open { Create, Truncate };
  struct Case {
    const char* name;
    Open open;
    bool fill_after;  // the program writes into its open file after the failure
  } cases[] = {
      {"a new empty file, filled after the failure", Open::Create, true},
      {"the file there emptied, filled after the failure", Open::Truncate, true},
      {"a new empty file, left empty", Open::Create, false},
      {"the file there emptied, left empty", Open::Truncate, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_folders();
    if (c.open == Open::Truncate) write_file(output, "the user's earlier output");
    HeldInput input(root / "in" / "live.ts");
    Headless h(home);
    const std::string id = submit(h);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(input.reached());
    const int flags = O_WRONLY | O_CLOEXEC | (c.open == Open::Create ? O_CREAT | O_EXCL : O_TRUNC);
    base::Fd users(::open(output.c_str(), flags, 0644));
    ASSERT_TRUE(users) << std::strerror(errno);
    // The user's program has the file some time before FFmpeg fails, as a
    // person's would; the host looks at it as soon as its watch tells of
    // it, well within this.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(input.release("no media at all", false));
    Json rec = ended(h, id);
    EXPECT_EQ(rec["status"], "failed") << base::dump_json(rec);
    EXPECT_EQ(log_of(rec).find(kRemoved), std::string::npos) << log_of(rec);
    ASSERT_TRUE(fs::exists(output));
    if (c.fill_after) {
      const std::string data = "what the user's program wrote";
      ASSERT_EQ(::write(users.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
      users.reset();
      EXPECT_EQ(read_file(output), data);
    } else {
      EXPECT_EQ(fs::file_size(output), 0u);
    }
  }
}

TEST_F(UnfinishedOutput, AfterACrashOnlyTheFileTheRunWroteGoesAndNothingReachedThroughALink) {
  // What to look at after the next start: the file, whether it stays, and
  // what it holds then (empty: whatever FFmpeg had written).
  struct After {
    fs::path file;
    bool stays;
    std::string holds;
  };
  struct Case {
    const char* name;
    // Changes what the output's name stands for between the crash and the
    // next start.
    std::function<After(const fs::path& out, const fs::path& output)> meanwhile;
  } cases[] = {
      {"nothing changed", [](const fs::path&, const fs::path& output) { return After{output, false, ""}; }},
      {"the user put a file in its place",
       [](const fs::path&, const fs::path& output) {
         fs::remove(output);
         write_file(output, "the user's file");
         return After{output, true, "the user's file"};
       }},
      {"the folder became a link to another holding a file of that name",
       [](const fs::path& out, const fs::path& output) {
         auto other = out.parent_path() / "other";
         write_file(other / output.filename(), "another folder's file");
         fs::rename(out, out.parent_path() / "old");
         fs::create_directory_symlink(other, out);
         return After{other / output.filename(), true, "another folder's file"};
       }},
      {"the folder moved and a link in its place leads to it",
       [](const fs::path& out, const fs::path& output) {
         auto moved = out.parent_path() / "moved";
         fs::rename(out, moved);
         fs::create_directory_symlink(moved, out);
         return After{moved / output.filename(), true, ""};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_folders();
    HeldInput input(root / "in" / "live.ts");
    std::string id;
    {
      Headless h(home);
      id = submit(h);
      ASSERT_FALSE(id.empty());
      ASSERT_TRUE(input.release(clip_bytes(), true));
      ASSERT_TRUE(begun(output)) << log_of(record(h, id));
      h.kill_hard();
    }
    ASSERT_TRUE(fs::exists(output)) << "the kill itself removed the output";
    const After after = c.meanwhile(out, output);

    // The next start, with FFmpeg still holding what it was writing.
    Headless h(home);
    Json rec = record(h, id);
    EXPECT_EQ(rec["status"], "interrupted");
    const std::string log = log_of(rec);
    const std::string line = "[system] " + kRemoved + output.string() + "\n";
    if (!after.stays) {
      EXPECT_FALSE(fs::exists(after.file));
      EXPECT_NE(log.find(line), std::string::npos) << log;
      EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    } else {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(after.file)));
      if (!after.holds.empty()) {
        EXPECT_EQ(read_file(after.file), after.holds);
      }
      EXPECT_EQ(log.find(kRemoved), std::string::npos) << log;
    }
  }
}

TEST_F(UnfinishedOutput, OverwriteOnThenAFailureLeavesNoEmptyFileUnderTheFinishedName) {
  HeldInput input(root / "in" / "live.ts");
  write_file(output, "the user's earlier output");
  Headless h(home);
  // The encoder refuses the profile, after FFmpeg has truncated its output.
  std::string id = submit(h, {{"overwrite", true}, {"videoCodec", "libx264"}, {"videoProfile", "nonsense"}});
  ASSERT_FALSE(id.empty());
  // The earlier output is whole while FFmpeg reads its input.
  ASSERT_TRUE(input.reached());
  EXPECT_EQ(read_file(output), "the user's earlier output");
  ASSERT_TRUE(input.release(clip_bytes(), false));
  Json rec = ended(h, id);
  EXPECT_EQ(rec["status"], "failed") << log_of(rec);
  EXPECT_FALSE(fs::exists(output));
  EXPECT_NE(log_of(rec).find("[system] " + kRemoved + output.string() + "\n"), std::string::npos) << log_of(rec);
}

TEST_F(UnfinishedOutput, AHalfWrittenOutputGoesWhereItIsProvenTheRunsAndStaysWithANoteWhereNot) {
  enum class Place { Plain, NoBirthTime, LinkedFolder };
  // An inotify limit set to 0 in a user namespace of the host's own.
  enum class Limit { None, Instances, Watches };
  enum class End {
    Fails,             // the encoder refuses its profile once FFmpeg has opened the output
    Canceled,          // while FFmpeg writes, waiting for more input
    Crashed,           // host and FFmpeg killed once the store keeps the output as it is
    CrashedAtOpen,     // host and FFmpeg killed right after FFmpeg's open, the host held still
    UsersFileBadInput  // a user's file comes while FFmpeg opens its input; the input is no media
  };
  enum class Outcome { Removed, KeptWithNote, UsersFileKept };
  struct Case {
    const char* name;
    Place place;
    Limit limit;
    End end;
    bool user_replaces;  // between the crash and the next start
    Outcome outcome;
  } cases[] = {
      {"no birth time, crashed", Place::NoBirthTime, Limit::None, End::Crashed, false, Outcome::Removed},
      {"no birth time, crashed, then the user's file in its place", Place::NoBirthTime, Limit::None, End::Crashed,
       true, Outcome::UsersFileKept},
      {"no inotify instance, a user's file, then no media", Place::Plain, Limit::Instances, End::UsersFileBadInput,
       false, Outcome::UsersFileKept},
      {"no inotify watch, a user's file, then no media", Place::Plain, Limit::Watches, End::UsersFileBadInput, false,
       Outcome::UsersFileKept},
      {"no inotify instance, crashed", Place::Plain, Limit::Instances, End::Crashed, false, Outcome::Removed},
      {"no inotify watch, canceled", Place::Plain, Limit::Watches, End::Canceled, false, Outcome::Removed},
      {"a linked folder, FFmpeg fails", Place::LinkedFolder, Limit::None, End::Fails, false, Outcome::Removed},
      {"a linked folder, canceled", Place::LinkedFolder, Limit::None, End::Canceled, false, Outcome::Removed},
      {"a linked folder, crashed", Place::LinkedFolder, Limit::None, End::Crashed, false, Outcome::Removed},
      {"crashed right after FFmpeg's open", Place::Plain, Limit::None, End::CrashedAtOpen, false,
       Outcome::KeptWithNote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_folders();
    std::optional<NoBirthTimeDisk> disk;
    fs::path written = output;  // where FFmpeg's file really is
    if (c.place == Place::NoBirthTime) {
      disk.emplace(root);
      if (!disk->mounted()) {
        std::cerr << "[  SKIPPED ] " << c.name << ": no loop mount of an image (needs root)\n";
        continue;
      }
      out = disk->folder() / "out";
      output = written = out / output.filename();
      fs::create_directories(out);
      ASSERT_FALSE(births_told(out));
    } else if (c.place == Place::LinkedFolder) {
      fs::create_directories(root / "real");
      fs::create_directory_symlink(root / "real", out);
      written = root / "real" / output.filename();
    }
    Headless::Options options;
    if (c.limit != Limit::None && !limits_settable()) {
      std::cerr << "[  SKIPPED ] " << c.name << ": no user namespace of a child's own\n";
      continue;
    }
    if (c.limit != Limit::None) {
      const std::string limit = c.limit == Limit::Instances ? "max_inotify_instances" : "max_inotify_watches";
      options.wrapper = {"unshare", "-U", "-r", "sh", "-c",
                         "echo 0 > /proc/sys/user/" + limit + " && exec \"$0\" \"$@\""};
    }
    const bool crash = c.end == End::Crashed || c.end == End::CrashedAtOpen;
    HeldInput input(root / "in" / "live.ts");
    std::string id;
    Json rec;
    Seen crashed;
    {
      Headless h(home, options);
      id = submit(h, c.end == End::Fails ? Json{{"videoCodec", "libx264"}, {"videoProfile", "nonsense"}}
                                         : Json::object());
      ASSERT_FALSE(id.empty());
      const std::string group_sql = "SELECT pgid FROM task_processes WHERE task_id = '" + id + "'";
      const std::string kept_sql =
          "SELECT ino || ' ' || size || ' ' || changed FROM task_outputs WHERE task_id = '" + id + "' AND ino NOT NULL";
      // The output as the store keeps it, as it is now (by its inode where a
      // birth time tells it).
      auto kept_as_now = [&] {
        const auto now = seen_now(written);
        const auto kept = stored(home, kept_sql);
        return c.place == Place::NoBirthTime ? kept == now.ino + " " + now.size + " " + now.changed
                                             : !now.ino.empty() && kept.starts_with(now.ino + " ");
      };
      switch (c.end) {
        case End::Fails:
          ASSERT_TRUE(input.release(clip_bytes(), false));
          rec = ended(h, id);
          break;
        case End::Canceled:
          ASSERT_TRUE(input.release(clip_bytes(), true));
          ASSERT_TRUE(eventually(kept_as_now)) << log_of(record(h, id));
          ASSERT_TRUE(h.call(rid++, "task_cancel", {{"taskId", id}}).contains("ok"));
          rec = ended(h, id);
          break;
        case End::Crashed: {
          ASSERT_TRUE(input.release(clip_bytes(), true));
          ASSERT_TRUE(begun(written));
          std::string group;
          ASSERT_TRUE(eventually([&] { return !(group = stored(home, group_sql)).empty(); }));
          const int pgid = std::stoi(group);
          // Held still, so that what the store keeps is the file as it stays.
          ::kill(-pgid, SIGSTOP);
          if (c.place == Place::NoBirthTime) {
            // FFmpeg writes its output only once its input ends: what it
            // writes on after the first look is written for it here, so
            // that the store must keep the file as last seen.
            ASSERT_TRUE(eventually([&] { return !stored(home, kept_sql).empty(); }));
            std::ofstream(written, std::ios::binary | std::ios::app) << std::string(4096, 'x');
          }
          ASSERT_TRUE(eventually(kept_as_now)) << stored(home, kept_sql);
          h.kill_hard();
          ::kill(-pgid, SIGKILL);
          ASSERT_TRUE(eventually([&] { return kelvaro_test::live_group_members(pgid) == 0; }));
          break;
        }
        case End::CrashedAtOpen: {
          ASSERT_TRUE(input.reached());
          std::string group;
          ASSERT_TRUE(eventually([&] { return !(group = stored(home, group_sql)).empty(); }));
          const int pgid = std::stoi(group);
          // The host can keep nothing of what FFmpeg opens from now on.
          ::kill(h.pid(), SIGSTOP);
          ASSERT_TRUE(input.release(clip_bytes(), true));
          ASSERT_TRUE(begun(written));
          ::kill(-pgid, SIGKILL);
          h.kill_hard();
          ASSERT_TRUE(eventually([&] { return kelvaro_test::live_group_members(pgid) == 0; }));
          break;
        }
        case End::UsersFileBadInput:
          ASSERT_TRUE(input.reached());
          write_file(output, "the user's file");
          ASSERT_TRUE(input.release("no media at all", false));
          rec = ended(h, id);
          break;
      }
    }
    if (crash) {
      ASSERT_TRUE(fs::exists(written)) << "the kill itself removed the output";
      crashed = seen_now(written);
      if (c.user_replaces) {
        fs::remove(written);
        write_file(written, "the user's file");
        // Such a file system hands the freed inode to the next new file.
        ASSERT_EQ(seen_now(written).ino, crashed.ino);
      }
      Headless h(home);
      rec = record(h, id);
    }
    EXPECT_EQ(rec["status"], crash ? "interrupted" : c.end == End::Canceled ? "canceled" : "failed")
        << base::dump_json(rec);
    const std::string log = log_of(rec);
    const std::string removed = "[system] " + kRemoved + output.string() + "\n";
    const std::string note = "[system] " + std::string(crash ? "The output file " + output.string() +
                                                                   " may be incomplete"
                                                             : "An unfinished output file may be left at " +
                                                                   output.string()) +
                             "\n";
    switch (c.outcome) {
      case Outcome::Removed:
        EXPECT_FALSE(fs::exists(fs::symlink_status(written)));
        EXPECT_NE(log.find(removed), std::string::npos) << log;
        break;
      case Outcome::KeptWithNote:
        EXPECT_EQ(seen_now(written).ino, crashed.ino);
        EXPECT_NE(log.find(note), std::string::npos) << log;
        EXPECT_EQ(log.find(kRemoved), std::string::npos) << log;
        break;
      case Outcome::UsersFileKept:
        EXPECT_EQ(read_file(written), "the user's file");
        EXPECT_EQ(log.find(kRemoved), std::string::npos) << log;
        break;
    }
    if (c.limit != Limit::None) {
      EXPECT_NE(log.find("[system] Changes to the output file " + output.string() + " cannot be watched"),
                std::string::npos)
          << log;
    }
  }
}
