/*
 * Builds one option list from the core's static table and the installed features' modules, and
 * uses it to detect a help request, print the usage and apply the arguments. Each entry carries
 * its own apply function, so parsing here knows nothing of what a value means. The list is rebuilt
 * from the modules on every call, so features must be installed first or their options count as
 * unknown.
 */
#include "app/headless_options.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/distribution.hpp"
#include "core/feature.hpp"
#include "core/update.hpp"
#include "core/update/minisign.hpp"
#include "platform/paths.hpp"

namespace app {

namespace {

using Option = core::feature::HeadlessOption;

constexpr std::string_view kHelp = "--help";

// The core's own options; each feature declares its own with its module.
const std::array<Option, 3>& core_options() {
  static const std::array<Option, 3> table = {{
      {"--distribution-base", "ORIGIN", "origin of the distribution server (tool mirror and updates)", [](const std::string& v) { return core::distribution::set_origin(v); }},
      {"--resource-dir", "FOLDER", "folder of the application's resources",
       [](const std::string& v) -> base::Status {
         if (v.empty()) return base::err("the folder must not be empty");
         platform::paths::set_resource_dir(v);
         return {};
       }},
      {"--update-public-key", "KEY", "minisign public key that update packages must be signed with",
       [](const std::string& v) -> base::Status {
         // The key is parsed before it is stored, so a malformed one is refused here and the
         // current setting stays.
         if (auto key = core::update::parse_public_key(v); !key) return base::err(key.error());
         core::update::set_public_key(v);
         return {};
       }},
  }};
  return table;
}

// The core's options and those of the installed features, by name.
std::vector<const Option*> options() {
  // Holds pointers, not copies: they stay valid only while the installed modules' option lists are
  // left in place.
  std::vector<const Option*> out;
  for (const auto& option : core_options()) out.push_back(&option);
  for (const auto& module : core::feature::modules()) {
    for (const auto& option : module.headless_options) out.push_back(&option);
  }
  std::sort(out.begin(), out.end(), [](const Option* a, const Option* b) { return a->name < b->name; });
  return out;
}

}  // namespace

bool headless_help_asked(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == kHelp || arg == "-h") return true;
    // The next argument is this option's value, not an option.
    bool takes_next = arg.find('=') == std::string_view::npos;
    // In "--resource-dir --help" the second word is skipped as the folder, so no help is printed.
    // After an unknown name nothing is skipped, so "--foo --help" still asks for help.
    bool known = false;
    for (const auto* option : options()) known = known || option->name == arg;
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
  // Pads to columns: "--distribution-base" has 19 characters and gets 5 spaces. A name over 24 is
  // not cut but pushes its row to the right.
  for (const auto* option : options())
    text += fmt::format("  {:<24}{:<7} {}\n", option->name, option->value, option->what);
  text += fmt::format("  {:<24}{:<7} {}\n", kHelp, "", "print this text and exit");
  return text;
}

base::Status apply_headless_options(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::string value;
    bool inline_value = false;
    // Splits at the first '=', so a value may contain more of them. "--resource-dir=" gives an
    // empty inline value, which goes to apply and does not consume the next argument.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
      inline_value = true;
    }
    const Option* found = nullptr;
    for (const auto* option : options()) {
      if (option->name == name) found = option;
    }
    if (!found) return base::err(fmt::format("unknown option {}", name));
    if (!inline_value) {
      if (i + 1 >= args.size()) return base::err(fmt::format("option {} needs a value", name));
      // Takes the next argument even if it starts with dashes, and moves past it so it is not read
      // as an option name.
      value = args[++i];
    }
    if (auto applied = found->apply(value); !applied) {
      return base::err(fmt::format("invalid value for {}: {}", name, applied.error()));
    }
  }
  return {};
}

}  // namespace app
