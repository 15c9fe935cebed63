/*
 * Finds the adapter script and prepares the sessions directory, giving errors back as text instead
 * of throwing.
 */
#include "features/music/runtime.hpp"

#include <system_error>

#include "core/language.hpp"
#include "core/settings.hpp"
#include "platform/paths.hpp"

namespace features::music::runtime {

namespace fs = std::filesystem;

// The error_code overload makes an unreadable path count as no regular file, so it ends in the
// same translated error as a missing one.
base::Result<fs::path> adapter_path_in(const std::optional<fs::path>& dir) {
  if (dir) {
    fs::path candidate = *dir / kAdapterFileName;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return base::err(core::translate_message("backend.music.adapterNotFound"));
}

base::Result<fs::path> adapter_path(const core::AppHandle&) {
  fs::path dir = platform::paths::resource_dir();
  // An empty resource directory becomes nullopt; joined as it is, it would look for the script in
  // the working directory.
  return adapter_path_in(dir.empty() ? std::nullopt : std::optional<fs::path>(dir));
}

base::Result<fs::path> sessions_dir(const core::AppHandle& app) {
  auto data = core::settings::app_data_dir(app);
  if (!data) return base::err(data.error());
  fs::path dir = *data / kSessionsDirName;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::err(ec.message());
  // Replacing the mode also takes group and other access from a directory that already existed.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return base::err(ec.message());
  return dir;
}

}  // namespace features::music::runtime
