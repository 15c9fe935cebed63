// Saves cut short by a kill leave their temporary files beside the file
// they were to replace (a full copy of it: the proxy password, the login
// cookies); the next start removes exactly those beside every file the
// application owns and nothing else of the folder (music request files go
// with their session folders). Beside a BBDown outside the data folder,
// which another instance may share, only temporaries unchanged for over a
// minute count as left over.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/deps/installation.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/headless_process.hpp"

namespace {

namespace fs = std::filesystem;
using core::atomic_file::Step;
using kelvaro_test::Headless;

Step g_kill_after = Step::Write;

void kill_here(Step step) {
  if (step == g_kill_after) ::raise(SIGKILL);
}

void stop_after_write(Step step) {
  if (step == Step::Write) ::raise(SIGSTOP);
}

// A save of `bytes` over path in a child process that is killed with
// SIGKILL after the given step, as a kill of the application would.
void save_killed_after(const fs::path& path, const std::string& bytes, Step step) {
  pid_t pid = ::fork();
  if (pid == 0) {
    g_kill_after = step;
    core::atomic_file::set_step_hook(kill_here);
    (void)core::atomic_file::replace(path, bytes, 0600);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// A save of `bytes` over path in a child process that stops (SIGSTOP) once
// its temporary file is written: a save under way in another instance. The
// child exits 0 once continued when the save then succeeds.
struct StoppedWriter {
  pid_t pid = -1;
  // Not left behind by a test that ends early.
  ~StoppedWriter() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void save_stopped_after_write(const fs::path& path, const std::string& bytes, StoppedWriter& writer) {
  pid_t pid = ::fork();
  if (pid == 0) {
    core::atomic_file::set_step_hook(stop_after_write);
    ::_exit(core::atomic_file::replace(path, bytes, 0600) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  writer.pid = pid;
}

// Sets the file's modification time back by the given age.
void age_file(const fs::path& path, std::chrono::minutes age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// The writer's temporary files of path that are there now.
std::vector<std::string> temporaries_of(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(path.parent_path())) {
    auto name = e.path().filename().string();
    if (core::atomic_file::is_temporary_name(name, path.filename().string())) out.push_back(name);
  }
  return out;
}

TEST(LeftoverTemporaries, TheNextStartRemovesThoseOfEveryOwnedFileAndNothingElse) {
  auto home = kelvaro_test::fresh_dir("home");
  auto data = kelvaro_test::data_dir(home);
  auto bin = kelvaro_test::fresh_dir("bin");
  // BBDown on the search path, and a managed BBDown with its record.
  kelvaro_test::write_script(bin / "BBDown", "#!/bin/sh\necho 1.6.3\n");
  auto managed = data / "dependencies" / "bbdown";
  kelvaro_test::write_script(managed / "bin" / "BBDown", "#!/bin/sh\necho 1.6.3\n");
  core::deps::ManagedDependency record{"1.6.3", "bbdown.zip", std::string(64, 'a'),
                                       {{core::deps::ToolName::Bbdown, "bin/BBDown"}}};
  const std::string record_text = core::deps::write_managed_dependency(record);
  kelvaro_test::write_file(managed / "installation.json", record_text);
  ASSERT_TRUE(core::deps::parse_managed_dependency(record_text));

  const std::string secret = "{\"proxy\": \"http://user:secret@127.0.0.1:9\"}";
  const std::vector<fs::path> owned = {
      data / "settings.json",
      data / "aria2" / "trackers-tovmir.json",
      bin / "BBDown.data",
      managed / "bin" / "BBDown.data",
      managed / "installation.json",
  };
  // The user's own files beside them, however alike their names.
  std::map<fs::path, std::string> others;
  for (const auto& path : owned) {
    SCOPED_TRACE(path.string());
    const std::string name = path.filename().string();
    const fs::path dir = path.parent_path();
    if (!fs::exists(path)) kelvaro_test::write_file(path, "old");
    for (Step step : {Step::Create, Step::Write, Step::Sync, Step::Write}) save_killed_after(path, secret, step);
    ASSERT_EQ(temporaries_of(path).size(), 4u) << "each kill leaves one";
    // Beside a BBDown outside the data folder only what an earlier run
    // left goes (below).
    if (dir == bin)
      for (const auto& temp : temporaries_of(path)) age_file(dir / temp, std::chrono::minutes(10));
    for (const std::string& other : {"." + name + ".0123456789ABCDEF.tmp", "." + name + ".0123456789abcde.tmp",
                                     "." + name + ".0123456789abcdef.tmp.orig", name + ".0123456789abcdef.tmp",
                                     "." + name + ".backup.tmp", "." + name + "x.0123456789abcdef.tmp"}) {
      kelvaro_test::write_file(dir / other, "mine");
      others[dir / other] = "mine";
    }
    // A folder of the pattern's name is no temporary file of the writer.
    fs::create_directories(dir / ("." + name + ".00000000000000ff.tmp"));
  }
  // Music request files live in session folders, which a start removes whole.
  const std::vector<fs::path> requests = {
      data / "musicdl-sessions" / "0f8fad5b-d9cb-469f-a165-70867728950e" / "request.json",
      data / "musicdl-sessions" / "task-7c9e6679-7425-40de-944b-e07fc1f90ae7" / "playlist-request.json",
  };
  for (const auto& path : requests) {
    fs::create_directories(path.parent_path());
    save_killed_after(path, secret, Step::Write);
    ASSERT_EQ(temporaries_of(path).size(), 1u);
  }
  std::map<fs::path, std::string> before;
  for (const auto& path : owned) before[path] = kelvaro_test::read_file(path);

  Headless h(home, Headless::Options{{"PIPX_BIN_DIR=" + bin.string()}, {}, {}});
  ASSERT_TRUE(h.call(1, "tasks_snapshot").contains("ok"));

  for (const auto& path : owned) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(temporaries_of(path), std::vector<std::string>{"." + path.filename().string() + ".00000000000000ff.tmp"})
        << "only the folder is left";
    EXPECT_EQ(kelvaro_test::read_file(path), before[path]);
  }
  for (const auto& [path, bytes] : others) EXPECT_EQ(kelvaro_test::read_file(path), bytes) << path;
  for (const auto& path : requests) EXPECT_FALSE(fs::exists(path.parent_path())) << path;
}

// BBDown found on the search path lies outside the data folder, so another
// instance (another home, the same search path) may be saving its login data
// there while this one starts: its temporary file stays and its save
// completes, and only temporaries unchanged for over a minute go.
TEST(LeftoverTemporaries, BesideASharedBBDownASaveUnderWayIsLeftAlone) {
  auto home = kelvaro_test::fresh_dir("home");
  auto bin = kelvaro_test::fresh_dir("bin");
  kelvaro_test::write_script(bin / "BBDown", "#!/bin/sh\necho 1.6.3\n");
  const fs::path data_file = bin / "BBDown.data";
  kelvaro_test::write_file(data_file, "old");

  save_killed_after(data_file, "left by a kill", Step::Sync);
  auto left = temporaries_of(data_file);
  ASSERT_EQ(left.size(), 1u);
  age_file(bin / left[0], std::chrono::minutes(2));
  StoppedWriter writer;
  save_stopped_after_write(data_file, "the other instance's save", writer);
  auto under_way = temporaries_of(data_file);
  std::erase(under_way, left[0]);
  ASSERT_EQ(under_way.size(), 1u);

  {
    Headless h(home, Headless::Options{{"PIPX_BIN_DIR=" + bin.string()}, {}, {}});
    EXPECT_TRUE(h.call(1, "tasks_snapshot").contains("ok"));
  }
  EXPECT_EQ(temporaries_of(data_file), under_way);

  ASSERT_EQ(::kill(writer.pid, SIGCONT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(writer.pid, &status, 0), writer.pid);
  writer.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other instance's save failed";
  EXPECT_EQ(kelvaro_test::read_file(data_file), "the other instance's save");
  EXPECT_TRUE(temporaries_of(data_file).empty());
}

}  // namespace
