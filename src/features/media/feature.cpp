/*
 * Assembles what the media feature declares to the core: its id, its command registration, its
 * messages and the table of its form.
 */
#include "features/media/feature.hpp"

#include "features/media/commands.hpp"
#include "features/media/messages.hpp"
#include "features/media/types.hpp"

namespace features::media {

core::feature::Module module() {
  core::feature::Module module;
  module.id = kFeatureId;
  module.register_commands = commands::register_commands;
  module.messages = messages();
  module.forms = {types::media_form().table()};
  return module;
}

}  // namespace features::media
