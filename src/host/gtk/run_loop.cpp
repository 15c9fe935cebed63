#include "host/gtk/run_loop.hpp"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

#include "base/errno_text.hpp"
#include "host/gtk/assets.hpp"
#include "host/gtk/web_view.hpp"
#include "host/gtk/window_host.hpp"
#include "platform/paths.hpp"
#include "platform/relaunch.hpp"

namespace host::gtk {

MainLoop::MainLoop(std::function<void(const std::string& calls)> deliver) : deliver_(std::move(deliver)) {}

MainLoop::~MainLoop() {
  std::lock_guard lock(mu_);
  if (drain_source_) g_source_remove(drain_source_);
  drain_source_ = 0;
}

int MainLoop::on_drain(void* data) {
  static_cast<MainLoop*>(data)->drain();
  return G_SOURCE_REMOVE;
}

void MainLoop::push(Posted item) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(item));
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    // Always through a source of the main context, never called in place:
    // g_main_context_invoke would run it on the calling thread whenever no
    // thread holds the context.
    drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainLoop::on_drain, this, nullptr);
  }
}

void MainLoop::post(std::function<void()> fn) { push(Posted{std::move(fn), {}}); }

void MainLoop::post_event(std::string call) { push(Posted{{}, std::move(call)}); }

void MainLoop::drain() {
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
    if (!calls.empty()) deliver_(calls);
    calls.clear();
    item.fn();
  }
  if (!calls.empty()) deliver_(calls);
  draining_ = false;
}

void MainLoop::quit(int code) {
  if (quitting_) return;
  quitting_ = true;
  exit_code_ = code;
  if (gtk_main_level() > 0) gtk_main_quit();
}

int MainLoop::run() {
  if (!quitting_) gtk_main();
  return exit_code_;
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
  prepare_web_process_environment();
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
    std::cerr << "unable to create thread with 8MiB stack: " << base::errno_text(rc) << std::endl;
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
