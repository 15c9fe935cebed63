/*
 * Builds one command table on first use and runs commands by name through it, with a context of
 * app handle and shared state. Direct dispatch and the handler go through the same table.
 */
#include "app/dispatcher.hpp"

#include <utility>

#include "app/features.hpp"
#include "core/commands.hpp"
#include "core/host_services.hpp"

namespace app {

const core::CommandTable& command_table() {
  static const core::CommandTable table = [] {
    core::CommandTable t;
    core::commands::register_commands(t);
    register_features(t);
    core::host_services::register_commands(t);
    return t;
  }();
  return table;
}

Dispatcher::Dispatcher(core::AppHandle app, std::shared_ptr<core::SharedState> state)
    : ctx_{std::move(app), std::move(state)} {}

bool Dispatcher::dispatch(const std::string& cmd, const base::Json& args, Responder respond) const {
  return command_table().dispatch(ctx_, cmd, args, std::move(respond));
}

core::CommandHandler Dispatcher::handler() const {
  // The context is copied into the closure, so the handler still works after a temporary
  // Dispatcher is gone, and it shares ownership of the state.
  return [ctx = ctx_](const std::string& cmd, const base::Json& args, Responder respond) {
    return command_table().dispatch(ctx, cmd, args, std::move(respond));
  };
}

std::vector<std::string> Dispatcher::command_names() { return command_table().names(); }

bool Dispatcher::is_synchronous(const std::string& cmd) {
  const auto* row = command_table().find(cmd);
  // An unknown name gives false, as an asynchronous command does.
  return row && row->sync;
}

}  // namespace app
