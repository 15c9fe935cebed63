#pragma once
// The torrent and link page's commands: preview an aria2c command line, queue
// it as a task whose preparation step adds the public trackers, fetches a
// magnet link's metadata and checks torrents, and show the tracker list.

#include <chrono>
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
#include "features/aria2/types.hpp"

namespace features::aria2::commands {

inline constexpr std::chrono::seconds kMetadataTimeLimit{120};
inline constexpr std::uintmax_t kMaxTorrentBytes = std::uintmax_t{64} << 20;

// Synchronous. Plans with the cached trackers whatever their age; answers a
// PreviewResult or the plan error's text. Needs no aria2c.
base::Result<base::Json> aria2_preview(const core::AppHandle& app, const core::task::TaskIntent& intent);

// Queues one aria2c task with its preparation step and answers a
// SubmitResult, or an error text (plan error, aria2c not found). Fetches
// and checks nothing before it answers.
base::Result<base::Json> aria2_submit(const core::AppHandle& app, const core::task::TaskHub& hub,
                                      const core::task::TaskIntent& intent);
base::Result<base::Json> aria2_submit(const core::AppHandle& app, const core::task::TaskHub& hub,
                                      const core::task::TaskIntent& intent, const core::adapter::ToolLookup& tools);

// Asynchronous. The cached list while it is fresh (unless refresh), else a
// download written to the cache, else any cache; the translated fetch
// error when there is none.
boost::asio::awaitable<base::Result<base::Json>> aria2_tracker_list(core::AppHandle app, bool refresh);

// The torrent's bytes when it is a regular file of at most 64 MiB holding a
// public torrent; else the invalid-torrent or private-torrent message.
base::Result<std::string> read_public_torrent(const std::filesystem::path& path);

// What the preparation step needs, captured at submit time.
struct PrepareInput {
  core::AppHandle app;
  std::filesystem::path aria2c;
  Aria2Intent form;  // as read, a blank output folder filled in
  std::chrono::milliseconds metadata_time_limit = kMetadataTimeLimit;
};

// The body of every aria2 task's preparation step: trackers, a fresh plan,
// and for a torrent or magnet source a temporary directory with
// "validated.torrent" as the new source.
boost::asio::awaitable<base::Result<core::task::PreparedLaunch>> prepare_torrent(
    PrepareInput input, core::task::PreparationReporter reporter);

// The three rows of the page's command table: aria2_preview (main thread),
// aria2_submit and aria2_tracker_list (runtime).
void register_commands(core::CommandTable& table);

}  // namespace features::aria2::commands
