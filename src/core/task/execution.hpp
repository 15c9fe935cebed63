#pragma once
// The hub's outlets to running work: spawn_and_stream follows one started
// task process (two pipe readers, then the waiter; every line reaches the hub
// before the exit), run_preparation races a preparation step against its
// cancel signal.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/process/spawn.hpp"
#include "core/task/messages.hpp"
#include "core/task/state.hpp"
#include "core/task/types.hpp"

namespace core::task {

// The folders of a task's outputs under watch, opened before its tool
// starts so that none of the tool's opens goes unseen. None when nothing can
// be watched (no output, no folder, no inotify).
class OutputWatch;
std::shared_ptr<OutputWatch> watch_outputs(const std::vector<std::filesystem::path>& outputs);

// Starts the readers and the waiter of a started child on the shared runtime
// and returns at once. Lines and the carriage-return segments of open lines
// go to the hub through the task's OutputBatch (HubMsg::Output), and
// HubMsg::Exited after both pipes have ended and the process has been reaped
// (no code after a signal or a failed wait). With a watch, whenever
// something happens under one of its names the child's group is looked at,
// and HubMsg::OutputHeld tells the hub once it holds open the file the name
// stands for; this ends with the pipes, before the exit is sent.
void spawn_and_stream(std::string task_id, core::process::TreeChild child, HubSender sender,
                      std::shared_ptr<OutputWatch> watch = nullptr);

// The step's outcome, or none when the cancel signal resolved first (then
// the step is dropped unfinished and not waited for).
boost::asio::awaitable<std::optional<base::Result<PreparedLaunch>>> run_preparation(
    std::shared_ptr<CancelSignal> cancel, PreparationStep step, PreparationReporter reporter);

}  // namespace core::task
