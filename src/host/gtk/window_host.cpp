/*
 * Keeps the application's top-level GTK window, the web view inside it and the message loop that
 * ends when the window goes. Calls from the page come through the view's handlers to the attached
 * command handler, and answers go back through the reply; events travel the other way, as script
 * texts queued in the loop and handed to the view. Closing is a small protocol: the page is asked
 * first, and a timer, a failed delivery or the death of the page's process ends the wait. The
 * window must be created before the loop runs, and the command handler attached before the page's
 * calls can be answered.
 */
#include "host/gtk/window_host.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/language.hpp"
#include "host/gtk/opener.hpp"

namespace host::gtk {

// ---------------------------------------------------------------- desktop services
// The file chooser the window hands its requests to; the opener and the
// file manager are in opener.hpp.

namespace {

// Anything but an array leaves the chooser without filters, and entries that are not objects are
// passed over, so one malformed entry does not lose the rest.
void add_filters(GtkFileChooser* chooser, const base::Json& filters) {
  if (!filters.is_array()) return;
  for (const auto& f : filters) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    auto name = f.value("name", std::string());
    if (!name.empty()) gtk_file_filter_set_name(filter, name.c_str());
    if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array()) {
      for (const auto& e : *ex) {
        if (!e.is_string()) continue;
        std::string ext = e.get<std::string>();
        // A bare star has to match names without a dot too; the general path below would make
        // "*.*" of it and miss a file such as "Makefile".
        if (ext == "*") {
          gtk_file_filter_add_pattern(filter, "*");
          continue;
        }
        // Patterns are matched with regard to case, so both spellings are added: "png" gives
        // "*.png" and "*.PNG", while "7" is the same in both and gives one pattern. The ASCII
        // functions keep the result independent of the locale.
        std::string lower, upper;
        for (char c : ext) {
          lower.push_back(static_cast<char>(g_ascii_tolower(c)));
          upper.push_back(static_cast<char>(g_ascii_toupper(c)));
        }
        gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
        if (upper != lower) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
      }
    }
    // A new filter has a floating reference, which the chooser takes over here; it must not be
    // unreferenced afterwards.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// What a dialog needs after show_file_dialog has returned. It is allocated there and freed by
// on_dialog_response.
struct DialogCtx {
  std::function<void(base::Result<base::Json>)> respond;
  bool multiple;
};

// Takes ownership of the context, so it must run once per dialog; destroying the dialog below sees
// to that. Any response but accept leaves the answer null, also when several files could be
// chosen: cancelling gives null, not an empty array.
void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCtx> ctx(static_cast<DialogCtx*>(data));
  base::Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (ctx->multiple) {
      answer = base::Json::array();
      // The list and each name in it belong to the caller, so the names are freed one by one and
      // the list after them.
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* l = files; l; l = l->next) {
        answer.push_back(std::string(static_cast<char*>(l->data)));
        g_free(l->data);
      }
      g_slist_free(files);
    } else if (gchar* f = gtk_file_chooser_get_filename(chooser)) {
      answer = std::string(f);
      g_free(f);
    }
  }
  // The names are already copied out, so the dialog can go before the answer is given; the
  // receiver then runs with no modal dialog left in its way.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  ctx->respond(answer);
}

// A modal file chooser over `parent` (may be null); gives the chosen path,
// the chosen paths when several may be chosen, or null when none was.
void show_file_dialog(GtkWindow* parent, const core::DialogRequest& request,
                      std::function<void(base::Result<base::Json>)> respond) {
  // Saving wins over the other two options: a request with save, directory and multiple all set
  // opens a plain save dialog for one name.
  bool save = request.save;
  bool directory = !save && request.directory;
  bool multiple = !save && request.multiple;
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                 : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, request.filters);
  const std::string& def = request.default_path;
  if (!def.empty()) {
    std::error_code ec;
    std::filesystem::path p(def);
    // An existing directory is simply opened. Otherwise a save of "/tmp/new.txt" opens "/tmp" and
    // proposes "new.txt", and a bare "new.txt" sets the name alone; an open dialog selects the
    // file itself. With the error code passed, a path that cannot be examined counts as no
    // directory instead of throwing.
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (save) {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Ownership passes to the response handler. The dialog is shown without waiting, so this
  // function returns before there is an answer.
  auto* ctx = new DialogCtx{std::move(respond), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(&on_dialog_response), ctx);
  gtk_widget_show(dialog);
}

// ---------------------------------------------------------------- the window

constexpr int kCloseFallbackMs = 3000;

// A small rounded-square icon, made in memory (32 x 32 RGBA).
GdkPixbuf* make_icon() {
  constexpr int n = 32;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, n, n);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  // Rows may be padded, so a row starts at y * stride, not at y * n * 4.
  int stride = gdk_pixbuf_get_rowstride(pb);
  const double r = 7.0;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      guchar* p = px + y * stride + x * 4;
      // The nearest point of the inner square from 7 to 24 is the centre for the corner test; a
      // pixel within that range on one axis has distance 0 there. At (2, 2) the centre is (7, 7)
      // and 25 + 25 = 50 exceeds 49, so the pixel is transparent; at (3, 2), 16 + 25 = 41 keeps
      // it.
      double cx = x < r ? r : (x > n - 1 - r ? n - 1 - r : x);
      double cy = y < r ? r : (y > n - 1 - r ? n - 1 - r : y);
      double dx = x - cx, dy = y - cy;
      bool inside = dx * dx + dy * dy <= r * r;
      // The white mark is an upright bar and two diagonals that meet beside it, the upper bounded
      // by x + y, the lower by x - y.
      bool mark = (x >= 9 && x <= 12 && y >= 7 && y <= 24) || (x + y >= 27 && x + y <= 31 && x >= 12 && y <= 16) ||
                  (x - y >= -3 && x - y <= 1 && x >= 13 && y >= 15 && y <= 24);
      p[0] = mark ? 255 : 52;
      p[1] = mark ? 255 : 98;
      p[2] = mark ? 255 : 214;
      p[3] = inside ? 255 : 0;
    }
  }
  return pb;
}

}  // namespace

// The GTK and GLib callbacks, nested so that they reach the host's private members. They get a
// plain pointer to the host, which keeps nothing alive; the host's destructor therefore removes
// the timer and destroys the window.
struct WindowHost::Impl {
  // Ends a close that is under way before the window goes, so that the fallback cannot fire later.
  // Destroying the widget runs on_destroy, which clears window_ and quits the loop.
  static void destroy_window(WindowHost* self) {
    if (self->close_timer_) {
      g_source_remove(self->close_timer_);
      self->close_timer_ = 0;
    }
    self->close_pending_ = false;
    if (self->window_) gtk_widget_destroy(self->window_);
  }

  static gboolean on_close_fallback(gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first; otherwise
    // destroy_window would try to remove the source that is running.
    self->close_timer_ = 0;
    if (self->close_pending_) destroy_window(self);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    self->deliver_close_request();
    return TRUE;  // the window stays until the page or the fallback destroys it
  }

  // Reached however the window is destroyed, the host's destructor included. Clearing window_ is
  // what makes the later null checks in the other methods hold.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    self->window_ = nullptr;
    self->loop_.quit(0);
  }

  static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                    gpointer user) {
    auto* self = static_cast<WindowHost*>(user);
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return;
    base::Json paths = base::Json::array();
    for (gchar** u = uris; *u; ++u) {
      gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
      if (file) {
        paths.push_back(std::string(file));
        g_free(file);
      }
    }
    g_strfreev(uris);
    if (!paths.empty()) self->emit("window:drag-drop", base::Json{{"paths", paths}});
  }

};

// view_ is still null here. The callback reads it when called, so create() must set it before the
// loop delivers anything.
WindowHost::WindowHost() : loop_([this](const std::string& calls) { view_->deliver(calls); }) {}

// The shorter overloads each fill in one default, the embedded assets, the configuration built
// from assets, then the default reload rule, and end in the last one.
std::shared_ptr<WindowHost> WindowHost::create(const std::string& data_dir) {
  return create(data_dir, embedded_assets());
}

std::shared_ptr<WindowHost> WindowHost::create(const std::string& data_dir, std::span<const Asset> assets) {
  return create(data_dir, build_app_config(assets));
}

std::shared_ptr<WindowHost> WindowHost::create(const std::string& data_dir, AppConfig config) {
  return create(data_dir, std::move(config), ReloadRule());
}

std::shared_ptr<WindowHost> WindowHost::create(const std::string& data_dir, AppConfig config, ReloadRule rule) {
  std::shared_ptr<WindowHost> self(new WindowHost());
  // Moved into the host before the view is made, because the view keeps a reference to the
  // configuration and not a copy.
  self->config_ = std::move(config);
  const AppConfig& cfg = self->config_;

  // The host owns the view and the view owns these handlers; a shared pointer in them would be a
  // cycle that keeps the host alive for good.
  std::weak_ptr<WindowHost> weak = self;
  WebView::Handlers handlers;
  handlers.call = [weak](const std::string& cmd, const base::Json& args, WebView::Reply reply) {
    if (auto host = weak.lock()) return host->page_call(cmd, args, std::move(reply));
    // With the host gone the call is still answered, with the same error as an unknown command, so
    // the page is not left waiting.
    reply(base::err(core::command_not_found_error(cmd)));
  };
  handlers.process_gone = [weak] {
    // A page that has gone cannot hold a close back.
    if (auto host = weak.lock(); host && host->close_pending_) Impl::destroy_window(host.get());
  };
  handlers.stopped = [weak] {
    // Not inside the view's own signal: the view goes with the message.
    if (auto host = weak.lock())
      host->post([weak] {
        if (auto alive = weak.lock()) alive->show_page_stopped();
      });
  };
  self->view_ = std::make_unique<WebView>(data_dir, self->config_, std::move(handlers), std::move(rule));
  GtkWidget* view = GTK_WIDGET(self->view_->widget());
  g_signal_connect(view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data_received), self.get());
  // GTK has made the shared session-bus connection for its drop targets by
  // now, when the session has a bus: it is made quiet at once.
  hold_session_bus();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  self->window_ = window;
  gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  GdkPixbuf* icon = make_icon();
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  // The window holds its own reference to the icon, so the one from make_icon is given up.
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete_event), self.get());
  g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), self.get());

  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  // Kept for set_theme, which returns to this value when the theme is neither "dark" nor "light".
  self->initial_dark_ = dark;
  return self;
}

WindowHost::~WindowHost() {
  // The timer's callback holds a plain pointer to this object, so it must not outlive it.
  if (close_timer_) g_source_remove(close_timer_);
  // Runs on_destroy while the members still exist, as that callback uses loop_.
  if (window_) gtk_widget_destroy(window_);
}

void WindowHost::attach(core::CommandHandler handler) { handler_ = std::move(handler); }

void WindowHost::show_and_load() {
  show();
  start_loading();
}

void WindowHost::start_loading() { view_->load(); }

void WindowHost::show() {
  if (!window_) return;
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void WindowHost::post(std::function<void()> fn) { loop_.post(std::move(fn)); }

// The event becomes script text here, so later changes to the payload do not reach it; the loop
// hands the text on to the view.
void WindowHost::emit(const std::string& event, const base::Json& payload) {
  loop_.post_event(event_call(event, payload));
}

void WindowHost::exit(int code) {
  post([weak = weak_from_this(), code] {
    if (auto self = weak.lock()) self->loop_.quit(code);
  });
}

void WindowHost::restart() {
  post([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      // Set before the loop quits. The exit code is 0, as for a closed window, so the flag is what
      // tells the two apart.
      self->restart_ = true;
      self->loop_.quit(0);
    }
  });
}

int WindowHost::run() { return loop_.run(); }

// Takes the same way as the window's own close button, so the page is asked here too.
void WindowHost::request_close() {
  if (window_) Impl::on_delete_event(window_, nullptr, this);
}

void WindowHost::terminate_web_process() { view_->terminate_process(); }

void WindowHost::show_page_stopped() {
  // This comes through the queue, so the window may have been destroyed since it was posted.
  if (!window_) return;
  // The view goes (nothing is delivered to it any more; a close now closes
  // at once), a plain message in the language of the core's messages takes
  // its place.
  if (GtkWidget* view = GTK_WIDGET(view_->widget())) gtk_widget_destroy(view);
  const std::string text(page_stopped_message(core::language::message_locale()));
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_widget_set_name(label, "page-stopped");
  gtk_widget_set_margin_start(label, 48);
  gtk_widget_set_margin_end(label, 48);
  // A window holds a single child, so this works only because the view was destroyed above.
  gtk_container_add(GTK_CONTAINER(window_), label);
  gtk_widget_show(label);
}

// Asks the page whether to close. If the confirmation comes after 200 ms, the timer is removed and
// the window stays until the page has it destroyed; if none comes, the fallback destroys it at
// 3000 ms. If the page's process or the view is gone there is nobody to ask, and the window goes
// at once.
void WindowHost::deliver_close_request() {
  if (!window_) return;
  if (view_->process_gone() || !view_->widget()) {
    Impl::destroy_window(this);
    return;
  }
  if (close_pending_) return;  // one delivery at a time; its fallback still runs
  // The flag and the timer are set before the delivery, so that the confirmation finds them
  // whenever it comes.
  close_pending_ = true;
  close_timer_ = g_timeout_add(kCloseFallbackMs, &Impl::on_close_fallback, this);
  view_->deliver_confirmed("window:close-requested", nullptr, [weak = weak_from_this()](bool delivered) {
    auto self = weak.lock();
    if (!self) return;
    if (!delivered) {
      // Not delivered: nothing can hold the close back.
      if (self->close_pending_) Impl::destroy_window(self.get());
      return;
    }
    // Delivered: the page decides (window.destroy).
    if (self->close_timer_) {
      g_source_remove(self->close_timer_);
      self->close_timer_ = 0;
    }
    // Clearing the flag lets a later close request ask the page again, for example after it chose
    // to stay open.
    self->close_pending_ = false;
  });
}

void WindowHost::page_call(const std::string& cmd, const base::Json& args, WebView::Reply reply) {
  if (!handler_) return reply(base::err(core::command_not_found_error(cmd)));
  // A reply given here and now (a command answered on the spot) leaves
  // after the events and answers produced before it; one given later
  // comes through the queue, in its place.
  auto respond = [reply = std::move(reply), weak = weak_from_this()](core::Answer answer) {
    // Skipped while the loop is already draining, which would otherwise start a drain within a
    // drain.
    if (auto host = weak.lock(); host && !host->loop_.draining()) host->loop_.drain();
    reply(answer);
  };
  // False means the handler does not know the command and has not replied; the error is then the
  // one answer the page gets.
  if (!handler_(cmd, args, respond)) respond(base::err(core::command_not_found_error(cmd)));
}

void WindowHost::minimize_window() {
  if (window_) gtk_window_iconify(GTK_WINDOW(window_));
}

// Closes without asking the page, and also ends a close request still waiting for its
// confirmation.
void WindowHost::destroy_window() {
  if (window_) Impl::destroy_window(this);
}

void WindowHost::set_theme(const std::string& theme) {
  gboolean dark = theme == "dark" ? TRUE : theme == "light" ? FALSE : static_cast<gboolean>(initial_dark_);
  // Setting it, even to the value it has, makes GTK load its theme again on
  // this thread (tens of milliseconds, at start-up while the first frame is
  // on its way): only a change is set.
  GtkSettings* settings = gtk_settings_get_default();
  gboolean current = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
  // A gboolean is an int, so both sides are reduced to true or false first; two different nonzero
  // values count as equal.
  if (!current != !dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

base::Status WindowHost::open_url(const std::string& url) {
  return show_uri(window_ ? GTK_WINDOW(window_) : nullptr, url.c_str(), "cannot open the address");
}

base::Status WindowHost::open_path(const std::string& path, bool reveal) {
  return open_local_path(window_ ? GTK_WINDOW(window_) : nullptr, path, reveal);
}

void WindowHost::reveal_path(const std::string& path, std::function<void(base::Status)> done) {
  reveal_in_file_manager(
      path,
      [weak = weak_from_this()]() -> std::optional<GtkWindow*> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        return self->window_ ? GTK_WINDOW(self->window_) : nullptr;
      },
      std::move(done));
}

void WindowHost::file_dialog(const core::DialogRequest& request,
                             std::function<void(base::Result<base::Json>)> respond) {
  show_file_dialog(window_ ? GTK_WINDOW(window_) : nullptr, request, std::move(respond));
}

void WindowHost::run_javascript(const std::string& body, std::function<void(base::Result<std::string>)> done) {
  view_->run_javascript(body, std::move(done));
}

}  // namespace host::gtk
