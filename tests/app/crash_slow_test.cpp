// The task engine against a crashing machine, through kelvaro-headless as a
// child the test kills: an answered submission survives a kill at once, 50
// kill -9 cycles leave a sound database with every active task interrupted,
// the next start ends the tool groups a crashed run left behind, a kill
// inside the write of a group's record leaves no tool running, a full disk
// refuses a submission and reports a later failed write, and private files
// are owner-only whatever the umask.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "app/startup.hpp"
#include "support/headless_process.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/process_group.hpp"
#include "platform/process_stat.hpp"

namespace {

using kelvaro_test::data_dir;
using kelvaro_test::Headless;
using kelvaro_test::status_of;
namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// A stand-in yt-dlp, found first through PIPX_BIN_DIR. Each run writes its
// pid (its process group) to pids/, then runs `body`.
struct FakeTool {
  fs::path bin, pids;

  FakeTool(const fs::path& root, const std::string& body) : bin(root / "bin"), pids(root / "pids") {
    fs::create_directories(bin);
    fs::create_directories(pids);
    std::ofstream(bin / "yt-dlp") << "#!/bin/sh\n"
                                  << "case \"$1\" in --version) echo 2023.03.04; exit 0 ;; esac\n"
                                  << "echo $$ > '" << pids.string() << "/'$$\n"
                                  << body << "\n";
    fs::permissions(bin / "yt-dlp", fs::perms(0755));
  }
  std::string env() const { return "PIPX_BIN_DIR=" + bin.string(); }
  std::vector<int> runs() const {
    std::vector<int> out;
    for (const auto& e : fs::directory_iterator(pids)) out.push_back(std::stoi(e.path().filename().string()));
    return out;
  }
};

Json manual(const std::vector<std::string>& argv) {
  return Json{{"intent", {{"type", "manual"}, {"data", {{"argv", argv}}}}}};
}

// The first column of the first row, or the error. Read-write, as the next
// start opens it: a journal left hot by the kill is rolled back first.
std::string sqlite_one(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out = std::string("error: ") + sqlite3_errmsg(h);
  } else if (int rc = sqlite3_step(st); rc == SQLITE_ROW) {
    const auto* t = sqlite3_column_text(st, 0);
    out = t ? reinterpret_cast<const char*>(t) : "";
  } else {
    out = std::string("error: ") + sqlite3_errmsg(h);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The answer of a submission; the task id or empty.
std::string submit(Headless& h, int id, const std::vector<std::string>& argv) {
  Json r = h.call(id, "network_submit", manual(argv));
  EXPECT_TRUE(r.contains("ok")) << base::dump_json(r);
  return r.contains("ok") ? std::string(r["ok"]["taskId"]) : std::string();
}

TEST(CrashSlow, FiftyKillCyclesKeepEveryAnsweredTaskAndMarkTheActiveOnesInterrupted) {
  auto home = kelvaro_test::fresh_dir("home");
  FakeTool tool(kelvaro_test::fresh_dir("tool"), "exec sleep 300");
  Headless::Options opts{{tool.env()}, {}, {}};
  std::vector<std::string> answered;
  for (int cycle = 0; cycle < 50; ++cycle) {
    Headless h(home, opts);
    Json snap = h.call(1, "tasks_snapshot");
    ASSERT_TRUE(snap.contains("ok")) << base::dump_json(snap);
    for (const auto& id : answered) {
      ASSERT_EQ(status_of(snap, id), "interrupted") << "cycle " << cycle << " task " << id;
    }
    // Four download tasks: three start, one waits; the kill comes right
    // after the last answer, while the records are still being written.
    for (int i = 0; i < 4; ++i) answered.push_back(submit(h, 10 + i, {"--no-playlist", "https://example.invalid/v"}));
    h.kill_hard();
    // Whatever the kill cut short, the database is sound.
    ASSERT_EQ(sqlite_one(data_dir(home) / "tasks.db", "PRAGMA integrity_check"), "ok") << "cycle " << cycle;
    for (int pid : tool.runs()) ::kill(-pid, SIGKILL);
  }
}

TEST(CrashSlow, AKillRightAfterTheAnswerNeverLosesTheTask) {
  auto home = kelvaro_test::fresh_dir("home");
  FakeTool tool(kelvaro_test::fresh_dir("tool"), "exit 0");
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string id;
    {
      Headless h(home, Headless::Options{{tool.env()}, {}, {}});
      h.send(base::dump_json(Json{{"id", 1}, {"cmd", "network_submit"},
                                  {"args", manual({"https://example.invalid/" + std::to_string(attempt)})}}));
      Json r = h.answer(1);
      ::kill(h.pid(), SIGKILL);  // no wait between the answer and the kill
      ASSERT_TRUE(r.contains("ok")) << base::dump_json(r);
      id = r["ok"]["taskId"];
      h.wait();
    }
    Headless h(home, Headless::Options{{tool.env()}, {}, {}});
    EXPECT_NE(status_of(h.call(1, "tasks_snapshot"), id), "missing") << "attempt " << attempt;
  }
}

TEST(CrashSlow, TheNextStartEndsTheToolGroupsACrashLeftRunning) {
  auto home = kelvaro_test::fresh_dir("home");
  auto root = kelvaro_test::fresh_dir("tool");
  // A quiet descendant (a post-processor, a wait on the network) beside a
  // leader that waits for it.
  FakeTool tool(root, "sleep 300 & echo $! > '" + (root / "child").string() + "'; wait");
  std::string id;
  {
    Headless h(home, Headless::Options{{tool.env()}, {}, {}});
    id = submit(h, 1, {"https://example.invalid/v"});
    // The kill comes once the child's pid is written whole and the group's
    // record (which follows the start) is in place.
    const auto records = data_dir(home) / app::kGroupRecordsDirName;
    auto ready = [&] {
      auto runs = tool.runs();
      auto pid = fs::exists(root / "child") ? kelvaro_test::read_file(root / "child") : "";
      return runs.size() == 1 && fs::exists(records / std::to_string(runs.front())) && !pid.empty() &&
             pid.back() == '\n';
    };
    for (int i = 0; i < 600 && !ready(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(ready()) << "the tool's child or its group's record never showed";
    h.kill_hard();
  }
  ASSERT_EQ(tool.runs().size(), 1u);
  int pgid = tool.runs().front();
  int child = 0;
  std::ifstream(root / "child") >> child;
  ASSERT_TRUE(kelvaro_test::process_alive(pgid));
  ASSERT_TRUE(kelvaro_test::process_alive(child)) << "the crash itself ended the group";

  // A stranger in a group of its own, never recorded, is left alone.
  pid_t stranger = fork();
  if (stranger == 0) {
    setpgid(0, 0);
    execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    _exit(127);
  }

  Headless h(home, Headless::Options{{tool.env()}, {}, {}});
  EXPECT_EQ(status_of(h.call(1, "tasks_snapshot"), id), "interrupted");
  EXPECT_TRUE(kelvaro_test::group_gone(pgid));
  EXPECT_FALSE(kelvaro_test::process_alive(child));
  EXPECT_TRUE(kelvaro_test::process_alive(stranger));
  ::kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
}

// Whether strace can trace a child here (a container may forbid ptrace).
bool strace_works() { return ::system("strace -qq -o /dev/null true >/dev/null 2>&1") == 0; }

TEST(CrashSlow, AKillInsideTheRenameOfAGroupsRecordLeavesNoToolRunning) {
  if (!strace_works()) GTEST_SKIP() << "strace cannot trace a child here";
  auto home = kelvaro_test::fresh_dir("home");
  FakeTool tool(kelvaro_test::fresh_dir("tool"), "exec sleep 300");
  const auto records = data_dir(home) / app::kGroupRecordsDirName;
  const auto trace = kelvaro_test::fresh_dir("trace") / "rename.txt";
  const std::string marker = "KELVARO_RECORD_KILL=" + std::to_string(::getpid());
  // Every rename of the host is held for 30 s on its way in: the kill comes
  // while the record of the tool's group is being put in place.
  Headless::Options traced{{tool.env(), marker},
                           {"strace", "-f", "-qq", "-o", trace.string(), "-e", "trace=rename", "-e",
                            "inject=rename:delay_enter=30000000"},
                           {}};
  int pgid = 0;
  {
    Headless h(home, traced);
    h.send(base::dump_json(Json{{"id", 1}, {"cmd", "network_submit"}, {"args", manual({"https://example.invalid/v"})}}));
    const std::string entering = "rename(\"" + records.string() + "/.";
    std::string held;
    for (int i = 0; i < 1200 && held.empty(); ++i) {
      std::istringstream lines(kelvaro_test::read_file(trace));
      for (std::string l; std::getline(lines, l);)
        if (l.find(entering) != std::string::npos) held = l;
      if (held.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(held.empty()) << "the record's rename never began";
    // ".<group>.<...>.tmp", the record written aside.
    const auto name = held.substr(held.find(entering) + entering.size());
    pgid = std::atoi(name.c_str());
    ASSERT_GT(pgid, 1) << held;
    // The host is strace's child.
    int host = 0;
    for (const auto& p : platform::process_stat::all())
      if (p.ppid == h.pid()) host = p.pid;
    ASSERT_GT(host, 0);
    ::kill(host, SIGKILL);
    // strace would hold the dying host until the delay is over; gone, it
    // lets the host end at once, its rename not done.
    h.kill_hard();
    EXPECT_EQ(kelvaro_test::read_file(trace).find("(DELAYED)"), std::string::npos)
        << "the rename ended before the kill";
  }
  EXPECT_FALSE(fs::exists(records / std::to_string(pgid)));
  // The child waiting for its release saw the host die and never ran the tool.
  EXPECT_TRUE(kelvaro_test::group_gone(pgid));
  EXPECT_TRUE(tool.runs().empty()) << "the tool ran before its group was on record";

  Headless h(home, Headless::Options{{tool.env()}, {}, {}});
  ASSERT_TRUE(h.call(1, "tasks_snapshot").contains("ok"));
  EXPECT_TRUE(kelvaro_test::group_gone(pgid));
  EXPECT_TRUE(kelvaro_test::live_processes_with_environment(marker).empty());
  EXPECT_TRUE(tool.runs().empty());
  for (int pid : tool.runs()) ::kill(-pid, SIGKILL);
}

TEST(CrashSlow, TheNextStartRemovesTheTemporaryFoldersACrashLeft) {
  auto home = kelvaro_test::fresh_dir("home");
  auto data = data_dir(home);
  auto deps = data / "dependencies";
  // A mirror install killed before its swap, one killed between the two
  // renames of a swap without the exchange (the old tool moved aside).
  fs::create_directories(deps / ".install-a1b2c3" / "payload" / "bin");
  fs::create_directories(deps / ".install-d4e5f6" / "previous" / "bin");
  std::ofstream(deps / ".install-d4e5f6" / "previous" / "bin" / "deno") << "old deno";
  std::ofstream(deps / ".install-d4e5f6" / "restore-to") << "deno";
  // A torrent preparation's folder, noted by the crashed run, and one of
  // another program's of the same name, never noted.
  fs::path temp = fs::temp_directory_path();
  fs::create_directories(temp / "kelvaro-aria2-Ab12Cd" / "sub");
  std::ofstream(temp / "kelvaro-aria2-Ab12Cd" / "sub" / "validated.torrent") << "d";
  fs::create_directories(data / "scratch");
  std::ofstream(data / "scratch" / "kelvaro-aria2-Ab12Cd") << (temp / "kelvaro-aria2-Ab12Cd").string();
  fs::create_directories(temp / "kelvaro-aria2-Zz99Yy");

  Headless h(home);
  ASSERT_TRUE(h.call(1, "tasks_snapshot").contains("ok"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(deps)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"deno"});
  EXPECT_EQ(kelvaro_test::read_file(deps / "deno" / "bin" / "deno"), "old deno");
  EXPECT_FALSE(fs::exists(temp / "kelvaro-aria2-Ab12Cd"));
  EXPECT_TRUE(fs::is_empty(data / "scratch"));
  EXPECT_TRUE(fs::exists(temp / "kelvaro-aria2-Zz99Yy"));
}

TEST(CrashSlow, AFullDiskRefusesASubmissionAndReportsALaterFailedWrite) {
  if (::geteuid() != 0 || ::system("unshare -m true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and a private mount namespace (unshare -m) for a tiny tmpfs";
  auto home = kelvaro_test::fresh_dir("home");
  fs::create_directories(home / ".local/share");
  auto root = kelvaro_test::fresh_dir("tool");
  auto data = data_dir(home);
  // The tool fills the disk of the data folder while its task runs, then
  // ends well: the record of its end cannot be written.
  FakeTool tool(root, "dd if=/dev/zero of='" + (data / "filler").string() +
                          "' bs=4096 >/dev/null 2>&1; echo filled; exit 0");
  std::string mount = "mount -t tmpfs -o size=384k tmpfs '" + (home / ".local/share").string() + "' && exec \"$0\"";
  Headless h(home, Headless::Options{{tool.env()}, {"unshare", "-m", "sh", "-c", mount}, {}});

  std::string id = submit(h, 1, {"https://example.invalid/v"});
  ASSERT_FALSE(id.empty());
  bool reported = false, finished = false;
  for (int i = 0; i < 400 && !(reported && finished); ++i) {
    auto l = h.line(20s);
    ASSERT_TRUE(l) << "no event";
    Json j;
    ASSERT_TRUE(base::parse_json(*l, j)) << *l;
    if (!j.contains("event")) continue;
    const Json& p = j["payload"];
    if (p["type"] == "log" && p["data"]["stream"] == "system" &&
        std::string(p["data"]["line"]).find("could not be recorded") != std::string::npos)
      reported = true;
    if (p["type"] == "changed" && p["data"]["status"] == "success") finished = true;
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(finished);
  // The live record is right even though its row is not.
  EXPECT_EQ(status_of(h.call(2, "tasks_snapshot"), id), "success");
  std::string said = h.stderr_text();
  for (int i = 0; i < 400 && said.find("could not be recorded") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    said += h.stderr_text();
  }
  EXPECT_NE(said.find("could not be recorded"), std::string::npos);

  // Now the disk is full: a submission fails with the store's message and
  // runs nothing.
  Json r = h.call(3, "network_submit", manual({"https://example.invalid/w"}));
  ASSERT_TRUE(r.contains("error")) << base::dump_json(r);
  EXPECT_NE(std::string(r["error"]).find("could not be recorded in the task database"), std::string::npos)
      << base::dump_json(r);
  Json snap = h.call(4, "tasks_snapshot");
  EXPECT_EQ(snap["ok"].size(), 1u) << base::dump_json(snap);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tool.runs().size(), 1u);
}

TEST(CrashSlow, PrivateDataIsOwnerOnlyUnderAnOpenUmaskWhileOutputsKeepIt) {
  auto home = kelvaro_test::fresh_dir("home");
  auto data = data_dir(home);
  fs::create_directories(data);
  fs::permissions(data, fs::perms(0755));  // an older, wider folder is narrowed
  FakeTool tool(kelvaro_test::fresh_dir("tool"), "echo done");
  auto out = kelvaro_test::fresh_dir("out") / "videos";
  Headless h(home, Headless::Options{{tool.env()}, {}, mode_t{0}});
  Json form = {{"type", "form"},
               {"data", {{"url", "https://example.invalid/v"}, {"mode", "video"}, {"outputDirectory", out.string()}}}};
  Json r = h.call(1, "network_submit", Json{{"intent", form}});
  ASSERT_TRUE(r.contains("ok")) << base::dump_json(r);
  std::string id = r["ok"]["taskId"];
  for (int i = 0; i < 100 && status_of(h.call(100 + i, "tasks_snapshot"), id) != "success"; ++i)
    std::this_thread::sleep_for(50ms);
  auto diag = kelvaro_test::fresh_dir("diag") / "task.txt";
  Json d = h.call(2, "task_export_diagnostics", Json{{"taskId", id}, {"targetPath", diag.string()}});
  ASSERT_TRUE(d.contains("ok")) << base::dump_json(d);

  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "tasks.db"), 0600u);
  EXPECT_EQ(mode_of(data / "logs"), 0700u);
  EXPECT_EQ(mode_of(data / "logs" / (id + ".log")), 0600u);
  EXPECT_EQ(mode_of(diag), 0600u);
  // The task's output folder follows the user's umask (000 here).
  EXPECT_EQ(mode_of(out), 0777u);
}

}  // namespace
