/*
 * Builds the record the core takes for the music feature: its id, command registration, texts and
 * a startup step that removes leftover session directories and discards the outcome.
 */
#include "features/music/feature.hpp"

#include "features/music/commands.hpp"
#include "features/music/messages.hpp"
#include "features/music/sessions.hpp"

namespace features::music {

core::feature::Module module() {
  core::feature::Module module;
  module.id = kFeatureId;
  module.register_commands = commands::register_commands;
  module.messages = messages();
  // Search sessions a crashed run left behind.
  module.startup = [](const core::AppHandle& app) { (void)sessions::cleanup_orphaned_sessions(app); };
  return module;
}

}  // namespace features::music
