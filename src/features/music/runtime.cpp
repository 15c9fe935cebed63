#include "features/music/runtime.hpp"

#include <mutex>
#include <system_error>

#include "core/language.hpp"
#include "core/settings.hpp"

namespace features::music::runtime {

namespace fs = std::filesystem;

namespace {

std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}

std::optional<fs::path>& override_dir() {
  static std::optional<fs::path> dir;
  return dir;
}

}  // namespace

std::optional<fs::path> resource_dir() {
  std::lock_guard lock(override_mutex());
  return override_dir();
}

void set_resource_dir_override(std::optional<fs::path> dir) {
  std::lock_guard lock(override_mutex());
  override_dir() = std::move(dir);
}

core::Result<fs::path> adapter_path_in(const std::optional<fs::path>& dir) {
  if (dir) {
    fs::path candidate = *dir / kAdapterFileName;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return core::err(core::translate_message("backend.music.adapterNotFound"));
}

core::Result<fs::path> adapter_path(const core::AppHandle&) { return adapter_path_in(resource_dir()); }

core::Result<fs::path> sessions_dir(const core::AppHandle& app) {
  auto data = core::settings::app_data_dir(app);
  if (!data) return core::err(data.error());
  fs::path dir = *data / kSessionsDirName;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::err(ec.message());
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return core::err(ec.message());
  return dir;
}

}  // namespace features::music::runtime
