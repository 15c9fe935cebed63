#include "app/startup.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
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
#include "core/task/store_writer.hpp"
#include "core/update/installation.hpp"
#include "platform/instance_lock.hpp"
#include "platform/relaunch.hpp"

namespace app {

namespace {

// The writer of the task store the set-up step made, for the end of the
// process.
std::mutex made_writer_mu;
std::shared_ptr<core::task::StoreWriter> made_writer;

// A try at opening the task store that another process's lock refuses
// waits this long before it is given up and made again.
constexpr std::chrono::milliseconds kHeldStoreWait{500};

struct OpenedStore {
  base::Result<core::task::TaskStore> store;
  core::task::LeftRecords left;  // empty when the file's own fault kept them from being read
};

// Opens the task store and reads what a crashed run left recorded in it,
// neither waiting for a lock another process holds while that lets the
// file be read. One that keeps it from being read at all (an exclusive
// transaction; a file made by another process, who still holds it) is
// waited out: said once on standard error and to the page, and once more
// when it is gone. Any other failure is the start's.
OpenedStore open_task_store(const std::filesystem::path& path, core::task::HubEffects& effects,
                            core::task::StoreNotices& notices) {
  bool told = false;
  for (auto wait = std::chrono::milliseconds(0);; wait = kHeldStoreWait) {
    bool refused = false;
    auto store = core::task::TaskStore::open(path, wait, &refused);
    std::string error = store ? std::string() : store.error();
    if (store) {
      auto left = core::task::read_left_records(*store);
      if (left || !store->failed_on_lock()) {
        store->wait_for_locks(std::chrono::milliseconds(0));
        if (told) {
          const auto text = core::translate_message("backend.task.storeFree");
          effects.report(text);
          notices.tell("green", text);
        }
        return {std::move(store), left ? std::move(left).value() : core::task::LeftRecords{}};
      }
      refused = true;
      error = left.error();
    }
    if (!refused) return {std::move(store), {}};
    if (!told) {
      told = true;
      const auto text =
          core::translate_message("backend.task.storeHeld", {{"path", path.string()}, {"error", error}});
      effects.report(text);
      notices.tell("yellow", text);
    }
  }
}

}  // namespace

void settle_task_writes() {
  std::shared_ptr<core::task::StoreWriter> writer;
  {
    std::lock_guard lock(made_writer_mu);
    writer = made_writer;
  }
  if (!writer || writer->settle(std::chrono::steady_clock::now() + kWriteSettleBound)) return;
  // What could not be written is lost with this process: said, whatever
  // kept it back.
  const auto left = writer->backlog();
  if (left.writes == 0) return;
  std::string tasks;
  for (const auto& id : left.task_ids) tasks += (tasks.empty() ? "" : ", ") + id;
  const auto error = left.error ? *left.error : core::translate_message("backend.task.storeHeldByOther");
  core::task::system_effects()->report(core::translate_message(
      "backend.task.storeUnwritten",
      {{"count", std::to_string(left.writes)}, {"tasks", tasks.empty() ? "-" : tasks}, {"error", error}}));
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
  // own groups are recorded. What the start writes to the store (what it
  // forgets of that run, the expiry, the interrupted marks) goes through
  // the hub's own writer, in order: a lock another process holds makes it
  // wait, never the start.
  auto effects = core::task::system_effects();
  auto notices = std::make_shared<core::task::StoreNotices>(app);
  auto opened = open_task_store(*data_dir / kTaskDbName, *effects, *notices);
  std::shared_ptr<core::task::StoreWriter> writer;
  if (opened.store)
    writer = std::make_shared<core::task::StoreWriter>(std::move(opened.store).value(),
                                                       core::task::store_trouble_report(effects, notices));
  const auto group_records = *data_dir / kGroupRecordsDirName;
  (void)core::task::recover_interrupted_run(writer ? &opened.left : nullptr, writer.get(), *effects, group_records);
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
  if (!writer) return fail(opened.store.error());
  core::task::cleanup_expired(*writer, core::task::now_utc(), core::task::kRetention);

  // 7.-10. Processor count, sink, log directory, hub (marks the stored
  //        active tasks interrupted and starts its loop on the runtime).
  unsigned processors = core::runtime::processor_count();
  auto sink = std::make_shared<core::task::UiEventSink>(app);
  auto logs_dir = *data_dir / kLogDirName;
  (void)core::runtime::io();
  {
    std::lock_guard lock(made_writer_mu);
    made_writer = writer;
  }
  auto hub = core::task::TaskHub::create(writer, sink, kDownloadPoolLimit, processors, logs_dir, app, effects,
                                         notices);

  // 11. Shared state.
  result.state = std::make_shared<core::SharedState>(
      std::move(hub), core::task::PoolCaps{kDownloadPoolLimit, processors}, std::move(lock.lock));
  return result;
}

}  // namespace app
