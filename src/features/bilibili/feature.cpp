#include "features/bilibili/feature.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/deps/catalogue.hpp"
#include "core/deps/resolve.hpp"
#include "features/bilibili/commands.hpp"
#include "features/bilibili/login.hpp"
#include "features/bilibili/messages.hpp"
#include "features/bilibili/types.hpp"

namespace features::bilibili {

namespace {

const core::feature::HeadlessOption kHeadlessOptions[] = {
    {"--bilibili-login-origin", "ORIGIN", "origin of the Bilibili QR login service",
     [](const std::string& v) { return set_login_origin(v); }},
    {"--bilibili-api-origin", "ORIGIN", "origin of the Bilibili account API",
     [](const std::string& v) { return set_api_origin(v); }},
    {"--bilibili-site-url", "URL", "address of the Bilibili site the login data names",
     [](const std::string& v) { return set_site_url(v); }},
};

// A save of the login data that another instance has under way: the data
// folder's lock does not cover a BBDown outside it, which an instance with
// another home may share. No save takes this long, so a temporary file
// unchanged for longer is a leftover.
constexpr auto kLeftoverAge = std::chrono::minutes(1);

// The temporaries of path's saves (as remove_left_temporaries finds them)
// that have not changed for kLeftoverAge, removed.
void remove_old_temporaries(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const std::string file_name = path.filename().string();
  const auto before = fs::file_time_type::clock::now() - kLeftoverAge;
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!core::atomic_file::is_temporary_name(it->path().filename().string(), file_name)) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    auto changed = fs::last_write_time(it->path(), type_ec);
    if (!type_ec && changed < before) (void)::unlink(it->path().c_str());
  }
}

// The login data lives beside BBDown; saves of it that a kill cut short
// leave their temporary files there, next to the managed copy or the
// system's. The managed copy is in the data folder, which this instance
// holds alone.
void remove_left_login_temporaries(const core::AppHandle& app) {
  using core::deps::ToolName;
  std::optional<std::filesystem::path> managed;
  if (auto dir = core::deps::managed_directory(app, ToolName::Bbdown)) {
    managed = core::deps::installed_binary(*dir, ToolName::Bbdown);
    if (managed) {
      if (auto bbdown = bbdown_directory(*managed))
        (void)core::atomic_file::remove_left_temporaries(*bbdown / "BBDown.data");
    }
  }
  auto name = std::string(core::deps::executable_name(ToolName::Bbdown));
  if (auto system = core::deps::find_distinct_system_binary(name, managed)) {
    if (auto bbdown = bbdown_directory(*system)) remove_old_temporaries(*bbdown / "BBDown.data");
  }
}

}  // namespace

core::feature::Module module() {
  core::feature::Module module;
  module.id = kFeatureId;
  module.held_tools = {core::deps::ToolName::Bbdown};
  module.register_commands = commands::register_commands;
  module.messages = messages();
  module.headless_options = kHeadlessOptions;
  module.startup = remove_left_login_temporaries;
  module.forms = {bilibili_form().table()};
  return module;
}

}  // namespace features::bilibili
