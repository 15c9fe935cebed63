#include "host/gtk/web_view.hpp"

#include <malloc.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/request.hpp"
#include "host/gtk/page_scheme.hpp"
#include "platform/paths.hpp"

namespace host::gtk {

namespace {

constexpr const char* kChannel = "kelvaro";
// The page's word that it has seen the barrier key (no reply).
constexpr const char* kInputChannel = "kelvaroInput";

// Injected before any page script, into the top frame only; the barrier's
// key and code are spliced in (see bridge_script()).
constexpr const char* kBridgeScriptHead = R"JS((function () {
  if (window.top !== window || window.__KELVARO_HOST__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.kelvaro;
  if (!channel) return;
  // The barrier key, and the buttons going down and up: a click held in the
  // window after typed keys goes on once the page has seen the barrier, and
  // keys typed after a click once the page has reported it (see
  // input_order.hpp). The barrier reaches no script of the page.
  var input = handlers.kelvaroInput;
)JS";
constexpr const char* kBridgeScriptTail = R"JS(
  function key(e) {
    if (!e.isTrusted || e.key !== BARRIER_KEY || e.code !== BARRIER_CODE) return;
    e.stopImmediatePropagation();
    e.preventDefault();
    if (e.type === "keydown" && input) input.postMessage("barrier");
  }
  function button(e) {
    if (!e.isTrusted || e.pointerType !== "mouse" || !input) return;
    input.postMessage((e.type === "pointerdown" ? "down " : "up ") + e.screenX + " " + e.screenY);
  }
  window.addEventListener("keydown", key, true);
  window.addEventListener("keyup", key, true);
  window.addEventListener("pointerdown", button, true);
  window.addEventListener("pointerup", button, true);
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

std::string bridge_script() {
  return std::string(kBridgeScriptHead) + "  var BARRIER_KEY = " + base::dump_json(base::Json(barrier_key::kDomKey)) +
         ", BARRIER_CODE = " + base::dump_json(base::Json(barrier_key::kDomCode)) + ";" + kBridgeScriptTail;
}

// Given to a page loaded again after its process died: the page tells the
// user so.
constexpr const char* kReloadedScript = R"JS(if (window.top === window) {
  Object.defineProperty(window, "__KELVARO_PAGE_RELOADED__", { value: true, writable: false, configurable: false });
})JS";

// Any number of deliveries in one evaluation; each event still reaches each
// listener on its own, in order (a listener that throws stops no other).
std::string deliveries_script(const std::string& calls) {
  return "(function(d){if(!d)return;" + calls + "})(window.__KELVARO_DELIVER__);";
}

bool own_page_uri(const char* uri, const std::string& origin) { return uri && same_page_origin(uri, origin); }

bool allowed_navigation(const char* uri, const std::string& origin) {
  if (!uri) return false;
  std::string_view u(uri);
  return own_page_uri(uri, origin) || u == "about:blank" || u == "about:srcdoc";
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// A large answer (the task history at start-up holds thousands of records)
// leaves the memory it was built in free but kept in the heap's arenas for
// the rest of the run; it is handed back once the loop is idle again. Main
// thread only.
constexpr std::size_t kTrimAfterReplyBytes = 1 << 20;
bool trim_scheduled = false;

gboolean trim_heap(gpointer) {
  trim_scheduled = false;
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

void trim_when_idle() {
  if (trim_scheduled) return;
  trim_scheduled = true;
  g_idle_add_full(G_PRIORITY_LOW, &trim_heap, nullptr, nullptr);
}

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
  if (text.size() >= kTrimAfterReplyBytes) trim_when_idle();
}

struct ScriptCall {
  std::function<void(base::Result<std::string>)> done;
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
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

struct Delivery {
  std::function<void(bool)> done;
};

void on_delivered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (v) g_object_unref(v);
  const bool delivered = error == nullptr;
  if (error) g_error_free(error);
  delivery->done(delivered);
}

}  // namespace

std::string event_call(const std::string& event, const base::Json& payload) {
  return "d(" + base::dump_json(base::Json(event)) + "," + base::dump_json(payload) + ");";
}

struct WebView::Impl {
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<WebView*>(data);
    PendingReply pending{webkit_script_message_reply_ref(reply),
                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    auto refuse = [&](const std::string& text) { send_reply(pending, base::err(text)); };

    // Only the main frame of our own page may call.
    if (!self->view_ || !own_page_uri(webkit_web_view_get_uri(self->view_), self->config_.page_origin)) {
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

    if (!self->handlers_.call) {
      refuse(core::command_not_found_error(cmd));
      return TRUE;
    }
    self->handlers_.call(cmd, args, [pending](const core::Answer& answer) { send_reply(pending, answer); });
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<WebView*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      if (!allowed_navigation(webkit_uri_request_get_uri(req), self->config_.page_origin)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebView*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      self->loaded_ = false;
      if (self->input_) self->input_->reset();
    }
    if (event == WEBKIT_LOAD_FINISHED) {
      self->loaded_ = true;
      if (self->reloaded_script_) {
        webkit_user_content_manager_remove_script(webkit_web_view_get_user_content_manager(self->view_),
                                                  self->reloaded_script_);
        webkit_user_script_unref(self->reloaded_script_);
        self->reloaded_script_ = nullptr;
      }
      // What start-up built and let go of (the configuration, the page's
      // unpacked files) is handed back.
      trim_when_idle();
    }
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<WebView*>(data);
    self->process_gone_ = true;
    if (self->input_) self->input_->reset();
    // Ended on purpose (terminate_process(): a program on its way out) it
    // stays ended; a crash or a process over its memory limit brings the
    // page back. The tasks run in this process and go on either way; the
    // page reads them again as it starts.
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
      ++self->deaths_;
      if (self->rule_.reload_after_death()) {
        self->reload_after_death();
      } else if (self->handlers_.stopped) {
        self->handlers_.stopped();
      }
    }
    if (self->handlers_.process_gone) self->handlers_.process_gone();
  }

  static void on_input_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<WebView*>(data);
    JSCValue* value = result ? webkit_javascript_result_get_js_value(result) : nullptr;
    if (!self->input_ || !value || !jsc_value_is_string(value)) return;
    char* raw = jsc_value_to_string(value);
    std::string_view text(raw ? raw : "");
    double x = 0, y = 0;
    if (text == "barrier") {
      self->input_->barrier_seen();
    } else if ((text.rfind("down ", 0) == 0 || text.rfind("up ", 0) == 0) &&
               std::sscanf(raw + text.find(' '), "%lf %lf", &x, &y) == 2) {
      self->input_->pointer_seen(text[0] == 'd', x, y);
    }
    g_free(raw);
  }

  static void on_destroyed(GtkWidget*, gpointer data) {
    auto* self = static_cast<WebView*>(data);
    self->input_.reset();
    self->view_ = nullptr;
  }
};

WebView::WebView(const std::string& data_dir, const AppConfig& config, Handlers handlers, ReloadRule rule)
    : config_(config), handlers_(std::move(handlers)), rule_(std::move(rule)) {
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
  register_page_scheme(context, config_);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(content, "script-message-with-reply-received::kelvaro", G_CALLBACK(&Impl::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
  g_signal_connect(content, "script-message-received::kelvaroInput", G_CALLBACK(&Impl::on_input_message), this);
  webkit_user_content_manager_register_script_message_handler(content, kInputChannel);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  view_ = view;

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // One policy, set before anything loads and never changed: a view switched
  // to compositing while its page runs stops painting scrolled content and
  // its web process crashes on later layout changes.
  webkit_settings_set_hardware_acceleration_policy(
      settings, compositing() ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), this);
  g_signal_connect(view, "destroy", G_CALLBACK(&Impl::on_destroyed), this);
  input_ = std::make_unique<InputOrder>(GTK_WIDGET(view));
}

WebView::~WebView() {
  input_.reset();
  if (reloaded_script_) {
    if (view_) webkit_user_content_manager_remove_script(webkit_web_view_get_user_content_manager(view_), reloaded_script_);
    webkit_user_script_unref(reloaded_script_);
  }
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  }
}

void WebView::load() {
  if (!view_ || load_started_) return;
  load_started_ = true;
  webkit_web_view_load_uri(view_, config_.start_url.c_str());
}

void WebView::terminate_process() {
  if (view_) webkit_web_view_terminate_web_process(view_);
}

void WebView::deliver(const std::string& calls) {
  if (!view_ || calls.empty()) return;
  std::string script = deliveries_script(calls);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WebView::deliver_confirmed(const std::string& event, const base::Json& payload, std::function<void(bool)> done) {
  if (!view_) return done(false);
  std::string script = deliveries_script(event_call(event, payload));
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, &on_delivered, new Delivery{std::move(done)});
}

void WebView::run_javascript(const std::string& body, std::function<void(base::Result<std::string>)> done) {
  if (!view_) return done(base::err("no web view"));
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                 nullptr, nullptr, nullptr, &on_script_done,
                                                 new ScriptCall{std::move(done)});
}

void WebView::reload_after_death() {
  if (!view_) return;
  if (!reloaded_script_) {
    reloaded_script_ = webkit_user_script_new(kReloadedScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), reloaded_script_);
  }
  // A new web process starts with the load.
  process_gone_ = false;
  loaded_ = false;
  webkit_web_view_load_uri(view_, config_.start_url.c_str());
}

// Without compositing. Measured in the real window under Xvfb with software
// GL (bench/window_startup): composited from the start, the page showed its
// first text about 4.5 times later than a bare WebKitGTK window (whose page
// is plain text), and its idle memory grew past 1.25 times the bare
// window's; painting on a pool of threads or on the processor changed
// neither. Without it the first text comes as soon as the bare window's,
// scrolling paints and the web process holds. What the page loses: backdrop
// filters (the dialogs' overlay is black at 50 % without the blur).
bool WebView::compositing() { return false; }

void prepare_web_process_environment() {
  // The page's process paints on its own main thread rather than on a pool
  // of painting threads: the page is light, and every painting thread keeps
  // a GL context and a heap of its own, well over 50 MiB in all where GL is
  // software. The web process reads this from the environment it inherits; a
  // value the user set stays.
  g_setenv("WEBKIT_SKIA_GPU_PAINTING_THREADS", "0", FALSE);
}

}  // namespace host::gtk
