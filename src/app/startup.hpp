#pragma once
// The start-up sequence both hosts run before serving any command, and the
// shared state it registers.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/app.hpp"
#include "core/shared_state.hpp"

namespace app {

struct SetupResult {
  std::shared_ptr<core::SharedState> state;  // set on success
  int exit_code = 0;                   // non-zero on failure
  std::string message;                 // the line to print on stderr on failure
};

// Runs the set-up step on the calling (main) thread: data directory,
// single-instance lock, language, default output folder, the features'
// start-up work, task store, expiry, hub, shared state. `locked`, when given, is
// called once the lock is held, before the rest (the window starts loading
// its page there).
SetupResult setup(const core::AppHandle& app, const std::function<void()>& locked = {});

// "Failed to setup app: error encountered during setup hook: " + text.
std::string setup_failure_message(const std::string& error_text);

// At the end of the process, before what it started is ended: the writes
// of the task store that wait for a lock another process holds on
// tasks.db get until kWriteSettleBound (as long as a shutdown waits for
// its tasks) to land. Returns at once when none waits or no hub was made.
void settle_task_writes();
inline constexpr std::chrono::seconds kWriteSettleBound{8};

inline constexpr const char* kTaskDbName = "tasks.db";
inline constexpr const char* kLogDirName = "logs";
// The records of the tool groups a run has started and not yet seen end.
inline constexpr const char* kGroupRecordsDirName = "process-groups";
inline constexpr unsigned kDownloadPoolLimit = 3;

}  // namespace app
