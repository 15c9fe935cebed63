#include "app/features.hpp"

#include "features/bilibili/commands.hpp"
#include "features/music/commands.hpp"
#include "features/network/commands.hpp"

namespace app {

void register_features(core::CommandTable& table) {
  features::network::commands::register_commands(table);
  features::bilibili::commands::register_commands(table);
  features::music::commands::register_commands(table);
}

}  // namespace app
