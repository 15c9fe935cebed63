#include "host/gtk/opener.hpp"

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

namespace {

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

}  // namespace

void hold_session_bus() { SharedSessionBus::hold([](bool) {}); }

base::Status show_uri(GtkWindow* parent, const char* uri, const char* what) {
  GError* error = nullptr;
  bool ok = gtk_show_uri_on_window(parent, uri, GDK_CURRENT_TIME, &error);
  SharedSessionBus::quiet_after_use();
  if (ok) return {};
  std::string text = error ? error->message : what;
  if (error) g_error_free(error);
  return base::err(text);
}

base::Status open_local_path(GtkWindow* parent, const std::string& path, bool reveal) {
  std::filesystem::path target(path);
  // Revealing shows the folder that holds the item.
  if (reveal && target.has_parent_path()) target = target.parent_path();
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(std::filesystem::absolute(target).c_str(), nullptr, &error);
  if (uri) {
    // GIO itself, as GTK asks it for a window of no parent: over a parent
    // GTK launches on its own time and drops a failure (no application
    // for the file's type), answering as if the file had opened.
    GdkDisplay* display = parent ? gtk_widget_get_display(GTK_WIDGET(parent)) : gdk_display_get_default();
    GdkAppLaunchContext* context = gdk_display_get_app_launch_context(display);
    gdk_app_launch_context_set_timestamp(context, GDK_CURRENT_TIME);
    const bool ok = g_app_info_launch_default_for_uri(uri, G_APP_LAUNCH_CONTEXT(context), &error);
    g_object_unref(context);
    SharedSessionBus::quiet_after_use();
    g_free(uri);
    if (ok) return {};
  }
  // The page shows the text as it stands: it names what was to be opened,
  // in the user's language where the desktop has no application for it.
  std::string reason = !error ? "cannot open the path"
                       : g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)
                           ? core::translate_message("backend.app.openNoApplication")
                           : error->message;
  if (error) g_error_free(error);
  return base::err(core::translate_message("backend.app.openFailed", {{"path", target.string()}, {"reason", reason}}));
}

void reveal_in_file_manager(const std::string& path, ParentWindow parent, std::function<void(base::Status)> done) {
  auto open_folder = [parent = std::move(parent), path, done](bool bus_silent) {
    auto window = parent();
    if (!window) return done(base::err("the window has gone"));
    if (!bus_silent) return done(open_local_path(*window, path, true));
    std::filesystem::path folder = std::filesystem::absolute(path);
    if (folder.has_parent_path()) folder = folder.parent_path();
    done(open_folder_without_bus(*window, folder));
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

}  // namespace host::gtk
