#include "core/task/recovery.hpp"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/language.hpp"
#include "core/process/groups.hpp"
#include "core/task/logfile.hpp"
#include "core/task/output_claim.hpp"

namespace core::task {

base::Result<LeftRecords> read_left_records(RecordStore& file) {
  LeftRecords left;
  auto outputs = file.active_outputs();
  if (!outputs) return base::err(outputs.error());
  auto groups = file.active_groups();
  if (!groups) return base::err(groups.error());
  left.outputs = std::move(outputs).value();
  left.groups = std::move(groups).value();
  return left;
}

std::size_t remove_interrupted_outputs(RecordStore& store, HubEffects& effects) {
  auto tasks = store.active_outputs();
  auto groups = store.active_groups();
  return remove_interrupted_outputs(tasks ? *tasks : std::vector<RecordStore::TaskOutputs>{},
                                    groups ? *groups : std::vector<RecordStore::GroupRow>{}, store, effects);
}

std::size_t remove_interrupted_outputs(const std::vector<RecordStore::TaskOutputs>& tasks,
                                       const std::vector<RecordStore::GroupRow>& rows, RecordStore& store,
                                       HubEffects& effects) {
  std::size_t removed = 0;
  {
    // The group each task's tool ran in, as its start recorded it.
    std::unordered_map<std::string, core::process::GroupIdentity> groups;
    for (const auto& row : rows) groups.emplace(row.task_id, row.group);
    for (const auto& task : tasks) {
      // A task's tool outlives a crash of the host in a group of its own:
      // what it still holds open under its names is what it was writing.
      std::optional<std::vector<FileIdentity>> held;
      if (auto group = groups.find(task.task_id); group != groups.end()) held = effects.held_files(group->second);
      std::unique_ptr<TaskLogWriter> log;
      bool log_tried = false;
      auto note = [&](const char* key, const std::filesystem::path& path) {
        if (!log_tried && task.log_path) {
          log_tried = true;
          if (auto opened = TaskLogWriter::reopen(*task.log_path)) log = std::move(opened).value();
        }
        // The task's secrets are no longer known: the note shows what a hub
        // note shows for a task that has none.
        (void)write_hub_note(log.get(), LogStream::System, output_note(key, path), {});
      };
      for (const auto& output : task.outputs) {
        // A record that kept no folder is judged in the folder named, while
        // that is no link.
        auto folder = output.folder ? output.folder : effects.resolve_folder(output.path, false);
        std::optional<OutputFile> now;
        if (folder) now = effects.regular_file(*folder, output.path);
        const auto verdict = OutputClaim::after_crash({output.before, output.written}, now, held);
        if (verdict.kind == OutputVerdict::Kind::remove) {
          if (!effects.remove_if_same(*folder, output.path, verdict.file, verdict.same_state)) continue;
          ++removed;
          note("backend.task.unfinishedOutputRemoved", output.path);
        } else if (verdict.kind == OutputVerdict::Kind::keep_and_note) {
          note("backend.task.interruptedOutputKept", output.path);
        }
      }
    }
  }
  (void)store.clear_outputs();
  return removed;
}

std::size_t end_orphaned_groups(RecordStore& store) {
  auto groups = store.active_groups();
  return end_orphaned_groups(groups ? *groups : std::vector<RecordStore::GroupRow>{}, store);
}

std::size_t end_orphaned_groups(const std::vector<RecordStore::GroupRow>& groups, RecordStore& store) {
  std::size_t ended = 0;
  for (const auto& row : groups)
    if (core::process::end_group_if_same(row.group)) ++ended;
  (void)store.clear_groups();
  return ended;
}

Recovered recover_interrupted_run(RecordStore* store, HubEffects& effects,
                                  const std::filesystem::path& group_records) {
  if (!store) return recover_interrupted_run(nullptr, nullptr, effects, group_records);
  // A read that fails leaves nothing to judge; what is recorded is
  // forgotten all the same.
  LeftRecords left;
  if (auto outputs = store->active_outputs()) left.outputs = std::move(outputs).value();
  if (auto groups = store->active_groups()) left.groups = std::move(groups).value();
  return recover_interrupted_run(&left, store, effects, group_records);
}

Recovered recover_interrupted_run(const LeftRecords* left, RecordStore* store, HubEffects& effects,
                                  const std::filesystem::path& group_records) {
  Recovered out;
  // 1. While the crashed run's groups live.
  if (left && store) out.outputs_removed = remove_interrupted_outputs(left->outputs, left->groups, *store, effects);
  // 2. and 3. Each group ended and forgotten: the ledger's records name
  // every group that run started, the store's those of its tasks (mostly
  // the same groups: a second SIGKILL to a group still dying does no harm).
  // The store's table is kept for step 1 alone, which asks it whose each
  // group is.
  out.groups_ended = core::process::end_recorded_groups(group_records);
  if (left && store) out.groups_ended += end_orphaned_groups(left->groups, *store);
  return out;
}

}  // namespace core::task
