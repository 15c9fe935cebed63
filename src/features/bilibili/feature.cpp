#include "features/bilibili/feature.hpp"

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

// The login data lives beside BBDown; saves of it that a kill cut short
// leave their temporary files there, next to the managed copy or the
// system's.
void remove_left_login_temporaries(const core::AppHandle& app) {
  using core::deps::ToolName;
  std::vector<std::filesystem::path> executables;
  std::optional<std::filesystem::path> managed;
  if (auto dir = core::deps::managed_directory(app, ToolName::Bbdown)) {
    managed = core::deps::installed_binary(*dir, ToolName::Bbdown);
    if (managed) executables.push_back(*managed);
  }
  auto name = std::string(core::deps::executable_name(ToolName::Bbdown));
  if (auto system = core::deps::find_distinct_system_binary(name, managed)) executables.push_back(*system);
  for (const auto& exe : executables) {
    if (auto dir = bbdown_directory(exe)) (void)core::atomic_file::remove_left_temporaries(*dir / "BBDown.data");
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
