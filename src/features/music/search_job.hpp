#pragma once
// A running search: the adapter watched to its end or its time limit, its
// result line and last error lines read, its session kept or dropped, and
// the page told through "job-state" and "musicdl-search-result".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/process/spawn.hpp"
#include "core/query.hpp"
#include "features/music/sessions.hpp"

namespace features::music::search_job {

// The adapter's last lines of error output shown with a failed search.
inline constexpr std::size_t kStderrTailLines = 3;

struct SearchJob {
  core::AppHandle app;
  std::shared_ptr<MusicSearchRegistry> registry;
  std::string session_id;
  core::process::TreeChild child;
  MusicSearchRegistry::Flag canceled;
  sessions::PreparedSessionDir session;
  std::chrono::seconds time_limit;
  // What the adapter was given that its error lines must not show.
  std::vector<std::string> secrets;
};

// The state of search `id` as "job-state" (tool musicdl).
void publish_state(const core::AppHandle& app, const std::string& id, core::query::JobStatus state,
                   std::optional<std::int32_t> code, std::string message);

// Watches the started search on the runtime until it has ended and its
// entry is finished; the registered search is ended by the registry's
// cancel or by the time limit.
void watch(SearchJob job);

}  // namespace features::music::search_job
