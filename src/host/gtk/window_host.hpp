#pragma once
// The desktop host: one GTK 3 window holding the page's web view (see
// web_view.hpp) and the desktop services behind the page (dialogs, the
// opener and the file manager of opener.hpp, theme, minimize, close
// request, file drops). Every GTK and WebKit call runs on the main thread;
// post() and emit() may be called from any thread (see run_loop.hpp).

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/app.hpp"
#include "core/command_table.hpp"
#include "host/gtk/assets.hpp"
#include "host/gtk/run_loop.hpp"
#include "host/gtk/web_view.hpp"

struct _GtkWidget;

namespace host::gtk {

class WindowHost final : public core::Host, public std::enable_shared_from_this<WindowHost> {
 public:
  // After gtk_init, on the main thread: creates the window and its web view
  // (not yet shown, nothing loaded). The data directory holds the web view's
  // persistent website data (local storage).
  // The page comes from `assets` (the embedded page unless a test gives
  // its own table, which must outlive the host).
  static std::shared_ptr<WindowHost> create(const std::string& data_dir);
  static std::shared_ptr<WindowHost> create(const std::string& data_dir, std::span<const Asset> assets);
  static std::shared_ptr<WindowHost> create(const std::string& data_dir, AppConfig config);
  // With the rule that decides whether the page is loaded again after its
  // process died (a test gives one with its own clock).
  static std::shared_ptr<WindowHost> create(const std::string& data_dir, AppConfig config, ReloadRule rule);
  ~WindowHost() override;

  void emit(const std::string& event, const base::Json& payload) override;
  void post(std::function<void()> fn) override;
  void exit(int code) override;
  // Ends the loop like exit(0); run_window_app then starts the program again.
  void restart() override;
  bool restart_requested() const { return restart_; }

  void minimize_window() override;
  void destroy_window() override;
  void set_theme(const std::string& theme) override;
  base::Status open_url(const std::string& url) override;
  base::Status open_path(const std::string& path, bool reveal) override;
  // Asks the file manager (org.freedesktop.FileManager1 on the session bus)
  // to show the item; opens its folder when none answers.
  void reveal_path(const std::string& path, std::function<void(base::Status)> done) override;
  void file_dialog(const core::DialogRequest& request,
                   std::function<void(base::Result<base::Json>)> respond) override;

  // Commands from the page go here once the set-up step has run.
  void attach(core::CommandHandler handler);
  // Shows the window and loads the page.
  void show_and_load();
  // The two halves of show_and_load: the page starts loading (its web
  // process starting beside whatever the caller does next); the window shows.
  void start_loading();
  void show();
  bool load_started() const { return view_->load_started(); }
  // Runs the main loop until the window is destroyed or exit() is asked;
  // gives the exit code.
  int run();

  // For tests: runs an async function body in the page's main world
  // ("return await …") and gives its result as text (JSON.stringify it for
  // structured values), or the exception's message.
  void run_javascript(const std::string& body, std::function<void(base::Result<std::string>)> done);
  bool page_loaded() const { return view_->loaded(); }
  bool window_alive() const { return window_ != nullptr; }
  _GtkWidget* gtk_window() const { return window_; }
  // Asks to close the window as the window manager's close button would.
  void request_close();
  // Ends the page's web process, as a crash would.
  void terminate_web_process();
  bool web_process_gone() const { return view_->process_gone(); }
  // How often the page's process died on its own (each time the page is
  // loaded again, until it died too often: then the window shows a message
  // in its place).
  int web_process_deaths() const { return view_->process_deaths(); }
  // Clicks held behind typed keys that went on at the page's word on the
  // barrier, those that went on because an input method kept it, and
  // whether events are held now (see input_order.hpp).
  int input_barriers_seen() const { return view_->input_order() ? view_->input_order()->barriers_seen() : 0; }
  int input_holds_given_up() const { return view_->input_order() ? view_->input_order()->holds_given_up() : 0; }
  bool input_holding() const { return view_->input_order() && view_->input_order()->holding(); }
  bool page_stopped() const { return view_->stopped(); }
  // Whether the web view composites (one policy for its whole life).
  bool compositing() const { return WebView::compositing(); }

  struct Impl;

 private:
  WindowHost();
  void deliver_close_request();
  void page_call(const std::string& cmd, const base::Json& args, WebView::Reply reply);
  // Puts the message of a page that is no longer loaded in its place.
  void show_page_stopped();

  AppConfig config_;
  _GtkWidget* window_ = nullptr;
  std::unique_ptr<WebView> view_;
  core::CommandHandler handler_;
  MainLoop loop_;
  bool close_pending_ = false;
  unsigned close_timer_ = 0;
  bool restart_ = false;
  bool initial_dark_ = false;
  friend struct Impl;
};

}  // namespace host::gtk
