// The start after a crash, on real files and real process groups: what the
// crashed run's tool still holds open is removed while that tool lives, and
// only then are the groups that run left ended (those its task store
// recorded and those its ledger did) and every record of them forgotten.

#include "core/task/recovery.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/process/groups.hpp"
#include "core/task/outputs.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/process_group.hpp"
#include "task_fixtures.hpp"

using namespace core::task;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A tool the crashed run left: a child in a group of its own running the
// shell script; ended by the test at the latest.
struct LeftTool {
  pid_t pid = -1;
  explicit LeftTool(const std::string& script, const std::string& arg = "") {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), arg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid, pid);
  }
  ~LeftTool() {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Reaped once ended, so that its group can be seen gone.
  bool gone() {
    ::waitpid(pid, nullptr, WNOHANG);
    return kelvaro_test::group_gone(pid);
  }
};

TaskEnvelope active_task(const std::string& id, const fs::path& log) {
  TaskEnvelope e;
  e.id = id;
  e.title = "convert";
  e.status = TaskStatus::Running;
  e.tool = "ffmpeg";
  e.log_path = log.string();
  e.intent = TaskIntent::make_form(nullptr);
  return e;
}

}  // namespace

TEST(Recovery, WhatTheCrashedRunsToolStillHoldsGoesBeforeItsGroupsAreEnded) {
  const auto dir = kelvaro_test::fresh_dir("recovery");
  auto store = TaskStore::open(dir / "tasks.db").value();
  const auto records = dir / "groups";
  fs::create_directories(dir / "out");
  const auto output = dir / "out" / "half.mkv";
  const auto log = dir / "t.log";
  kelvaro_test::write_file(log, "[10:00:00][stdout] begun\n");

  // The task's tool holds its output open for writing; the crash came
  // before the run kept that file with the task.
  LeftTool tool("exec 3>\"$0\"; echo begun >&3; exec sleep 300", output.string());
  const auto folder = resolve_folder(output).value();
  bool holding = false;
  for (int i = 0; i < 2000 && !holding; ++i) {
    auto held = held_files(tool.pid);
    auto file = regular_file_at(folder, output);
    holding = held && file && std::find(held->begin(), held->end(), file->identity) != held->end();
    if (!holding) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(holding) << "the tool never held its output";
  ASSERT_TRUE(store.upsert(active_task("t", log)));
  ASSERT_TRUE(store.record_outputs("t", {{output, folder, std::nullopt, std::nullopt}}));
  const auto group = core::process::identify_group(tool.pid).value();
  ASSERT_TRUE(store.record_group("t", group));
  // Another group of that run, known to its ledger alone (a preparation
  // step, a music search), and one record of a group long gone.
  LeftTool step("exec sleep 300");
  const auto step_group = core::process::identify_group(step.pid).value();
  fs::create_directories(records);
  kelvaro_test::write_file(records / std::to_string(step.pid),
                           std::to_string(step_group.leader_start) + " " + step_group.boot_id + "\n");
  kelvaro_test::write_file(records / "999999", "1 " + step_group.boot_id + "\n");

  const auto recovered = recover_interrupted_run(&store, *system_effects(), records);

  EXPECT_EQ(recovered.outputs_removed, 1u);
  EXPECT_FALSE(fs::exists(output)) << "judged while the tool that holds it still lived";
  EXPECT_EQ(task_test::log_lines(log).back(), "[system] Removed the unfinished output file " + output.string());
  EXPECT_GE(recovered.groups_ended, 2u);
  EXPECT_TRUE(tool.gone());
  EXPECT_TRUE(step.gone());
  EXPECT_TRUE(store.active_outputs().value().empty());
  EXPECT_TRUE(store.active_groups().value().empty());
  EXPECT_TRUE(fs::is_empty(records));
}

TEST(Recovery, WithoutATaskStoreTheLedgersGroupsAreStillEnded) {
  const auto dir = kelvaro_test::fresh_dir("recovery-nostore");
  const auto records = dir / "groups";
  LeftTool step("exec sleep 300");
  const auto group = core::process::identify_group(step.pid).value();
  fs::create_directories(records);
  kelvaro_test::write_file(records / std::to_string(step.pid),
                           std::to_string(group.leader_start) + " " + group.boot_id + "\n");
  const auto recovered = recover_interrupted_run(nullptr, *system_effects(), records);
  EXPECT_EQ(recovered.outputs_removed, 0u);
  EXPECT_EQ(recovered.groups_ended, 1u);
  EXPECT_TRUE(step.gone());
  EXPECT_TRUE(fs::is_empty(records));
}
