#include "host/gtk/window_host.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/language.hpp"

namespace host::gtk {

// ---------------------------------------------------------------- desktop services
// The file chooser and the file manager the window hands its requests to.

namespace {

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
        if (ext == "*") {
          gtk_file_filter_add_pattern(filter, "*");
          continue;
        }
        std::string lower, upper;
        for (char c : ext) {
          lower.push_back(static_cast<char>(g_ascii_tolower(c)));
          upper.push_back(static_cast<char>(g_ascii_toupper(c)));
        }
        gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
        if (upper != lower) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

struct DialogCtx {
  std::function<void(base::Result<base::Json>)> respond;
  bool multiple;
};

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCtx> ctx(static_cast<DialogCtx*>(data));
  base::Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (ctx->multiple) {
      answer = base::Json::array();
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
  gtk_widget_destroy(GTK_WIDGET(dialog));
  ctx->respond(answer);
}

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr int kFileManagerTimeoutMs = 10000;
// A bus that takes the connection but never answers (a hung daemon) holds
// the reveal no longer than this: its folder opens instead.
constexpr unsigned kBusConnectLimitMs = 5000;

// The session bus's address, or nothing when the session has none. No bus
// is started for the call (GLib would launch one for an X session without
// a bus, left running after the program).
std::optional<std::string> session_bus_address() {
  if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
  if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::error_code ec;
    auto socket = std::filesystem::path(runtime) / "bus";
    if (std::filesystem::is_socket(socket, ec)) {
      gchar* escaped = g_dbus_address_escape_value(socket.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return std::nullopt;
}

// The process's shared session-bus connection (the one g_bus_get gives)
// is made by whichever part asks first: GTK for its portals, WebKit, GIO
// for the notice of each application it launches. GDBus makes it raising
// SIGTERM in the program when the bus goes away. The program ends by its
// window and its own signal handling, not by a bus that closes: the
// connection is taken here, within a limit, told to stay quiet, and held,
// so that every later user gets this one. Once it has closed it is let go
// and the next request takes the bus afresh.
class SharedSessionBus {
 public:
  // Calls `then(silent)` once the connection is held or cannot be had;
  // `silent` when the bus took the connection but did not answer within the
  // limit (GIO's own requests for it would wait on it without one).
  static void hold(std::function<void(bool silent)> then) {
    if (held_ && !g_dbus_connection_is_closed(held_)) return then(false);
    g_clear_object(&held_);
    if (!session_bus_address()) return then(false);
    auto* request = new Request{std::move(then), g_cancellable_new(), 0};
    request->limit = g_timeout_add(kBusConnectLimitMs, &on_limit, request);
    g_bus_get(G_BUS_TYPE_SESSION, request->cancel, &on_bus, request);
  }

  // After GIO made use of the bus on its own: the connection it made, if
  // it made one, is quiet and held too. It is there at once: GIO holds it
  // until its launch notice is flushed.
  static void quiet_after_use() {
    if (held_ && !g_dbus_connection_is_closed(held_)) return;
    g_clear_object(&held_);
    if (!session_bus_address()) return;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) keep(bus);
  }

 private:
  struct Request {
    std::function<void(bool)> then;
    GCancellable* cancel;
    guint limit;
  };

  static void keep(GDBusConnection* bus) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_clear_object(&held_);
    held_ = bus;
  }

  // The caller goes on at the limit; the attempt, cancelled, ends on its
  // own (GDBus's first call on a new connection does not heed the
  // cancellation, and has a limit of its own).
  static gboolean on_limit(gpointer data) {
    auto* request = static_cast<Request*>(data);
    request->limit = 0;
    g_cancellable_cancel(request->cancel);
    if (auto then = std::exchange(request->then, nullptr)) then(true);
    return G_SOURCE_REMOVE;
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Request> request(static_cast<Request*>(data));
    if (request->limit) g_source_remove(request->limit);
    g_object_unref(request->cancel);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (bus) keep(bus);
    else g_error_free(error);
    if (auto then = std::exchange(request->then, nullptr)) then(false);
  }

  static inline GDBusConnection* held_ = nullptr;
};

// Hands a URI to the desktop's application for it.
base::Status show_uri(GtkWindow* parent, const char* uri, const char* what) {
  GError* error = nullptr;
  bool ok = gtk_show_uri_on_window(parent, uri, GDK_CURRENT_TIME, &error);
  SharedSessionBus::quiet_after_use();
  if (ok) return {};
  std::string text = error ? error->message : what;
  if (error) g_error_free(error);
  return base::err(text);
}

// Expands the field codes of a desktop entry's Exec line for one local
// file. As GIO does, the file's path stands for its URI too.
std::vector<std::string> expand_exec(const char* exec, const std::string& path) {
  std::vector<std::string> out;
  gchar** argv = nullptr;
  if (!exec || !g_shell_parse_argv(exec, nullptr, &argv, nullptr)) return out;
  for (gchar** a = argv; *a; ++a) {
    std::string arg = *a, expanded;
    bool dropped = false;
    for (std::size_t i = 0; i < arg.size(); ++i) {
      if (arg[i] != '%' || i + 1 == arg.size()) {
        expanded.push_back(arg[i]);
        continue;
      }
      char code = arg[++i];
      if (code == 'f' || code == 'F' || code == 'u' || code == 'U') expanded += path;
      else if (code == '%') expanded.push_back('%');
      // The icon, name and entry codes and the deprecated ones: an argument
      // made of one alone is left out.
      else if (arg.size() == 2) dropped = true;
    }
    if (!dropped) out.push_back(expanded);
  }
  g_strfreev(argv);
  return out;
}

// Opens a folder with the desktop's application for folders, started here
// rather than by GIO's launcher: that one waits on the session bus, without a
// limit, for its launch notice, and a bus that does not answer would hold the
// window with it.
base::Status open_folder_without_bus(GtkWindow* parent, const std::filesystem::path& folder) {
  GFile* file = g_file_new_for_path(folder.c_str());
  GError* error = nullptr;
  GAppInfo* app = g_file_query_default_handler(file, nullptr, &error);
  std::vector<std::string> args;
  if (app) args = expand_exec(g_app_info_get_commandline(app), folder.string());
  if (!app || args.empty()) {
    std::string text = error ? error->message : "no application opens the folder";
    if (error) g_error_free(error);
    if (app) g_object_unref(app);
    g_object_unref(file);
    return base::err(text);
  }
  GdkDisplay* display = parent ? gtk_widget_get_display(GTK_WIDGET(parent)) : gdk_display_get_default();
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(display);
  GList* files = g_list_append(nullptr, file);
  gchar* startup = g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(context), app, files);
  g_list_free(files);
  gchar** envp = g_get_environ();
  if (startup) envp = g_environ_setenv(envp, "DESKTOP_STARTUP_ID", startup, TRUE);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GPid pid = 0;
  bool ok = g_spawn_async(nullptr, argv.data(), envp,
                          static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                          nullptr, &pid, &error);
  if (ok) g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  else if (startup) g_app_launch_context_launch_failed(G_APP_LAUNCH_CONTEXT(context), startup);
  g_strfreev(envp);
  g_free(startup);
  g_object_unref(context);
  g_object_unref(app);
  g_object_unref(file);
  if (ok) return {};
  std::string text = error ? error->message : "cannot open the folder";
  if (error) g_error_free(error);
  return base::err(text);
}

enum class RevealOutcome { shown, not_shown, bus_silent };

struct RevealJob {
  std::string uri;
  std::function<void(RevealOutcome)> done;
  GDBusConnection* bus = nullptr;
  GCancellable* connecting = g_cancellable_new();
  guint connect_limit = 0;

  ~RevealJob() {
    if (connect_limit) g_source_remove(connect_limit);
    g_object_unref(connecting);
    if (bus) {
      g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
};

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    g_error_free(error);
    return job->done(RevealOutcome::not_shown);
  }
  g_variant_unref(reply);
  job->done(RevealOutcome::shown);
}

// The reveal goes on at the limit; the attempt, cancelled, ends on its own.
gboolean on_connect_limit(gpointer data) {
  auto* job = static_cast<RevealJob*>(data);
  job->connect_limit = 0;
  g_cancellable_cancel(job->connecting);
  if (auto done = std::exchange(job->done, nullptr)) done(RevealOutcome::bus_silent);
  return G_SOURCE_REMOVE;
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
  if (job->connect_limit) g_source_remove(job->connect_limit);
  job->connect_limit = 0;
  GError* error = nullptr;
  job->bus = g_dbus_connection_new_for_address_finish(result, &error);
  if (!job->done) {
    if (error) g_error_free(error);
    return;
  }
  if (!job->bus) {
    g_error_free(error);
    return job->done(RevealOutcome::not_shown);
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", job->uri.c_str());
  GDBusConnection* bus = job->bus;
  g_dbus_connection_call(bus, kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
                         g_variant_new("(ass)", &uris, ""), G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE,
                         kFileManagerTimeoutMs, nullptr, &on_show_items, job.release());
}

// A modal file chooser over `parent` (may be null); gives the chosen path,
// the chosen paths when several may be chosen, or null when none was.
void show_file_dialog(GtkWindow* parent, const core::DialogRequest& request,
                      std::function<void(base::Result<base::Json>)> respond) {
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
  auto* ctx = new DialogCtx{std::move(respond), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(&on_dialog_response), ctx);
  gtk_widget_show(dialog);
}

// Asks the file manager (org.freedesktop.FileManager1 on the session bus)
// to show the item on a connection of its own, closed once it has answered
// (the process's shared one keeps GIO's defaults). `done` gets not_shown when
// the item is not there, the session has no bus or no file manager answers,
// and bus_silent when the bus took the connection but did not answer within
// the limit.
void show_in_file_manager(const std::string& path, std::function<void(RevealOutcome)> done) {
  auto job = std::make_unique<RevealJob>();
  job->done = std::move(done);
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  auto address = session_bus_address();
  // An item that is not there cannot be shown: the caller opens its folder
  // instead.
  if (ec || !address || !std::filesystem::exists(absolute, ec)) return job->done(RevealOutcome::not_shown);
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
  if (!uri) return job->done(RevealOutcome::not_shown);
  job->uri = uri;
  g_free(uri);
  RevealJob* raw = job.release();
  raw->connect_limit = g_timeout_add(kBusConnectLimitMs, &on_connect_limit, raw);
  g_dbus_connection_new_for_address(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, raw->connecting, &on_bus, raw);
}

// ---------------------------------------------------------------- the window

constexpr int kCloseFallbackMs = 3000;

// A small rounded-square icon, made in memory (32 x 32 RGBA).
GdkPixbuf* make_icon() {
  constexpr int n = 32;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, n, n);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  const double r = 7.0;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      guchar* p = px + y * stride + x * 4;
      double cx = x < r ? r : (x > n - 1 - r ? n - 1 - r : x);
      double cy = y < r ? r : (y > n - 1 - r ? n - 1 - r : y);
      double dx = x - cx, dy = y - cy;
      bool inside = dx * dx + dy * dy <= r * r;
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

struct WindowHost::Impl {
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
    self->close_timer_ = 0;
    if (self->close_pending_) destroy_window(self);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    self->deliver_close_request();
    return TRUE;  // the window stays until the page or the fallback destroys it
  }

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

WindowHost::WindowHost() : loop_([this](const std::string& calls) { view_->deliver(calls); }) {}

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
  self->config_ = std::move(config);
  const AppConfig& cfg = self->config_;

  std::weak_ptr<WindowHost> weak = self;
  WebView::Handlers handlers;
  handlers.call = [weak](const std::string& cmd, const base::Json& args, WebView::Reply reply) {
    if (auto host = weak.lock()) return host->page_call(cmd, args, std::move(reply));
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
  SharedSessionBus::hold([](bool) {});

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
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete_event), self.get());
  g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), self.get());

  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  self->initial_dark_ = dark;
  return self;
}

WindowHost::~WindowHost() {
  if (close_timer_) g_source_remove(close_timer_);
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
      self->restart_ = true;
      self->loop_.quit(0);
    }
  });
}

int WindowHost::run() { return loop_.run(); }

void WindowHost::request_close() {
  if (window_) Impl::on_delete_event(window_, nullptr, this);
}

void WindowHost::terminate_web_process() { view_->terminate_process(); }

void WindowHost::show_page_stopped() {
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
  gtk_container_add(GTK_CONTAINER(window_), label);
  gtk_widget_show(label);
}

void WindowHost::deliver_close_request() {
  if (!window_) return;
  if (view_->process_gone() || !view_->widget()) {
    Impl::destroy_window(this);
    return;
  }
  if (close_pending_) return;  // one delivery at a time; its fallback still runs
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
    self->close_pending_ = false;
  });
}

void WindowHost::page_call(const std::string& cmd, const base::Json& args, WebView::Reply reply) {
  if (!handler_) return reply(base::err(core::command_not_found_error(cmd)));
  // A reply given here and now (a command answered on the spot) leaves
  // after the events and answers produced before it; one given later
  // comes through the queue, in its place.
  auto respond = [reply = std::move(reply), weak = weak_from_this()](core::Answer answer) {
    if (auto host = weak.lock(); host && !host->loop_.draining()) host->loop_.drain();
    reply(answer);
  };
  if (!handler_(cmd, args, respond)) respond(base::err(core::command_not_found_error(cmd)));
}

void WindowHost::minimize_window() {
  if (window_) gtk_window_iconify(GTK_WINDOW(window_));
}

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
  if (!current != !dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

base::Status WindowHost::open_url(const std::string& url) {
  return show_uri(window_ ? GTK_WINDOW(window_) : nullptr, url.c_str(), "cannot open the address");
}

base::Status WindowHost::open_path(const std::string& path, bool reveal) {
  std::filesystem::path target(path);
  // Revealing shows the folder that holds the item.
  if (reveal && target.has_parent_path()) target = target.parent_path();
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(std::filesystem::absolute(target).c_str(), nullptr, &error);
  if (!uri) {
    std::string text = error ? error->message : "cannot open the path";
    if (error) g_error_free(error);
    return base::err(text);
  }
  auto status = show_uri(window_ ? GTK_WINDOW(window_) : nullptr, uri, "cannot open the path");
  g_free(uri);
  return status;
}

void WindowHost::reveal_path(const std::string& path, std::function<void(base::Status)> done) {
  auto open_folder = [weak = weak_from_this(), path, done](bool bus_silent) {
    auto self = weak.lock();
    if (!self) return done(base::err("the window has gone"));
    if (!bus_silent) return done(self->open_path(path, true));
    std::filesystem::path folder = std::filesystem::absolute(path);
    if (folder.has_parent_path()) folder = folder.parent_path();
    done(open_folder_without_bus(self->window_ ? GTK_WINDOW(self->window_) : nullptr, folder));
  };
  // The shared connection is held (and quiet) before anything here or in
  // GIO uses the bus.
  SharedSessionBus::hold([path, done, open_folder](bool silent) {
    if (silent) return open_folder(true);
    show_in_file_manager(path, [done, open_folder](RevealOutcome outcome) {
      if (outcome == RevealOutcome::shown) return done({});
      // No file manager answered: the folder that holds the item opens.
      open_folder(outcome == RevealOutcome::bus_silent);
    });
  });
}

void WindowHost::file_dialog(const core::DialogRequest& request,
                             std::function<void(base::Result<base::Json>)> respond) {
  show_file_dialog(window_ ? GTK_WINDOW(window_) : nullptr, request, std::move(respond));
}

void WindowHost::run_javascript(const std::string& body, std::function<void(base::Result<std::string>)> done) {
  view_->run_javascript(body, std::move(done));
}

}  // namespace host::gtk
