#include "app/features.hpp"

#include "features/aria2/commands.hpp"
#include "features/network/commands.hpp"

namespace app {

void register_features(core::CommandTable& table) {
  features::network::commands::register_commands(table);
  features::aria2::commands::register_commands(table);
}

}  // namespace app
