/*
 * Hands out the built-in folder list, or a process-wide override when one is set.
 */
#include "platform/search_dirs.hpp"

#include <mutex>

namespace platform {

namespace {

// The mutex guards override_dirs, so hold it for every use of that reference.
std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::vector<std::string>>& override_dirs() {
  static std::optional<std::vector<std::string>> dirs;
  return dirs;
}

}  // namespace

std::vector<std::string> fixed_search_dirs() {
  {
    std::lock_guard lock(override_mutex());
    // An empty override list still counts as set and gives no folders; only nullopt brings the
    // built-in list back.
    if (override_dirs()) return *override_dirs();
  }
  return {"/home/linuxbrew/.linuxbrew/bin", "/home/linuxbrew/.linuxbrew/sbin",
          "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};
}

void set_fixed_search_dirs_override(std::optional<std::vector<std::string>> dirs) {
  std::lock_guard lock(override_mutex());
  override_dirs() = std::move(dirs);
}

}  // namespace platform
