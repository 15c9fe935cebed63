#pragma once
// The window program's run: the GTK main loop with the queue that carries
// work and the page's events from any thread onto the main thread, and the
// whole program around it (configuration, toolkit, window, the
// application's set-up step, page, loop, and the restart after an
// installed update).

#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "core/app.hpp"
#include "core/command_table.hpp"

namespace host::gtk {

class MainLoop {
 public:
  // `deliver` runs event calls (texts of event_call) in the page, all those
  // of one turn in one evaluation; it is called on the main thread.
  explicit MainLoop(std::function<void(const std::string& calls)> deliver);
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Any thread: a function to run on the main thread, or one event call for
  // the page, each in its place after what was posted before it.
  void post(std::function<void()> fn);
  void post_event(std::string call);

  // Main thread: runs what has been posted so far.
  void drain();
  bool draining() const { return draining_; }
  // Ends the loop (the first code given stays).
  void quit(int code);
  // Runs the main loop until quit(); gives the exit code.
  int run();

 private:
  // A posted function, or (empty function) one event call for the page.
  struct Posted {
    std::function<void()> fn;
    std::string event_call;
  };
  void push(Posted item);
  static int on_drain(void* data);

  std::function<void(const std::string&)> deliver_;
  std::mutex mu_;
  std::deque<Posted> queue_;
  bool draining_ = false;
  bool drain_scheduled_ = false;
  unsigned drain_source_ = 0;
  bool quitting_ = false;
  int exit_code_ = 0;
};

// Runs the application's set-up step for the window's handle and gives the
// handler of the page's commands, or nothing with the message to print and
// the exit code. The set-up step calls `locked` once it holds the
// single-instance lock (never when another instance holds it): the page's
// web process then starts beside the rest of the step.
using WindowSetup = std::function<core::CommandHandler(const core::AppHandle& app, const std::function<void()>& locked,
                                                       std::string& failure, int& failure_code)>;

// The whole program: configuration, toolkit, window, set-up step, page,
// loop, and the restart after an update. Gives the exit code.
int run_window_app(const WindowSetup& setup);

}  // namespace host::gtk
