#pragma once
// The Bilibili page's commands: preview a BBDown command line, queue it as a
// task run in BBDown's own directory, and the QR-code sign-in, its status
// check and the sign-out of the BBDown copy in use.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/adapter.hpp"
#include "core/app.hpp"
#include "core/command_table.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "core/task/hub.hpp"
#include "core/task/types.hpp"
#include "features/bilibili/login.hpp"

namespace features::bilibili {

// Synchronous. Answers a PreviewResult, or the plan error's text. Works
// without an installed BBDown. The first plans the form as given; the
// second fills a blank output folder with the settings' default first.
base::Result<base::Json> bilibili_preview(const core::task::TaskIntent& intent);
base::Result<base::Json> bilibili_preview(const core::AppHandle& app, const core::task::TaskIntent& intent);

// Synchronous. Queues one BBDown task and answers {"taskId": ...}, or an
// error text (plan error, BBDown not found, no BBDown directory).
base::Result<base::Json> bilibili_submit(const core::AppHandle& app, const core::task::TaskHub& hub,
                                         const core::task::TaskIntent& intent);
base::Result<base::Json> bilibili_submit(const core::task::TaskHub& hub, const core::task::TaskIntent& intent,
                                         const core::adapter::ToolLookup& bbdown);

// Asynchronous. Starts a QR sign-in job and answers {"jobId": ...} after
// publishing its "running" state.
boost::asio::awaitable<base::Result<base::Json>> bilibili_login_start(core::AppHandle app);
boost::asio::awaitable<base::Result<base::Json>> bilibili_login_start(core::AppHandle app,
                                                                      core::adapter::ToolLookup bbdown,
                                                                      LoginPacing pacing);

// Asynchronous. Answers true or false.
boost::asio::awaitable<base::Result<base::Json>> bilibili_login_status(core::AppHandle app);
boost::asio::awaitable<base::Result<base::Json>> bilibili_login_status(core::adapter::ToolLookup bbdown);

// Synchronous. Removes the saved login; answers null.
base::Result<base::Json> bilibili_logout(const core::AppHandle& app);
base::Result<base::Json> bilibili_logout(const core::adapter::ToolLookup& bbdown);

}  // namespace features::bilibili

namespace features::bilibili::commands {

// The rows bilibili_preview, bilibili_submit, bilibili_login_start,
// bilibili_login_status and bilibili_logout.
void register_commands(core::CommandTable& table);

}  // namespace features::bilibili::commands
