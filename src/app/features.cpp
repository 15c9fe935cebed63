#include "app/features.hpp"

#include "features/network/commands.hpp"

namespace app {

void register_features(core::CommandTable& table) {
  features::network::commands::register_commands(table);
}

}  // namespace app
