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
  base::Status (*apply)(const std::string& value);
};

const std::array<Option, 7>& options() {
  static const std::array<Option, 7> table = {{
      {"--bilibili-login-origin", [](const std::string& v) { return features::bilibili::set_login_origin(v); }},
      {"--bilibili-api-origin", [](const std::string& v) { return features::bilibili::set_api_origin(v); }},
      {"--bilibili-site-url", [](const std::string& v) { return features::bilibili::set_site_url(v); }},
      {"--distribution-base", [](const std::string& v) { return core::distribution::set_origin(v); }},
      {"--resource-dir",
       [](const std::string& v) -> base::Status {
         if (v.empty()) return base::err("the folder must not be empty");
         platform::paths::set_resource_dir(v);
         return {};
       }},
      {"--tracker-list-origin", [](const std::string& v) { return features::aria2::trackers::set_origin(v); }},
      {"--update-public-key",
       [](const std::string& v) -> base::Status {
         if (auto key = core::update::parse_public_key(v); !key) return base::err(key.error());
         core::update::set_public_key(v);
         return {};
       }},
  }};
  return table;
}

}  // namespace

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
