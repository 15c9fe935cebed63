#pragma once
// The features the application serves.

#include <vector>

#include "core/command_table.hpp"
#include "core/feature.hpp"

namespace app {

// The five, in the order of the command table: web video, Bilibili, media,
// torrent and link, music.
std::vector<core::feature::Module> features();

// Installs them; each main does this first, before anything else runs.
void install_features();

// Adds every installed feature's rows, in the order of the modules.
void register_features(core::CommandTable& table);

}  // namespace app
