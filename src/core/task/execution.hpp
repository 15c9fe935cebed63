#pragma once
// The hub's outlets to running work: spawn_and_stream follows one started
// task process (two pipe readers, then the waiter; every line reaches the hub
// before the exit), run_preparation races a preparation step against its
// cancel signal.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/process/spawn.hpp"
#include "core/task/messages.hpp"
#include "core/task/state.hpp"
#include "core/task/types.hpp"

namespace core::task {

// Starts the readers and the waiter of a started child on the shared runtime
// and returns at once. Sends HubMsg::Line per line, HubMsg::Segment per
// carriage-return segment of an open line, and HubMsg::Exited after both
// pipes have ended and the process has been reaped (no code after a signal
// or a failed wait).
void spawn_and_stream(std::string task_id, core::process::TreeChild child, HubSender sender);

// The step's outcome, or none when the cancel signal resolved first (then
// the step is dropped unfinished and not waited for).
boost::asio::awaitable<std::optional<base::Result<PreparedLaunch>>> run_preparation(
    std::shared_ptr<CancelSignal> cancel, PreparationStep step, PreparationReporter reporter);

}  // namespace core::task
