#pragma once
// The Bilibili page's commands: preview a BBDown command line, queue it as a
// task run in BBDown's own directory, and the QR-code sign-in, its status
// check and the sign-out of the BBDown copy in use.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/task/hub.hpp"
#include "core/task/types.hpp"
#include "features/bilibili/login.hpp"

namespace features::bilibili {

// How the commands find BBDown. system_bbdown() asks the tool manager afresh
// on every call; tests substitute their own.
struct BbdownLookup {
  std::function<std::optional<std::filesystem::path>()> resolve;
  std::function<std::string()> execution_path;
};
BbdownLookup system_bbdown(const core::AppHandle& app);

// Synchronous. Answers a PreviewResult, or the plan error's text. Works
// without an installed BBDown.
core::Result<core::Json> bilibili_preview(const core::task::TaskIntent& intent);

// Synchronous. Queues one BBDown task and answers {"taskId": ...}, or an
// error text (plan error, BBDown not found, no BBDown directory).
core::Result<core::Json> bilibili_submit(const core::AppHandle& app, const core::task::TaskHub& hub,
                                         const core::task::TaskIntent& intent);
core::Result<core::Json> bilibili_submit(const core::task::TaskHub& hub, const core::task::TaskIntent& intent,
                                         const BbdownLookup& bbdown);

// Asynchronous. Starts a QR sign-in job and answers {"jobId": ...} after
// publishing its "running" state.
boost::asio::awaitable<core::Result<core::Json>> bilibili_login_start(core::AppHandle app);
boost::asio::awaitable<core::Result<core::Json>> bilibili_login_start(core::AppHandle app, BbdownLookup bbdown,
                                                                      LoginPacing pacing);

// Asynchronous. Answers true or false.
boost::asio::awaitable<core::Result<core::Json>> bilibili_login_status(core::AppHandle app);
boost::asio::awaitable<core::Result<core::Json>> bilibili_login_status(BbdownLookup bbdown);

// Synchronous. Removes the saved login; answers null.
core::Result<core::Json> bilibili_logout(const core::AppHandle& app);
core::Result<core::Json> bilibili_logout(const BbdownLookup& bbdown);

}  // namespace features::bilibili
