/*
 * Shows GTK file choosers and asks the desktop's file manager over D-Bus to reveal an item, both
 * without blocking the caller. Each operation keeps its callback in a heap object that travels
 * through GLib as a raw user-data pointer, and the handler that receives it takes ownership again.
 * A dialog answers from its response signal. A reveal goes from show_in_file_manager to on_bus and
 * on to on_show_items, and reports false as soon as a step fails.
 */
#include "host/gtk/desktop.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace host::gtk {

namespace {

void add_filters(GtkFileChooser* chooser, const base::Json& filters) {
  // Filters that are not an array, and entries of the wrong type inside one, are skipped rather
  // than reported.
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
        // Patterns are matched with regard to case, so both spellings are added: "png" gives
        // "*.png" and "*.PNG". An extension without letters, such as "001", gives one pattern
        // only.
        std::string lower, upper;
        for (char c : ext) {
          lower.push_back(static_cast<char>(g_ascii_tolower(c)));
          upper.push_back(static_cast<char>(g_ascii_toupper(c)));
        }
        gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
        if (upper != lower) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
      }
    }
    // The chooser takes ownership of the filter, so it is not released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

struct DialogCtx {
  std::function<void(base::Result<base::Json>)> respond;
  bool multiple;
};

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  // Takes back the context allocated in show_file_dialog and frees it on return. This handler must
  // therefore run once per dialog, which destroying the dialog below ensures.
  std::unique_ptr<DialogCtx> ctx(static_cast<DialogCtx*>(data));
  // The answer stays null unless the user accepts; cancelling and closing the window look the same
  // to the caller. On acceptance it is an array of paths if multiple was set, even for one file,
  // and otherwise a single string.
  base::Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (ctx->multiple) {
      answer = base::Json::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* l = files; l; l = l->next) {
        // The list and its strings belong to the caller: each name is copied and freed here, the
        // list itself after the loop.
        answer.push_back(std::string(static_cast<char*>(l->data)));
        g_free(l->data);
      }
      g_slist_free(files);
    } else if (gchar* f = gtk_file_chooser_get_filename(chooser)) {
      answer = std::string(f);
      g_free(f);
    }
  }
  // Destroyed before responding, so the dialog is already gone when the callback runs.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  ctx->respond(answer);
}

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr int kFileManagerTimeoutMs = 10000;

// The session bus's address, or nothing when the session has none. No bus
// is started for the call (GLib would launch one for an X session without
// a bus, left running after the program).
std::optional<std::string> session_bus_address() {
  if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
  if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::error_code ec;
    auto socket = std::filesystem::path(runtime) / "bus";
    if (std::filesystem::is_socket(socket, ec)) {
      // Characters with a meaning in D-Bus addresses have to be escaped; a comma in the path would
      // otherwise end the value.
      gchar* escaped = g_dbus_address_escape_value(socket.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return std::nullopt;
}

// State of one reveal request, owned by one step at a time: release() hands it to the next
// asynchronous call, whose handler wraps it in a unique_ptr again. Whichever handler ends the
// request calls done, and the destructor then closes the connection.
struct RevealJob {
  std::string uri;
  std::function<void(bool shown)> done;
  GDBusConnection* bus = nullptr;

  ~RevealJob() {
    if (bus) {
      // The connection was opened for this job alone and is not GLib's shared one, so it is closed
      // here. The close runs asynchronously and its result is ignored.
      g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
};

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
  GError* error = nullptr;
  // A null reply covers every failure, including no file manager answering within the 10 seconds
  // of kFileManagerTimeoutMs.
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    g_error_free(error);
    return job->done(false);
  }
  g_variant_unref(reply);
  job->done(true);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
  GError* error = nullptr;
  job->bus = g_dbus_connection_new_for_address_finish(result, &error);
  if (!job->bus) {
    g_error_free(error);
    return job->done(false);
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", job->uri.c_str());
  // Read out before the call below: its arguments are evaluated in no fixed order, and once
  // job.release() has run, job is null and job->bus could not be read.
  GDBusConnection* bus = job->bus;
  g_dbus_connection_call(bus, kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
                         g_variant_new("(ass)", &uris, ""), G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE,
                         kFileManagerTimeoutMs, nullptr, &on_show_items, job.release());
}

}  // namespace

void show_file_dialog(GtkWindow* parent, const core::DialogRequest& request,
                      std::function<void(base::Result<base::Json>)> respond) {
  // Saving takes precedence: with save set, the directory and multiple requests are ignored.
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
    // An existing directory is opened as the starting folder. Otherwise a save path is split,
    // "/tmp/a.txt" giving the folder "/tmp" and the suggested name "a.txt", because the file need
    // not exist yet; an open path is preselected whole. The error code keeps an unreadable path
    // from throwing.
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
  // Freed by on_dialog_response. The function returns once the dialog is shown, and respond is
  // called later from the main loop.
  auto* ctx = new DialogCtx{std::move(respond), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(&on_dialog_response), ctx);
  gtk_widget_show(dialog);
}

void show_in_file_manager(const std::string& path, std::function<void(bool shown)> done) {
  auto job = std::make_unique<RevealJob>();
  job->done = std::move(done);
  std::error_code ec;
  // g_filename_to_uri needs an absolute path, so a relative one is resolved against the current
  // directory first.
  auto absolute = std::filesystem::absolute(path, ec);
  auto address = session_bus_address();
  // An item that is not there cannot be shown: the caller opens its folder
  // instead.
  if (ec || !address || !std::filesystem::exists(absolute, ec)) return job->done(false);
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
  if (!uri) return job->done(false);
  job->uri = uri;
  g_free(uri);
  // The message bus flag makes GLib register with the bus while connecting, which is needed before
  // the bus passes calls on to the file manager.
  g_dbus_connection_new_for_address(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &on_bus, job.release());
}

}  // namespace host::gtk
