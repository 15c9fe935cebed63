#pragma once
// The music page's commands: the equivalent command line, searches that run
// the adapter script outside the task engine (reported through "job-state"
// and "musicdl-search-result"), their cancel and release, and the playlist
// and track downloads that become musicdl tasks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/adapter.hpp"
#include "core/app.hpp"
#include "base/json.hpp"
#include "core/command_table.hpp"
#include "base/result.hpp"
#include "core/task/hub.hpp"
#include "core/task/types.hpp"
#include "features/music/sessions.hpp"
#include "features/music/types.hpp"

namespace features::music::commands {

// The time a search may run before its adapter is killed.
inline constexpr std::chrono::seconds kSearchTimeLimit{1800};

// Each entry trimmed of Unicode white space; empty ones dropped, order and
// repetitions kept.
std::vector<std::string> normalize_sources(const std::vector<std::string>& sources);

// The form stored with a music task: "cookies", "rawInit", "rawRequests" and
// "proxy" (when present) emptied; an absent form is an empty object with the
// first three; a form that is no object is kept as it is.
base::Json sanitized_form_snapshot(const std::optional<base::Json>& form);

// Reads "musicdl-progress: done/total" lines.
core::task::ProgressParser download_progress_parser();

// Synchronous commands.
base::Result<base::Json> musicdl_preview(const MusicdlPreviewRequest& request);
base::Result<base::Json> musicdl_search_cancel(MusicSearchRegistry& registry, const std::string& job_id);
base::Result<base::Json> musicdl_session_release(const core::AppHandle& app, const MusicSearchRegistry& registry,
                                                 const std::string& session_id);

// Asynchronous commands; they take their arguments by value, and find
// musicdl and the PATH of its runs with `tools`
// (core::adapter::system_tools for the page's commands).
boost::asio::awaitable<base::Result<base::Json>> musicdl_search(
    core::AppHandle app, std::shared_ptr<MusicSearchRegistry> registry, MusicdlSearchRequest request,
    core::adapter::ToolLookup tools, std::chrono::seconds time_limit = kSearchTimeLimit);
boost::asio::awaitable<base::Result<base::Json>> musicdl_playlist(core::AppHandle app, core::task::TaskHub hub,
                                                                  MusicdlPlaylistRequest request,
                                                                  std::optional<base::Json> form,
                                                                  core::adapter::ToolLookup tools);
boost::asio::awaitable<base::Result<base::Json>> musicdl_download(
    core::AppHandle app, core::task::TaskHub hub, std::shared_ptr<MusicSearchRegistry> registry,
    std::string session_id, std::vector<std::uint64_t> indices, bool downsample, std::optional<base::Json> form,
    core::adapter::ToolLookup tools);

}  // namespace features::music::commands

namespace features::music::commands {

// The rows musicdl_preview, musicdl_search, musicdl_search_cancel,
// musicdl_session_release, musicdl_download and musicdl_playlist.
void register_commands(core::CommandTable& table);

}  // namespace features::music::commands
