// kelvaro-headless: the application core with JSON lines on stdin/stdout in
// place of the window.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/features.hpp"
#include "app/headless_options.hpp"
#include "app/startup.hpp"
#include "core/process/groups.hpp"
#include "host/headless/headless.hpp"
#include "platform/relaunch.hpp"

namespace {

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (app::headless_help_asked(args)) {
    std::cout << app::headless_usage() << std::flush;
    return 0;
  }
  if (auto applied = app::apply_headless_options(args); !applied) {
    std::cerr << "kelvaro-headless: " << applied.error() << std::endl;
    return 2;
  }
  auto host = host::headless::HeadlessHost::on_descriptor(STDOUT_FILENO);
  core::AppHandle handle{host};
  app::SetupResult setup = app::setup(handle);
  if (!setup.state) {
    std::cerr << setup.message << std::endl;
    return setup.exit_code == 0 ? 1 : setup.exit_code;
  }
  app::Dispatcher dispatcher(handle, setup.state);
  int code = host->serve(STDIN_FILENO, dispatcher.handler());
  // What the task store could not write yet (another process holds its
  // file) is given its chance while the tasks' records still say what
  // they were.
  app::settle_task_writes();
  if (!host->restart_requested()) {
    // The input has ended or the application asked to exit: nothing it
    // started outlives it.
    (void)core::process::end_child_groups();
  } else {
    // The installed update takes this process's place, with the same arguments.
    std::cerr.flush();
    std::fflush(nullptr);
    std::string error = platform::relaunch::exec_again();
    std::cerr << "kelvaro-headless: cannot restart: " << error << std::endl;
    return 1;
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  platform::relaunch::remember_arguments(argc, argv);
  core::process::end_child_groups_on_signals();
  app::install_features();
  std::ios::sync_with_stdio(false);
  // Nothing may flush standard output behind the host's back.
  std::cin.tie(nullptr);
  std::cerr.tie(nullptr);
  int code = run(argc, argv);
  std::cerr.flush();
  std::fflush(nullptr);
  // Runtime threads may still be running: leave without static destructors.
  ::_exit(code);
}
