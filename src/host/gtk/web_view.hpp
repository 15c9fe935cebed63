#pragma once
// The page's web view and its bridge: the web context (website data, the
// page's languages, the page's URL scheme), the script that gives the page
// window.__KELVARO_HOST__, the calls the page makes through it (accepted
// only from the main frame of the page's own origin), event delivery,
// navigation kept on the page's origin, one compositing policy for the
// view's whole life, the page loaded again when its process dies (see
// page_recovery.hpp), and clicks kept behind the keys typed before them
// (see input_order.hpp). Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/command_table.hpp"
#include "host/gtk/assets.hpp"
#include "host/gtk/input_order.hpp"
#include "host/gtk/page_recovery.hpp"

struct _WebKitWebView;
struct _WebKitUserScript;

namespace host::gtk {

// One delivery of an event, as a call of the page's deliver function.
std::string event_call(const std::string& event, const base::Json& payload);

// Sets what the page's process reads from the environment it inherits.
// Called once, before any other thread runs and before the first web view.
void prepare_web_process_environment();

class WebView {
 public:
  using Reply = std::function<void(const core::Answer&)>;
  struct Handlers {
    // A call of the page (checked: the main frame of its own page, a
    // command name); `reply` answers it once, now or later.
    std::function<void(const std::string& cmd, const base::Json& args, Reply reply)> call;
    // The web process has ended (a crash, or terminate_process()); when it
    // died on its own the page is already loading again, unless `stopped`
    // came first.
    std::function<void()> process_gone;
    // The process died too often: the page is not loaded again.
    std::function<void()> stopped;
  };

  // After gtk_init. The data directory holds the page's local storage; the
  // configuration must outlive the view.
  WebView(const std::string& data_dir, const AppConfig& config, Handlers handlers,
          ReloadRule rule = ReloadRule());
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // The widget (owned by the container it is put into); null once destroyed.
  _WebKitWebView* widget() const { return view_; }

  // Starts loading the page (once).
  void load();
  bool load_started() const { return load_started_; }
  bool loaded() const { return loaded_; }
  // Whether the view composites (fixed before the page loads: WebKit does
  // not take a change of the policy at run time well).
  static bool compositing();
  bool process_gone() const { return process_gone_; }
  // Deaths of the page's process (terminate_process() not counted).
  int process_deaths() const { return deaths_; }
  bool stopped() const { return rule_.stopped(); }
  // The keeping of clicks behind typed keys; null once the view is gone.
  const InputOrder* input_order() const { return input_.get(); }
  void terminate_process();

  // Runs event calls (texts of event_call) in one evaluation; each event
  // still reaches each listener on its own, in order.
  void deliver(const std::string& calls);
  // Delivers one event; `done` tells whether the page's deliver function ran.
  void deliver_confirmed(const std::string& event, const base::Json& payload, std::function<void(bool)> done);
  // Runs an async function body in the page's main world ("return await
  // …") and gives its result as text, or the exception's message.
  void run_javascript(const std::string& body, std::function<void(base::Result<std::string>)> done);

  struct Impl;

 private:
  void reload_after_death();

  const AppConfig& config_;
  Handlers handlers_;
  ReloadRule rule_;
  _WebKitWebView* view_ = nullptr;
  bool load_started_ = false;
  bool loaded_ = false;
  bool process_gone_ = false;
  int deaths_ = 0;
  // Clicks kept behind the keys typed before them.
  std::unique_ptr<InputOrder> input_;
  // Tells the next page it was loaded again after a death; removed once
  // that page has loaded, so that a reload of its own does not say so.
  _WebKitUserScript* reloaded_script_ = nullptr;
};

}  // namespace host::gtk
