/*
 * Holds the stateless helpers for calls a host answers itself: recognising their names, giving the
 * Downloads folder and checking an address before it is opened.
 */
#include "app/host_services.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "platform/paths.hpp"

namespace app {

bool is_host_service(const std::string& name) {
  static constexpr std::array<std::string_view, 9> names = {
      "window.minimize", "window.destroy",  "window.setTheme",        "dialog.open",      "dialog.save",
      "opener.openUrl",  "opener.openPath", "opener.revealItemInDir", "path.downloadDir",
  };
  return std::find(names.begin(), names.end(), name) != names.end();
}

core::Result<core::Json> download_dir_answer() {
  auto dir = platform::paths::downloads_dir();
  if (!dir) return core::err("the Downloads folder is unknown: no home folder");
  return core::Json(dir->string());
}

bool opener_url_allowed(const std::string& url) {
  std::string lower;
  lower.reserve(std::min<std::size_t>(url.size(), 8));
  for (std::size_t i = 0; i < url.size() && i < 8; ++i) {
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(url[i]))));
  }
  for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
    if (lower.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace app
