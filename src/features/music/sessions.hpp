#pragma once
// Music search sessions: the per-search directories below
// "musicdl-sessions" in the application data directory, and the registry
// of searches that are running.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "base/result.hpp"

namespace features::music {

inline constexpr const char* kSessionsDirName = "musicdl-sessions";

// A search that is running; cancel() ends it.
struct RunningSearch {
  std::function<void()> cancel;
};

// Search session id -> running search, behind a lock; shared by the
// commands that start, cancel and release searches.
class MusicSearchRegistry {
 public:
  void insert(const std::string& id, std::shared_ptr<RunningSearch> search);
  std::shared_ptr<RunningSearch> find(const std::string& id) const;
  std::shared_ptr<RunningSearch> take(const std::string& id);
  bool contains(const std::string& id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<RunningSearch>> searches_;
};

}  // namespace features::music

namespace features::music::sessions {

// Removes every entry of the sessions directory whose name is a UUID or
// "task-" followed by a UUID, whatever its age; other names are kept. The
// first failure ends it.
base::Status cleanup_orphaned_sessions(const core::AppHandle& app);
// Same, for a given sessions directory (a missing directory is success).
base::Status cleanup_orphaned_sessions_in(const std::filesystem::path& sessions_dir);

// True for hyphenated UUID text (8-4-4-4-12 hexadecimal digits).
bool is_uuid_text(const std::string& name);

}  // namespace features::music::sessions
