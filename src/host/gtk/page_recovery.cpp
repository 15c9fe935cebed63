/*
 * Limits automatic page reloads by the times of recent deaths, and looks up the text shown after
 * the last.
 */
#include "host/gtk/page_recovery.hpp"

#include <utility>

#include "core/language.hpp"

namespace host::gtk {

ReloadRule::ReloadRule(Clock now) : now_(std::move(now)) {}

bool ReloadRule::reload_after_death() {
  if (stopped_) return false;
  const auto at = now_();
  while (!deaths_.empty() && at - deaths_.front() > kWindow) deaths_.pop_front();
  deaths_.push_back(at);
  // Deaths at 0, 20 and 50 s stop reloading for good; at 0, 20 and 61 s the first has already been
  // dropped.
  if (static_cast<int>(deaths_.size()) >= kDeaths) stopped_ = true;
  return !stopped_;
}

std::string page_stopped_message(std::string_view locale) {
  constexpr std::string_view kKey = "backend.app.pageStopped";
  auto text = core::language::try_translate(locale, kKey);
  return std::string(text ? *text : kKey);
}

}  // namespace host::gtk
