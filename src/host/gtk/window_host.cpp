#include "host/gtk/window_host.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cerrno>
#include <pthread.h>

#include <cstdio>
#include <optional>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "core/request.hpp"
#include "core/settings.hpp"
#include "platform/paths.hpp"
#include "platform/relaunch.hpp"
#include "host/gtk/assets.hpp"

namespace host::gtk {

namespace {

constexpr const char* kChannel = "kelvaro";
constexpr int kCloseFallbackMs = 3000;

// Injected before any page script, into the top frame only.
constexpr const char* kBridgeScript = R"JS((function () {
  if (window.top !== window || window.__KELVARO_HOST__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.kelvaro;
  if (!channel) return;
  var listeners = Object.create(null);
  var nextId = 1;
  function text(e) {
    if (typeof e === "string") return e;
    return String(e && e.message !== undefined ? e.message : e);
  }
  function invoke(cmd, args) {
    var message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args, top: window.top === window });
    } catch (e) {
      return Promise.reject(text(e));
    }
    return channel.postMessage(message).then(function (reply) {
      var answer = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
      return answer.ok;
    }, function (e) {
      throw text(e);
    });
  }
  function listen(event, handler) {
    var name = String(event);
    var id = nextId++;
    (listeners[name] || (listeners[name] = new Map())).set(id, handler);
    return Promise.resolve(function unlisten() {
      var m = listeners[name];
      if (m) m.delete(id);
    });
  }
  function deliver(name, payload) {
    var m = listeners[name];
    if (!m) return;
    Array.from(m.values()).forEach(function (h) {
      try { h(payload); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, "__KELVARO_HOST__", {
    value: Object.freeze({ invoke: invoke, listen: listen }), writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, "__KELVARO_DELIVER__", {
    value: deliver, writable: false, configurable: false, enumerable: false
  });
})();)JS";

// One delivery, as a call of `d` (the page's deliver function).
std::string event_call(const std::string& event, const base::Json& payload) {
  return "d(" + base::dump_json(base::Json(event)) + "," + base::dump_json(payload) + ");";
}

// Any number of deliveries in one evaluation; each event still reaches each
// listener on its own, in order (a listener that throws stops no other).
std::string deliveries_script(const std::string& calls) {
  return "(function(d){if(!d)return;" + calls + "})(window.__KELVARO_DELIVER__);";
}

std::string event_script(const std::string& event, const base::Json& payload) {
  return deliveries_script(event_call(event, payload));
}

bool own_page_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string_view origin(kOrigin);
  return u.size() > origin.size() && u.substr(0, origin.size()) == origin && u[origin.size()] == '/';
}

bool allowed_navigation(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return own_page_uri(uri) || u == "about:blank" || u == "about:srcdoc";
}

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

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void send_reply(PendingReply pending, const core::Answer& answer) {
  base::Json envelope = base::Json::object();
  if (answer.ok()) {
    envelope["ok"] = answer.value();
  } else {
    envelope["error"] = answer.error();
  }
  std::string text = base::dump_json(envelope);
  JSCValue* value = jsc_value_new_string(pending.context, text.c_str());
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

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

}  // namespace

struct WindowHost::Impl {
  static gboolean on_drain(gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    self->drain();
    return G_SOURCE_REMOVE;
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    const AppConfig& config = static_cast<WindowHost*>(data)->config_;
    auto table = config.assets;
    const char* path = webkit_uri_scheme_request_get_path(request);
    const Asset* asset = find_asset(table, path ? path : "/");
    if (!asset) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page is embedded");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->mime);
    // Once custom headers are set, Content-Type must be among them too, or
    // style sheets are refused.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->mime);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (is_html(*asset)) {
      const std::string* policy = config.policy_for(asset->path);
      std::string made = policy ? std::string() : content_security_policy(table, *asset);
      soup_message_headers_append(headers, "Content-Security-Policy", policy ? policy->c_str() : made.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    PendingReply pending{webkit_script_message_reply_ref(reply),
                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    auto refuse = [&](const std::string& text) { send_reply(pending, base::err(text)); };

    // Only the main frame of our own page may call.
    if (!self->view_ || !own_page_uri(webkit_web_view_get_uri(self->view_))) {
      refuse("calls are accepted only from the application's own page");
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      refuse("invalid call");
      return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    auto request = core::request::parse_object(raw ? raw : "");
    g_free(raw);
    if (!request) {
      refuse(request.error());
      return TRUE;
    }
    auto call = core::request::read_call(*request);
    if (!call) {
      refuse(call.error());
      return TRUE;
    }
    if (auto top = request->find("top"); top == request->end() || *top != true) {
      refuse("calls are accepted only from the main frame");
      return TRUE;
    }
    const std::string cmd = std::move(call->cmd);
    const base::Json args = std::move(call->args);

    // A reply given here and now (a command answered on the spot) leaves
    // after the events and answers produced before it; one given later
    // comes through the queue, in its place.
    auto respond = [pending, weak = self->weak_from_this()](core::Answer answer) {
      if (auto host = weak.lock(); host && !host->draining_) host->drain();
      send_reply(pending, answer);
    };
    if (!self->handler_) {
      refuse(core::command_not_found_error(cmd));
      return TRUE;
    }
    if (!self->handler_(cmd, args, respond)) respond(base::err(core::command_not_found_error(cmd)));
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      if (!allowed_navigation(webkit_uri_request_get_uri(req))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    if (event == WEBKIT_LOAD_STARTED) self->loaded_ = false;
    if (event == WEBKIT_LOAD_FINISHED) self->loaded_ = true;
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    self->web_process_gone_ = true;
    // A page that has gone cannot hold a close back.
    if (self->close_pending_) Impl::destroy_window(self);
  }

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

  struct CloseDelivery {
    std::weak_ptr<WindowHost> host;
  };

  static void on_close_delivered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CloseDelivery> delivery(static_cast<CloseDelivery*>(data));
    GError* error = nullptr;
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (v) g_object_unref(v);
    auto self = delivery->host.lock();
    if (!self) {
      if (error) g_error_free(error);
      return;
    }
    if (error) {
      // Not delivered: nothing can hold the close back.
      g_error_free(error);
      if (self->close_pending_) destroy_window(self.get());
      return;
    }
    // Delivered: the page decides (window.destroy).
    if (self->close_timer_) {
      g_source_remove(self->close_timer_);
      self->close_timer_ = 0;
    }
    self->close_pending_ = false;
  }

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    self->deliver_close_request();
    return TRUE;  // the window stays until the page or the fallback destroys it
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->quit(0);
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

  struct DialogCtx {
    std::function<void(base::Result<base::Json>)> respond;
    bool multiple;
  };

  static void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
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
};

std::shared_ptr<WindowHost> WindowHost::create(const std::string& data_dir) {
  return create(data_dir, embedded_assets());
}

std::shared_ptr<WindowHost> WindowHost::create(const std::string& data_dir, std::span<const Asset> assets) {
  return create(data_dir, build_app_config(assets));
}

std::shared_ptr<WindowHost> WindowHost::create(const std::string& data_dir, AppConfig config) {
  std::shared_ptr<WindowHost> self(new WindowHost());
  self->config_ = std::move(config);
  const AppConfig& cfg = self->config_;

  std::string web_data = (std::filesystem::path(data_dir) / "webview").string();
  std::string web_cache = (std::filesystem::path(g_get_user_cache_dir()) / platform::paths::kAppIdentifier / "webview").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", web_data.c_str(),
                                                                   "base-cache-directory", web_cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The page's "auto" language is the one the core's messages follow, read
  // from the same locale variables. WebKit alone takes the process locale,
  // which is "C" when the user's locale was never generated and ignores a
  // LANGUAGE list.
  std::vector<std::string> languages = platform::paths::preferred_languages();
  if (!languages.empty()) {
    std::vector<const char*> list;
    for (const auto& language : languages) list.push_back(language.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, list.data());
  }
  webkit_web_context_register_uri_scheme(context, kScheme, &Impl::on_scheme, self.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(content, "script-message-with-reply-received::kelvaro", G_CALLBACK(&Impl::on_message), self.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  self->view_ = view;

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page is flat (panels, text, small transitions): painted without
  // accelerated compositing its web process keeps about half the memory, and
  // where GL is software (no GPU, a remote or virtual display) the first
  // frame no longer waits for the compositor's shaders to be compiled.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), self.get());
  g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), self.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), self.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), self.get());
  g_signal_connect(view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data_received), self.get());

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
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete_event), self.get());
  g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), self.get());

  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  self->initial_dark_ = dark;
  return self;
}

WindowHost::~WindowHost() {
  {
    std::lock_guard lock(mu_);
    if (drain_source_) g_source_remove(drain_source_);
    drain_source_ = 0;
  }
  if (close_timer_) g_source_remove(close_timer_);
  if (window_) gtk_widget_destroy(window_);
}

void WindowHost::attach(core::CommandHandler handler) { handler_ = std::move(handler); }

void WindowHost::show_and_load() {
  show();
  start_loading();
}

void WindowHost::start_loading() {
  if (!view_ || load_started_) return;
  load_started_ = true;
  webkit_web_view_load_uri(view_, kStartUrl);
}

void WindowHost::show() {
  if (!window_) return;
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void WindowHost::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  queue_.push_back(Posted{std::move(fn), {}});
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    // Always through a source of the main context, never called in place:
    // g_main_context_invoke would run it on the calling thread whenever no
    // thread holds the context.
    drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::on_drain, this, nullptr);
  }
}

void WindowHost::drain() {
  // Runs the posted functions in the order they were posted; functions
  // posted meanwhile schedule a new drain. The events of one turn go to the
  // page in one evaluation, cut where a function comes between them, so
  // that answers and events leave in the order they were produced.
  std::deque<Posted> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(queue_);
    drain_scheduled_ = false;
    if (drain_source_) g_source_remove(drain_source_);
    drain_source_ = 0;
  }
  draining_ = true;
  std::string calls;
  for (auto& item : batch) {
    if (!item.fn) {
      calls += item.event_call;
      continue;
    }
    if (!calls.empty()) evaluate(deliveries_script(calls));
    calls.clear();
    item.fn();
  }
  if (!calls.empty()) evaluate(deliveries_script(calls));
  draining_ = false;
}

void WindowHost::evaluate(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WindowHost::emit(const std::string& event, const base::Json& payload) {
  std::string call = event_call(event, payload);
  std::lock_guard lock(mu_);
  queue_.push_back(Posted{{}, std::move(call)});
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::on_drain, this, nullptr);
  }
}

void WindowHost::exit(int code) {
  post([weak = weak_from_this(), code] {
    if (auto self = weak.lock()) self->quit(code);
  });
}

void WindowHost::restart() {
  post([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->restart_ = true;
      self->quit(0);
    }
  });
}

void WindowHost::quit(int code) {
  if (quitting_) return;
  quitting_ = true;
  exit_code_ = code;
  if (gtk_main_level() > 0) gtk_main_quit();
}

int WindowHost::run() {
  if (!quitting_) gtk_main();
  return exit_code_;
}

void WindowHost::request_close() {
  if (window_) Impl::on_delete_event(window_, nullptr, this);
}

void WindowHost::terminate_web_process() {
  if (view_) webkit_web_view_terminate_web_process(view_);
}

void WindowHost::deliver_close_request() {
  if (!window_) return;
  if (web_process_gone_ || !view_) {
    Impl::destroy_window(this);
    return;
  }
  if (close_pending_) return;  // one delivery at a time; its fallback still runs
  close_pending_ = true;
  close_timer_ = g_timeout_add(kCloseFallbackMs, &Impl::on_close_fallback, this);
  std::string script = event_script("window:close-requested", nullptr);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, &Impl::on_close_delivered,
                                      new Impl::CloseDelivery{weak_from_this()});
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
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(window_ ? GTK_WINDOW(window_) : nullptr, url.c_str(), GDK_CURRENT_TIME, &error)) {
    std::string text = error ? error->message : "cannot open the address";
    if (error) g_error_free(error);
    return base::err(text);
  }
  return {};
}

base::Status WindowHost::open_path(const std::string& path, bool reveal) {
  std::filesystem::path target(path);
  // Revealing shows the folder that holds the item.
  if (reveal && target.has_parent_path()) target = target.parent_path();
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(std::filesystem::absolute(target).c_str(), nullptr, &error);
  if (!uri || !gtk_show_uri_on_window(window_ ? GTK_WINDOW(window_) : nullptr, uri, GDK_CURRENT_TIME, &error)) {
    std::string text = error ? error->message : "cannot open the path";
    if (error) g_error_free(error);
    g_free(uri);
    return base::err(text);
  }
  g_free(uri);
  return {};
}

void WindowHost::file_dialog(const core::DialogRequest& request,
                             std::function<void(base::Result<base::Json>)> respond) {
  bool save = request.save;
  bool directory = !save && request.directory;
  bool multiple = !save && request.multiple;
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                 : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, window_ ? GTK_WINDOW(window_) : nullptr, action,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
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
  auto* ctx = new Impl::DialogCtx{std::move(respond), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(&Impl::on_dialog_response), ctx);
  gtk_widget_show(dialog);
}

struct ScriptCall {
  std::function<void(base::Result<std::string>)> done;
};

static void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!v) {
    std::string text = error ? error->message : "script failed";
    if (error) g_error_free(error);
    call->done(base::err(text));
    return;
  }
  char* s = jsc_value_to_string(v);
  std::string text = s ? s : "";
  g_free(s);
  g_object_unref(v);
  call->done(text);
}

void WindowHost::run_javascript(const std::string& body, std::function<void(base::Result<std::string>)> done) {
  if (!view_) return done(base::err("no web view"));
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                 nullptr, nullptr, nullptr, &on_script_done,
                                                 new ScriptCall{std::move(done)});
}

namespace {

struct ConfigJob {
  std::optional<AppConfig> config;
  std::string error;
};

void* build_config_thread(void* data) {
  auto* job = static_cast<ConfigJob*>(data);
  try {
    job->config = build_app_config(embedded_assets());
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown error";
  }
  return nullptr;
}

}  // namespace

int run_window_app(const WindowSetup& setup) {
  // The built-in configuration, made on a short-lived thread with an 8 MiB
  // stack and joined at once.
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_config_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << std::endl;
    return 1;
  }
  pthread_setname_np(thread, "config");
  pthread_join(thread, nullptr);
  if (!job.config) {
    std::cerr << "the generated configuration failed during its creation: " << job.error << std::endl;
    return 101;
  }

  g_set_prgname(platform::paths::kAppIdentifier);
  g_set_application_name("Kelvaro");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "error while running Kelvaro: cannot open the display" << std::endl;
    return 1;
  }
  auto data_dir = platform::paths::app_data_dir();
  std::string dir = data_dir ? data_dir->string() : std::string();
  auto host = WindowHost::create(dir, std::move(*job.config));
  core::AppHandle handle{host};
  std::string failure;
  int failure_code = 1;
  // No request of the page is served before the loop runs, that is before
  // the set-up step has returned and its handler is attached.
  auto handler = setup(handle, [&] { host->start_loading(); }, failure, failure_code);
  if (!handler) {
    std::cerr << failure << std::endl;
    if (host->load_started()) {
      // A web process already started ends with its connection to this
      // one, at the exit; the host is left to it like at the end.
      host->terminate_web_process();
      new std::shared_ptr<WindowHost>(host);
    }
    return failure_code == 0 ? 1 : failure_code;
  }
  host->attach(std::move(handler));
  host->show_and_load();
  int code = host->run();
  if (host->restart_requested()) {
    // A fresh process image of the installed file (not of the replaced one
    // /proc/self/exe still names); the instance lock (close-on-exec) goes
    // with the old one.
    std::fflush(nullptr);
    std::string error = platform::relaunch::exec_again();
    std::cerr << "error while running Kelvaro: cannot restart: " << error << std::endl;
    return 1;
  }
  // Process-wide objects (runtime threads, the host) are left to the exit.
  new std::shared_ptr<WindowHost>(host);
  return code;
}

}  // namespace host::gtk
