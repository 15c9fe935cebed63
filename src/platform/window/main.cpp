// kelvaro: the desktop window over the application core.

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "platform/window/window_host.hpp"

int main() {
  int code = platform::window::run_window_app();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Runtime threads may still be running: leave without static destructors.
  ::_exit(code);
}
