#include "app/features.hpp"

#include "features/aria2/commands.hpp"
#include "features/bilibili/commands.hpp"
#include "features/media/commands.hpp"
#include "features/music/commands.hpp"
#include "features/network/commands.hpp"

namespace app {

// In the order of the command table: web video, Bilibili, media, torrent
// and link, music.
void register_features(core::CommandTable& table) {
  features::network::commands::register_commands(table);
  features::bilibili::commands::register_commands(table);
  features::media::commands::register_commands(table);
  features::aria2::commands::register_commands(table);
  features::music::commands::register_commands(table);
}

}  // namespace app
