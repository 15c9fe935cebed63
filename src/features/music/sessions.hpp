#pragma once
// Music search sessions: one directory per search below "musicdl-sessions"
// (kept after a completed search until it is released or the application
// starts again), one "task-<uuid>" directory per music task, and the
// registry of searches that are running.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "base/result.hpp"

namespace features::music {

// Search session id -> running search, behind one lock. One instance is
// shared by the commands and the waiters of the searches.
class MusicSearchRegistry {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;

  // Registers a started search (replacing an entry with the same id) and
  // gives the second reference to its new, unset cancel flag.
  Flag register_search(const std::string& id, std::optional<pid_t> pid);
  // Sets the cancel flag and kills the adapter's process group (when its id
  // is known). False when no search of that id is registered. The entry
  // stays until finish().
  bool cancel(const std::string& id);
  // Removes the entry; true when it existed and its cancel flag was set.
  bool finish(const std::string& id);
  bool is_active(const std::string& id) const;

 private:
  struct SearchProcess {
    std::optional<pid_t> pid;
    Flag canceled;
  };
  mutable std::mutex mu_;
  std::map<std::string, SearchProcess> searches_;
};

}  // namespace features::music

namespace features::music::sessions {

// The 36-character lower-case hyphenated form of a UUID given as 32 digits,
// hyphenated, in braces or with the "urn:uuid:" prefix (digits in either
// case); else the translated backend.music.invalidSession. Not trimmed.
base::Result<std::string> canonical_session_id(std::string_view id);

// A new version 4 UUID in canonical text.
std::string new_session_id();

// Removes an entry without following a symbolic link: a file or a link as
// one entry, anything else as a tree. A missing path is success.
base::Status remove_owned_path(const std::filesystem::path& path);

// Owns a session or task directory until into_path() hands it out; dropped
// while it still holds it, it removes the directory (failure ignored).
class PreparedSessionDir {
 public:
  PreparedSessionDir() = default;
  PreparedSessionDir(PreparedSessionDir&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}
  PreparedSessionDir& operator=(PreparedSessionDir&& other) noexcept;
  PreparedSessionDir(const PreparedSessionDir&) = delete;
  PreparedSessionDir& operator=(const PreparedSessionDir&) = delete;
  ~PreparedSessionDir();

  // Creates the directory with its parents, then sets it to 0700. The error
  // is the system's text (a directory whose permissions failed stays).
  static base::Result<PreparedSessionDir> create(const std::filesystem::path& path);
  // <sessions>/<canonical id>.
  static base::Result<PreparedSessionDir> search(const core::AppHandle& app, std::string_view id);
  // <sessions>/task-<new uuid>.
  static base::Result<PreparedSessionDir> task(const core::AppHandle& app);

  const std::filesystem::path& path() const { return *path_; }
  std::filesystem::path into_path();

 private:
  std::optional<std::filesystem::path> path_;
};

// <sessions>/<canonical id>: the sessions directory first (its error wins).
base::Result<std::filesystem::path> search_session_path(const core::AppHandle& app, std::string_view id);

// Removes a session's directory; a well-formed id without one succeeds.
base::Status release_search_session(const core::AppHandle& app, std::string_view id);

// Removes every entry of the sessions directory named by a UUID or "task-"
// and a UUID, whatever its age or type; other names are kept. The first
// failure ends it. Creates the directory when it is missing.
base::Status cleanup_orphaned_sessions(const core::AppHandle& app);
base::Status cleanup_orphaned_sessions_in(const std::filesystem::path& sessions_dir);

}  // namespace features::music::sessions
