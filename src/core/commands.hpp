#pragma once
// The core's own rows of the command table, in table order: tasks, settings
// and updates, tools.

#include "core/command_table.hpp"

namespace core::commands {

void register_commands(CommandTable& table);

}  // namespace core::commands
