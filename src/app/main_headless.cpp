// kelvaro-headless: the application core with JSON lines on stdin/stdout in
// place of the window.

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "app/headless.hpp"

int main() {
  std::ios::sync_with_stdio(false);
  // Nothing may flush standard output behind the host's back.
  std::cin.tie(nullptr);
  std::cerr.tie(nullptr);
  int code = app::run_headless(std::cin, STDOUT_FILENO, std::cerr);
  std::cerr.flush();
  std::fflush(nullptr);
  // Runtime threads may still be running: leave without static destructors.
  ::_exit(code);
}
