#pragma once
// What a run that ended without warning (a crash, a kill) left of its
// tasks, dealt with once at the next start, under the instance lock and
// before anything of this run starts a tool or the hub marks the tasks
// still active interrupted. In this order:
//
//  1. The outputs those tasks had begun to write are judged and removed
//     (OutputClaim::after_crash) while the crashed run's tools, which
//     outlive it in groups of their own, still live: what they hold open
//     tells their files from what came under those names since.
//  2. The groups that run left are ended: those its ledger recorded (every
//     group it started, a task's tool, a preparation step, a music search)
//     and those its task store recorded with their tasks.
//  3. What was recorded of them is forgotten.

#include <cstddef>
#include <filesystem>
#include <vector>

#include "base/result.hpp"
#include "core/task/state.hpp"
#include "core/task/store.hpp"

namespace core::task {

struct Recovered {
  std::size_t outputs_removed = 0;
  std::size_t groups_ended = 0;
};

// What the store records of the tasks still active in it: the outputs
// they may write and the groups their tools ran in. Read from the file
// itself at the start, before this run asks any write of it.
struct LeftRecords {
  std::vector<RecordStore::TaskOutputs> outputs;
  std::vector<RecordStore::GroupRow> groups;
};
// Both read; the error of the first read that fails.
base::Result<LeftRecords> read_left_records(RecordStore& file);

// The whole step. `store` is none when the task store could not be opened
// (the start then fails, but the groups are ended all the same);
// `group_records` is the folder of the ledger's records (see
// core::process::record_groups_in), which this run takes over afterwards.
Recovered recover_interrupted_run(RecordStore* store, HubEffects& effects,
                                  const std::filesystem::path& group_records);
// The same over what was read before (`left`, none when the store could
// not be opened): what is forgotten is written through `store` (none
// then), which may be a queue of writes the reads must not go through.
Recovered recover_interrupted_run(const LeftRecords* left, RecordStore* store, HubEffects& effects,
                                  const std::filesystem::path& group_records);

// Step 1 alone: for the tasks still active in the store, removes each
// output whose name, in the folder its start resolved, still stands for the
// file the task wrote there (the one recorded with it, or one that the
// task's tool, outliving the crash in its group, still holds open), with the
// line a cancel writes added to the task's log, and notes in that log each
// file kept that may be the run's unfinished one; then forgets every
// recorded output. Gives the number removed.
std::size_t remove_interrupted_outputs(RecordStore& store, HubEffects& effects);
std::size_t remove_interrupted_outputs(const std::vector<RecordStore::TaskOutputs>& outputs,
                                       const std::vector<RecordStore::GroupRow>& groups, RecordStore& store,
                                       HubEffects& effects);

// The store's part of step 2: ends the process groups that the store
// records for tasks still active when the group is of this boot and its
// leader alive with the recorded start time, then forgets every recorded
// group. Gives the number of groups ended.
std::size_t end_orphaned_groups(RecordStore& store);
std::size_t end_orphaned_groups(const std::vector<RecordStore::GroupRow>& groups, RecordStore& store);

}  // namespace core::task
