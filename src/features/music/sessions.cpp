#include "features/music/sessions.hpp"

#include <cctype>
#include <system_error>

namespace features::music {

void MusicSearchRegistry::insert(const std::string& id, std::shared_ptr<RunningSearch> search) {
  std::lock_guard lock(mu_);
  searches_[id] = std::move(search);
}

std::shared_ptr<RunningSearch> MusicSearchRegistry::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = searches_.find(id);
  return it == searches_.end() ? nullptr : it->second;
}

std::shared_ptr<RunningSearch> MusicSearchRegistry::take(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = searches_.find(id);
  if (it == searches_.end()) return nullptr;
  auto s = std::move(it->second);
  searches_.erase(it);
  return s;
}

bool MusicSearchRegistry::contains(const std::string& id) const {
  std::lock_guard lock(mu_);
  return searches_.count(id) != 0;
}

std::size_t MusicSearchRegistry::size() const {
  std::lock_guard lock(mu_);
  return searches_.size();
}

}  // namespace features::music

namespace features::music::sessions {

bool is_uuid_text(const std::string& name) {
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

base::Status cleanup_orphaned_sessions_in(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  fs::directory_iterator it(dir, ec), end;
  if (ec) return base::err(ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return base::err(ec.message());
    std::string name = it->path().filename().string();
    bool ours = is_uuid_text(name) || (name.rfind("task-", 0) == 0 && is_uuid_text(name.substr(5)));
    if (!ours) continue;
    fs::remove_all(it->path(), ec);
    if (ec) return base::err(ec.message());
  }
  if (ec) return base::err(ec.message());
  return {};
}

}  // namespace features::music::sessions

#include "core/settings.hpp"

namespace features::music::sessions {

base::Status cleanup_orphaned_sessions(const core::AppHandle& app) {
  auto dir = core::settings::app_data_dir(app);
  if (!dir) return base::err(dir.error());
  return cleanup_orphaned_sessions_in(*dir / kSessionsDirName);
}

}  // namespace features::music::sessions
