#pragma once
// The command dispatcher: one typed table of the page's named commands.
// Arguments are read from the call's JSON object under their camelCase keys
// (a missing or malformed one is refused, naming the key and the command,
// before the handler runs); application handle and shared state are
// injected. Synchronous commands run on the caller's (main) thread and are
// answered before dispatch() returns; the others run on the async runtime
// and their answers come back to the main thread through the host's post().

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace app {

struct SharedState;

using Answer = core::Result<core::Json>;
// Called exactly once per served call, on the host's main thread.
using Responder = std::function<void(Answer)>;

class Dispatcher {
 public:
  Dispatcher(core::AppHandle app, std::shared_ptr<SharedState> state);

  // Serves one call and reports true, or reports false for a name that is
  // not in the table (the host then answers command_not_found_error).
  bool dispatch(const std::string& cmd, const core::Json& args, Responder respond) const;

  // Names currently in the table, in table order.
  static std::vector<std::string> command_names();
  // True when the command runs on the main thread.
  static bool is_synchronous(const std::string& cmd);

 private:
  core::AppHandle app_;
  std::shared_ptr<SharedState> state_;
};

// The host's error texts.
std::string command_not_found_error(const std::string& cmd);
std::string invalid_args_error(const std::string& cmd, const std::string& key, const std::string& reason);
std::string missing_key_reason(const std::string& cmd, const std::string& key);

}  // namespace app
