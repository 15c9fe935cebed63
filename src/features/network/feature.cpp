/*
 * Builds the record through which the core learns of this feature: its id, the tools it holds, its
 * command registration, its message texts and its form table.
 */
#include "features/network/feature.hpp"

#include "features/network/commands.hpp"
#include "features/network/messages.hpp"
#include "features/network/types.hpp"

namespace features::network {

core::feature::Module module() {
  core::feature::Module module;
  module.id = kFeatureId;
  module.held_tools = {core::deps::ToolName::YtDlp, core::deps::ToolName::Deno};
  module.register_commands = commands::register_commands;
  module.messages = messages();
  module.forms = {network_form().table()};
  return module;
}

}  // namespace features::network
