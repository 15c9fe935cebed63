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

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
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
core::Json sanitized_form_snapshot(const std::optional<core::Json>& form);

// Reads "musicdl-progress: done/total" lines.
core::task::ProgressParser download_progress_parser();

// Synchronous commands.
core::Result<core::Json> musicdl_preview(const MusicdlPreviewRequest& request);
core::Result<core::Json> musicdl_search_cancel(MusicSearchRegistry& registry, const std::string& job_id);
core::Result<core::Json> musicdl_session_release(const core::AppHandle& app, const MusicSearchRegistry& registry,
                                                 const std::string& session_id);

// Asynchronous commands; they take their arguments by value.
boost::asio::awaitable<core::Result<core::Json>> musicdl_search(
    core::AppHandle app, std::shared_ptr<MusicSearchRegistry> registry, MusicdlSearchRequest request,
    std::chrono::seconds time_limit = kSearchTimeLimit);
boost::asio::awaitable<core::Result<core::Json>> musicdl_playlist(core::AppHandle app, core::task::TaskHub hub,
                                                                  MusicdlPlaylistRequest request,
                                                                  std::optional<core::Json> form);
boost::asio::awaitable<core::Result<core::Json>> musicdl_download(
    core::AppHandle app, core::task::TaskHub hub, std::shared_ptr<MusicSearchRegistry> registry,
    std::string session_id, std::vector<std::uint64_t> indices, bool downsample, std::optional<core::Json> form);

}  // namespace features::music::commands
