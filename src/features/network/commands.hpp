#pragma once
// The web-video page's commands: preview a yt-dlp command line, queue it as a
// task, and run short format / metadata / cookie probes outside the hub.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/adapter.hpp"
#include "core/app.hpp"
#include "core/command_table.hpp"
#include "core/deps/tool_name.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "core/task/hub.hpp"
#include "core/task/types.hpp"
#include "features/network/adapter.hpp"

namespace features::network {

// The companion tools (Deno, ffmpeg) as currently resolved. Never fails.
NetworkCtx resolve_ctx(const core::AppHandle& app);
NetworkCtx resolve_ctx(const core::adapter::ToolLookup& tools);

// Synchronous. Answers a PreviewResult, or the plan error's text. Works
// without an installed yt-dlp.
base::Result<base::Json> network_preview(const core::AppHandle& app,
                                         const core::task::TaskIntent& intent);
base::Result<base::Json> network_preview(const core::task::TaskIntent& intent, const core::adapter::ToolLookup& tools);

// Synchronous. Queues one yt-dlp task and answers a SubmitResult
// ({"taskId": ...}), or an error text (plan error, yt-dlp not found).
base::Result<base::Json> network_submit(const core::AppHandle& app, const core::task::TaskHub& hub,
                                        const core::task::TaskIntent& intent);
base::Result<base::Json> network_submit(const core::task::TaskHub& hub,
                                        const core::task::TaskIntent& intent, const core::adapter::ToolLookup& tools);

// Asynchronous: start it with core::runtime::spawn. Answers yt-dlp's standard
// output as a JSON string, or an error text. Takes its arguments by value, so
// the caller's copies may go away while the probe runs.
boost::asio::awaitable<base::Result<base::Json>> network_probe(core::AppHandle app,
                                                               core::task::TaskIntent intent,
                                                               ProbeKind kind);
boost::asio::awaitable<base::Result<base::Json>> network_probe(core::AppHandle app,
                                                               core::task::TaskIntent intent,
                                                               ProbeKind kind, core::adapter::ToolLookup tools);

}  // namespace features::network

namespace features::network::commands {

// The rows network_preview, network_submit and network_probe.
void register_commands(core::CommandTable& table);

}  // namespace features::network::commands
