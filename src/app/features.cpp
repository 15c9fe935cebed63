/*
 * Hands the feature modules to the core and later reads the installed ones back to fill the
 * command table, so install_features must run before register_features.
 */
#include "app/features.hpp"

#include "features/aria2/feature.hpp"
#include "features/bilibili/feature.hpp"
#include "features/media/feature.hpp"
#include "features/music/feature.hpp"
#include "features/network/feature.hpp"

namespace app {

std::vector<core::feature::Module> features() {
  return {
      features::network::module(),
      features::bilibili::module(),
      features::media::module(),
      features::aria2::module(),
      features::music::module(),
  };
}

void install_features() { core::feature::install(features()); }

void register_features(core::CommandTable& table) {
  for (const auto& module : core::feature::modules()) {
    // The callback may be unset; such a module simply adds no rows.
    if (module.register_commands) module.register_commands(table);
  }
}

}  // namespace app
