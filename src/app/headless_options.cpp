#include "app/headless_options.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/distribution.hpp"
#include "core/update.hpp"
#include "core/update/minisign.hpp"
#include "features/aria2/trackers.hpp"
#include "features/bilibili/login.hpp"
#include "platform/paths.hpp"

namespace app {

namespace {

struct Option {
  std::string_view name;
  std::string_view value;  // what the value is, for the usage text
  std::string_view what;
  base::Status (*apply)(const std::string& value);
};

constexpr std::string_view kHelp = "--help";

const std::array<Option, 7>& options() {
  static const std::array<Option, 7> table = {{
      {"--bilibili-login-origin", "ORIGIN", "origin of the Bilibili QR login service", [](const std::string& v) { return features::bilibili::set_login_origin(v); }},
      {"--bilibili-api-origin", "ORIGIN", "origin of the Bilibili account API", [](const std::string& v) { return features::bilibili::set_api_origin(v); }},
      {"--bilibili-site-url", "URL", "address of the Bilibili site the login data names", [](const std::string& v) { return features::bilibili::set_site_url(v); }},
      {"--distribution-base", "ORIGIN", "origin of the distribution server (tool mirror and updates)", [](const std::string& v) { return core::distribution::set_origin(v); }},
      {"--resource-dir", "FOLDER", "folder of the application's resources",
       [](const std::string& v) -> base::Status {
         if (v.empty()) return base::err("the folder must not be empty");
         platform::paths::set_resource_dir(v);
         return {};
       }},
      {"--tracker-list-origin", "ORIGIN", "origin of the public tracker list", [](const std::string& v) { return features::aria2::trackers::set_origin(v); }},
      {"--update-public-key", "KEY", "minisign public key that update packages must be signed with",
       [](const std::string& v) -> base::Status {
         if (auto key = core::update::parse_public_key(v); !key) return base::err(key.error());
         core::update::set_public_key(v);
         return {};
       }},
  }};
  return table;
}

}  // namespace

bool headless_help_asked(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == kHelp || arg == "-h") return true;
    // The next argument is this option's value, not an option.
    bool takes_next = arg.find('=') == std::string_view::npos;
    bool known = false;
    for (const auto& option : options()) known = known || option.name == arg;
    if (known && takes_next) ++i;
  }
  return false;
}

std::string headless_usage() {
  std::string text =
      "Usage: kelvaro-headless [OPTION VALUE | OPTION=VALUE]...\n"
      "Serves the application's commands as JSON lines: one request per line on standard input,\n"
      "answers and events one per line on standard output.\n"
      "Options:\n";
  for (const auto& option : options())
    text += fmt::format("  {:<24}{:<7} {}\n", option.name, option.value, option.what);
  text += fmt::format("  {:<24}{:<7} {}\n", kHelp, "", "print this text and exit");
  return text;
}

base::Status apply_headless_options(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::string value;
    bool inline_value = false;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
      inline_value = true;
    }
    const Option* found = nullptr;
    for (const auto& option : options()) {
      if (option.name == name) found = &option;
    }
    if (!found) return base::err(fmt::format("unknown option {}", name));
    if (!inline_value) {
      if (i + 1 >= args.size()) return base::err(fmt::format("option {} needs a value", name));
      value = args[++i];
    }
    if (auto applied = found->apply(value); !applied) {
      return base::err(fmt::format("invalid value for {}: {}", name, applied.error()));
    }
  }
  return {};
}

}  // namespace app
