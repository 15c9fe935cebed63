#include "app/headless_options.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/distribution.hpp"
#include "core/feature.hpp"
#include "core/update.hpp"
#include "core/update/minisign.hpp"
#include "platform/paths.hpp"

namespace app {

namespace {

using Option = core::feature::HeadlessOption;

// The core's own options; each feature declares its own with its module.
const std::array<Option, 3>& core_options() {
  static const std::array<Option, 3> table = {{
      {"--distribution-base", [](const std::string& v) { return core::distribution::set_origin(v); }},
      {"--resource-dir",
       [](const std::string& v) -> base::Status {
         if (v.empty()) return base::err("the folder must not be empty");
         platform::paths::set_resource_dir(v);
         return {};
       }},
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
    for (const auto& option : core_options()) {
      if (option.name == name) found = &option;
    }
    for (const auto& module : core::feature::modules()) {
      for (const auto& option : module.headless_options) {
        if (option.name == name) found = &option;
      }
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
