#pragma once
// The media page's commands that lead to FFmpeg tasks: the preview of a form
// or hand-edited list, the submission of one task per input file, and the
// editing-compatible batch conversion. Also the cached fallback H.264
// encoder.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/adapter.hpp"
#include "core/app.hpp"
#include "core/command_table.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "core/task/hub.hpp"
#include "core/task/types.hpp"

namespace features::media::commands {

// The H.264 encoder that stands in for "copy" when a filter forces
// re-encoding: the first of libx264, libopenh264, h264_videotoolbox,
// h264_amf, h264_nvenc, h264_qsv and mpeg4 that the resolved FFmpeg lists.
// Cached by FFmpeg's path (as `tools` finds it) and modification time; while
// one caller lists the encoders, every other waits.
boost::asio::awaitable<std::optional<std::string>> media_ctx(core::AppHandle app, core::adapter::ToolLookup tools);

// The commands find FFmpeg and FFprobe, and the PATH of their tasks, with
// `tools` (core::adapter::system_tools for the page's commands).

// Body of `media_preview`: a PreviewResult, or the plan error's text. Works
// without an installed FFmpeg.
boost::asio::awaitable<base::Result<base::Json>> media_preview(core::AppHandle app, core::task::TaskIntent intent,
                                                              core::adapter::ToolLookup tools);

// Body of `media_submit`: {"taskIds": [...]} with one task per input file
// (one task for a hand-edited list, `inputs` unused), or an error text;
// nothing is queued on any error.
boost::asio::awaitable<base::Result<base::Json>> media_submit(core::AppHandle app, core::task::TaskHub hub,
                                                             std::vector<std::string> inputs,
                                                             core::task::TaskIntent intent,
                                                             core::adapter::ToolLookup tools);

// Body of `media_pr_submit`: probes every media file of the inputs and queues
// its editing-compatible conversion; {"taskIds": [...]} or an error text.
boost::asio::awaitable<base::Result<base::Json>> media_pr_submit(core::task::TaskHub hub,
                                                                std::vector<std::string> inputs,
                                                                std::optional<std::string> output_directory,
                                                                core::adapter::ToolLookup tools);

// Queues every specification, in order, or none.
base::Result<std::vector<std::string>> submit_all(const core::task::TaskHub& hub,
                                                  std::vector<core::task::TaskSpec> specs);

}  // namespace features::media::commands

namespace features::media::commands {

// media_preview, media_submit, media_pr_submit, media_scan_inputs, inspect_media.
void register_commands(core::CommandTable& table);

}  // namespace features::media::commands
