#include "app/startup.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "core/atomic_file.hpp"
#include "core/deps/mirror_install.hpp"
#include "core/feature.hpp"
#include "core/language.hpp"
#include "core/process/groups.hpp"
#include "core/runtime.hpp"
#include "core/scratch.hpp"
#include "core/settings.hpp"
#include "core/shared_state.hpp"
#include "core/task/hub.hpp"
#include "core/task/logfile.hpp"
#include "core/task/recovery.hpp"
#include "core/task/sink.hpp"
#include "core/task/state.hpp"
#include "core/task/store.hpp"
#include "core/update/installation.hpp"
#include "platform/instance_lock.hpp"
#include "platform/relaunch.hpp"

namespace app {

namespace {

// The hub the set-up step made, for the end of the process.
std::mutex made_hub_mu;
std::optional<core::task::TaskHub> made_hub;

}  // namespace

void settle_task_writes() {
  std::optional<core::task::TaskHub> hub;
  {
    std::lock_guard lock(made_hub_mu);
    hub = made_hub;
  }
  if (hub) (void)hub->settle_writes(std::chrono::steady_clock::now() + kWriteSettleBound);
}

std::string setup_failure_message(const std::string& error_text) {
  return "Failed to setup app: error encountered during setup hook: " + error_text;
}

SetupResult setup(const core::AppHandle& app, const std::function<void()>& locked) {
  SetupResult result;
  // An update a crash cut short is finished or rolled back before anything
  // reads the installation.
  if (auto installation = core::update::locate_installation(platform::relaunch::executable()))
    core::update::recover_installation(installation->prefix, "/proc/self/exe");

  auto fail = [&](const std::string& text) {
    result.exit_code = 1;
    result.message = setup_failure_message(text);
    return result;
  };

  // 1. The data directory, then at once the single-instance lock, before
  //    anything in the directory is touched.
  auto data_dir = core::settings::app_data_dir(app);
  if (!data_dir) return fail(data_dir.error());
  auto lock = platform::acquire_instance_lock(*data_dir);

  // 2. Language (also for the message of a refused second start).
  core::language::apply_language(core::settings::load_app_settings(app).language);

  if (lock.outcome == platform::LockOutcome::held_elsewhere) {
    result.exit_code = 1;
    result.message = core::translate_message("backend.app.already_running");
    return result;
  }
  if (lock.outcome == platform::LockOutcome::failed) {
    return fail((*data_dir / platform::kInstanceLockName).string() + ": " + lock.error);
  }
  if (locked) locked();

  // The task store, and what a run killed without warning left: the
  // outputs its tasks had begun to write, judged while their tools (which
  // outlive it in groups of their own) still live, then every tool group it
  // left behind (a task's tool and what it started, a preparation step, a
  // music search), ended before anything else starts, under the instance
  // lock and before the hub marks those tasks interrupted. Then this run's
  // own groups are recorded.
  auto store = core::task::TaskStore::open(*data_dir / kTaskDbName);
  const auto group_records = *data_dir / kGroupRecordsDirName;
  (void)core::task::recover_interrupted_run(store ? &*store : nullptr, *core::task::system_effects(),
                                            group_records);
  core::process::record_groups_in(group_records);
  // What crashed installs and task preparations left in their temporary
  // folders, and the temporary files of saves a kill cut short beside the
  // settings (the features clear theirs in their start-up work).
  core::deps::finish_interrupted_installs(*data_dir / "dependencies");
  (void)core::atomic_file::remove_left_temporaries(*data_dir / core::settings::kSettingsFile);
  core::scratch::remove_left_dirs(app);

  // 3. Default output folder; 4. the features' own start-up work (the
  //    orphaned music sessions). Failures dropped.
  (void)core::settings::unified_output_directory();
  for (const auto& module : core::feature::modules()) {
    if (module.startup) module.startup(app);
  }

  // 5. The task store (opened above); 6. expiry of old finished tasks.
  if (!store) return fail(store.error());
  core::task::cleanup_expired(*store, core::task::now_utc(), core::task::kRetention);

  // 7.-10. Processor count, sink, log directory, hub (marks the stored
  //        active tasks interrupted and starts its loop on the runtime).
  unsigned processors = core::runtime::processor_count();
  auto sink = std::make_shared<core::task::UiEventSink>(app);
  auto logs_dir = *data_dir / kLogDirName;
  (void)core::runtime::io();
  auto hub = core::task::TaskHub::create(std::move(*store), sink, kDownloadPoolLimit, processors, logs_dir, app);
  {
    std::lock_guard lock(made_hub_mu);
    made_hub = hub;
  }

  // 11. Shared state.
  result.state = std::make_shared<core::SharedState>(
      std::move(hub), core::task::PoolCaps{kDownloadPoolLimit, processors}, std::move(lock.lock));
  return result;
}

}  // namespace app
