#pragma once
// The task commands of the page: look at and steer the hub through the
// TaskHub handle only; none touches task state itself.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace core::task {
class TaskHub;
}

namespace core::task::commands {

// Send HubMsg::Cancel / HubMsg::Promote and return at once.
void task_cancel(const TaskHub& hub, const std::string& task_id);
void task_promote(const TaskHub& hub, const std::string& task_id);

// The snapshot as a JSON list of TaskEnvelope, newest first.
boost::asio::awaitable<base::Json> tasks_snapshot(const TaskHub& hub);
// The ids actually deleted, as a JSON list of texts.
boost::asio::awaitable<base::Json> task_delete(const TaskHub& hub, std::vector<std::string> task_ids);

// Tells the hub to shut down and cancel everything, waits until no task is
// active or 8 s have passed (polling every 200 ms), then asks the host to
// exit with code 0.
boost::asio::awaitable<void> shutdown_app(const AppHandle& app, const TaskHub& hub);

// Writes the diagnostics file of one task; answers the trimmed target path.
boost::asio::awaitable<base::Result<std::string>> task_export_diagnostics(const AppHandle& app, const TaskHub& hub,
                                                                    std::string task_id,
                                                                    std::string target_path);

// Operating-system version, operating-system build, processor name and
// memory size, each the "unknown" text when it cannot be read.
struct SystemInfo {
  std::string os_version;
  std::string os_build;
  std::string cpu;
  std::string memory;
};
SystemInfo platform_system_info();

}  // namespace core::task::commands
