#pragma once
// The features whose commands the application serves.

#include "core/command_table.hpp"

namespace app {

// Adds every feature's rows, in table order.
void register_features(core::CommandTable& table);

}  // namespace app
