#pragma once
// What the window does when the page's web process dies: the rule that
// decides whether the page is loaded again (not after the third death
// within a minute: a page that keeps dying would only keep the window
// flickering), and the texts the window shows itself once it has stopped.

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace host::gtk {

class ReloadRule {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr int kDeaths = 3;
  static constexpr std::chrono::seconds kWindow{60};

  // `now` gives the time of each death (the steady clock unless a test
  // gives its own).
  explicit ReloadRule(Clock now = &std::chrono::steady_clock::now);

  // Counts a death of the page's process; whether the page is loaded
  // again. Once the answer is no, it stays no.
  bool reload_after_death();
  bool stopped() const { return stopped_; }

 private:
  Clock now_;
  std::deque<std::chrono::steady_clock::time_point> deaths_;
  bool stopped_ = false;
};

// The message the window shows in place of a page it no longer reloads,
// in the language of the core's messages ("zh…" or else English).
std::string page_stopped_message(std::string_view locale);

}  // namespace host::gtk
