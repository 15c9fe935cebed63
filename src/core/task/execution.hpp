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
#include "core/task/output_watch.hpp"
#include "core/task/state.hpp"
#include "core/task/types.hpp"

namespace core::task {

// Starts the readers and the waiter of a started child on the shared runtime
// and returns at once. Lines and the carriage-return segments of open lines
// go to the hub through the task's LineBatch (HubMsg::Lines), and
// HubMsg::Exited after both pipes have ended and the process has been reaped
// (no code after a signal or a failed wait). A watch of the task's outputs
// (OutputWatch) follows the child's group while its pipes are open; its
// last message is sent before the exit.
void spawn_and_stream(std::string task_id, core::process::TreeChild child, HubSender sender,
                      std::shared_ptr<OutputWatch> watch = nullptr);

// The step's outcome, or none when the cancel signal resolved first (then
// the step is dropped unfinished and not waited for).
boost::asio::awaitable<std::optional<base::Result<PreparedLaunch>>> run_preparation(
    std::shared_ptr<CancelSignal> cancel, PreparationStep step, PreparationReporter reporter);

}  // namespace core::task
