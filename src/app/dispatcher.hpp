#pragma once
// The command dispatcher: the one command table of the application, filled
// by the core, the host services and every feature (see features.cpp), with
// the application handle and the shared state the set-up step registered.

#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/app.hpp"
#include "core/command_table.hpp"
#include "core/shared_state.hpp"

namespace app {

using core::Answer;
using core::Responder;

// The table, built once on first use.
const core::CommandTable& command_table();

class Dispatcher {
 public:
  Dispatcher(core::AppHandle app, std::shared_ptr<core::SharedState> state);

  // Serves one call and reports true, or reports false for a name that is
  // not in the table.
  bool dispatch(const std::string& cmd, const base::Json& args, Responder respond) const;
  // The same as a host's plain command handler.
  core::CommandHandler handler() const;

  // Names currently in the table, in table order.
  static std::vector<std::string> command_names();
  // True when the command runs on the main thread.
  static bool is_synchronous(const std::string& cmd);

 private:
  core::CommandContext ctx_;
};

}  // namespace app
