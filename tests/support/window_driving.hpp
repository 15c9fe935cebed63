#pragma once
// Driving the real window from its own process (the window tests and the
// window benchmarks): its main loop run until something holds, a command
// line run beside it while the loop goes on, and the helpers page scripts
// share. Header only: the test support library itself links no GTK.

#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace kelvaro_test {

// Runs the main loop until done() or the limit passes.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // The answer is the one the loop saw: asking done() once more after the
  // loop could fail a wait that held, should the value move in between.
  bool held = false;
  while (!(held = done()) && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return held;
}

inline void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

// Runs a command line in a shell while the main loop goes on; its exit
// status, or -1 (not started, killed by a signal, or killed at the limit).
inline int run_pumping(const std::string& cmd, std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::vector<std::string> args = {"sh", "-c", cmd};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sh", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = -1;
  bool ended = false;
  if (!pump_until([&] { return ended = ended || waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Helpers for page scripts: waiting for an element, finding one by its own
// text, pressing one as a mouse would, and whether an element's text is cut.
inline constexpr const char* kPageHelpers = R"JS(
const wait = async (find, what) => {
  const end = Date.now() + 20000;
  for (;;) {
    const found = find();
    if (found) return found;
    if (Date.now() > end) throw new Error('not found: ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
};
const byText = (text) => [...document.querySelectorAll('body *')]
  .find((e) => [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() === text));
const press = async (label) => {
  const target = await wait(() => document.querySelector(`[aria-label="${label}"]`) || byText(label), label);
  // As a mouse would: the tabs switch on the button going down.
  for (const type of ['mousedown', 'mouseup']) target.dispatchEvent(new MouseEvent(type, {bubbles: true, cancelable: true, button: 0}));
  target.click();
};
const cut = (e) => (e.scrollWidth > e.clientWidth ? `${e.scrollWidth} > ${e.clientWidth}` : '');
)JS";

// A page script (with the helpers above) that closes the start-up tips of
// a first start as Escape closes them.
inline constexpr const char* kCloseStartupTips =
    "await wait(() => document.querySelector('[role=dialog]'), 'dialog');"
    "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
    "await wait(() => !document.querySelector('[role=dialog]'), 'no dialog'); return 'ok';";

}  // namespace kelvaro_test
