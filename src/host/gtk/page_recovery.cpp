#include "host/gtk/page_recovery.hpp"

#include <utility>

#include "core/messages/messages.hpp"

namespace host::gtk {

namespace {

constexpr core::messages::MessageEntry kPageStopped{
    "backend.window.pageStopped",
    "The page stopped unexpectedly several times in a short while and is not loaded again. Running tasks keep "
    "running until the window closes. Close Kelvaro and start it again.",
    "页面在短时间内多次意外停止，不再重新加载。正在运行的任务会继续运行，直到窗口关闭。请关闭 Kelvaro 后重新启动。"};

}  // namespace

ReloadRule::ReloadRule(Clock now) : now_(std::move(now)) {}

bool ReloadRule::reload_after_death() {
  if (stopped_) return false;
  const auto at = now_();
  while (!deaths_.empty() && at - deaths_.front() > kWindow) deaths_.pop_front();
  deaths_.push_back(at);
  if (static_cast<int>(deaths_.size()) >= kDeaths) stopped_ = true;
  return !stopped_;
}

std::string_view page_stopped_message(std::string_view locale) {
  return locale.rfind("zh", 0) == 0 ? kPageStopped.zh_cn : kPageStopped.en;
}

}  // namespace host::gtk
