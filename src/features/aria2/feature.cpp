#include "features/aria2/feature.hpp"

#include "core/atomic_file.hpp"

#include "features/aria2/commands.hpp"
#include "features/aria2/messages.hpp"
#include "features/aria2/trackers.hpp"
#include "features/aria2/types.hpp"

namespace features::aria2 {

namespace {

const core::feature::HeadlessOption kHeadlessOptions[] = {
    {"--tracker-list-origin", "ORIGIN", "origin of the public tracker list",
     [](const std::string& v) { return trackers::set_origin(v); }},
};

// The tracker cache's saves that a kill cut short leave their temporary
// files beside it.
void remove_left_cache_temporaries(const core::AppHandle& app) {
  if (auto path = trackers::cache_path(app)) (void)core::atomic_file::remove_left_temporaries(*path);
}

}  // namespace

core::feature::Module module() {
  core::feature::Module module;
  module.id = kFeatureId;
  module.held_tools = {core::deps::ToolName::Aria2};
  module.register_commands = commands::register_commands;
  module.messages = messages();
  module.headless_options = kHeadlessOptions;
  module.startup = remove_left_cache_temporaries;
  module.forms = {aria2_form().table()};
  return module;
}

}  // namespace features::aria2
