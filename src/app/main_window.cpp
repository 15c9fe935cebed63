// kelvaro: the desktop window over the application core.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "app/dispatcher.hpp"
#include "app/features.hpp"
#include "app/startup.hpp"
#include "core/process/groups.hpp"
#include "host/gtk/run_loop.hpp"
#include "platform/relaunch.hpp"

int main(int argc, char** argv) {
  platform::relaunch::remember_arguments(argc, argv);
  core::process::end_child_groups_on_signals();
  app::install_features();
  int code = host::gtk::run_window_app([](const core::AppHandle& app, const std::function<void()>& locked,
                                          std::string& failure, int& failure_code) -> core::CommandHandler {
    app::SetupResult setup = app::setup(app, locked);
    if (!setup.state) {
      failure = setup.message;
      failure_code = setup.exit_code;
      return {};
    }
    return app::Dispatcher(app, setup.state).handler();
  });
  // The window is gone (closed, destroyed or told to exit): what the task
  // store could not write yet (another process holds its file) is given
  // its chance, then nothing the application started outlives it.
  app::settle_task_writes();
  (void)core::process::end_child_groups();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Runtime threads may still be running: leave without static destructors.
  ::_exit(code);
}
