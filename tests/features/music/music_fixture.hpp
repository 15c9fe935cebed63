#pragma once
// What the music command tests share: musicdl as the tool manager finds it
// (a launcher on the search path whose interpreter is a venv that sees the
// stand-in musicdl package beside this file), the adapter script of the
// source tree or a stub in its place, a real task hub over a real SQLite
// file, and a host that records every event.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/recording_host.hpp"
#include "core/app.hpp"
#include "core/settings.hpp"
#include "core/task/hub.hpp"
#include "core/task/sink.hpp"
#include "core/task/store.hpp"
#include "features/music/runtime.hpp"
#include "features/music/sessions.hpp"
#include "platform/paths.hpp"
#include "platform/process_stat.hpp"
#include "platform/search_dirs.hpp"
#include "support/env.hpp"
#include "support/source_paths.hpp"

namespace music_test {

namespace fs = std::filesystem;
using base::Json;
using Events = std::vector<std::pair<std::string, Json>>;

using kelvaro_test::read_file;

inline void write_file(const fs::path& p, const std::string& text, unsigned mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The standard output of a shell command.
inline std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A venv without pip whose site-packages sees the stand-in package; made
// once per test process.
inline const fs::path& fake_venv_python() {
  static const fs::path python = [] {
    fs::path venv = kelvaro_test::test_root() / "fake-musicdl-venv";
    std::string made = shell_output("python3 -m venv --without-pip '" + venv.string() + "' 2>&1 && echo made");
    if (made.find("made") == std::string::npos) return fs::path();
    fs::path py = venv / "bin" / "python";
    std::string site = shell_output("'" + py.string() + "' -c 'import site; print(site.getsitepackages()[0])'");
    write_file(fs::path(site) / "kelvaro-fake-musicdl.pth",
               kelvaro_test::source_dir().string() + "/tests/features/music/fake_musicdl\n");
    return py;
  }();
  return python;
}

// True while a process is alive (a zombie counts as gone).
inline bool process_alive(long pid) {
  auto stat = platform::process_stat::read(static_cast<int>(pid));
  return stat && stat->alive();
}

// Polls cond (bounded only against a hang).
inline bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

using kelvaro_test::RecordingHost;

// The events of one search job, in order.
inline Events job_events(const Events& all, const std::string& id) {
  Events out;
  for (const auto& e : all) {
    if (e.first == "job-state" && e.second["jobId"] == id) out.push_back(e);
    if (e.first == "musicdl-search-result" && e.second["sessionId"] == id) out.push_back(e);
  }
  return out;
}

inline bool job_ended(const Events& all, const std::string& id) {
  for (const auto& e : all)
    if (e.first == "job-state" && e.second["jobId"] == id && e.second["state"] != "running") return true;
  return false;
}

// The last envelope of a task.
inline Json task_record(const Events& all, const std::string& id) {
  Json last;
  for (const auto& [name, p] : all)
    if (name == "task-event" && p["type"] == "changed" && p["data"]["id"] == id) last = p["data"];
  return last;
}

inline bool task_finished(const Events& all, const std::string& id) {
  auto r = task_record(all, id);
  if (r.is_null()) return false;
  auto s = r["status"].get<std::string>();
  return s == "success" || s == "failed" || s == "canceled";
}

class MusicEnv : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fake_venv_python().empty()) << "python3 -m venv failed";
    root_ = kelvaro_test::fresh_dir("music");
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    platform::set_fixed_search_dirs_override(std::vector<std::string>{(root_ / "fixed").string()});
    ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    ::unsetenv("PIPX_BIN_DIR");
    host_ = std::make_shared<RecordingHost>();
    app_.host = host_;
    core::settings::AppSettings settings;
    settings.dependency_preference = core::settings::DependencyPreference::System;
    ASSERT_TRUE(core::settings::persist_app_settings(app_, settings));
    install_launcher(fake_venv_python());
    use_adapter(kelvaro_test::source_dir() / "resources");
    sessions_ = *features::music::runtime::sessions_dir(app_);
    fs::remove_all(sessions_);
    log_ = root_ / "fake-calls.jsonl";
    ::setenv("FAKE_MUSICDL_LOG", log_.c_str(), 1);
    auto store = core::task::TaskStore::open(root_ / "tasks.db");
    ASSERT_TRUE(store) << store.error();
    hub_.emplace(core::task::TaskHub::create(std::move(store).value(),
                                             std::make_shared<core::task::UiEventSink>(app_), 3, 4, root_ / "logs",
                                             app_));
    registry_ = std::make_shared<features::music::MusicSearchRegistry>();
  }

  void TearDown() override {
    platform::set_fixed_search_dirs_override(std::nullopt);
    platform::paths::set_resource_dir(kelvaro_test::source_dir() / "resources");
    ::unsetenv("FAKE_MUSICDL_LOG");
    if (hub_) {
      hub_->cancel_all();
      host_->wait_until([&](const Events& all) {
        for (const auto& id : tasks_)
          if (!task_finished(all, id)) return false;
        return true;
      });
    }
  }

  // A musicdl launcher the way pipx writes one, naming `python`.
  void install_launcher(const fs::path& python, unsigned mode = 0755) {
    write_file(bin_ / "musicdl",
               "#!" + python.string() + "\nimport sys\nfrom musicdl.musicdl import main\nsys.exit(main())\n", mode);
  }
  void remove_launcher() { fs::remove(bin_ / "musicdl"); }

  void use_adapter(const fs::path& resource_dir) { platform::paths::set_resource_dir(resource_dir); }

  // A stub adapter script in a resource folder of its own.
  void use_stub_adapter(const std::string& python_source) {
    fs::path dir = root_ / "stub-resources";
    write_file(dir / "musicdl-adapter.py", python_source);
    use_adapter(dir);
  }

  // The stand-in package's calls, one JSON object each.
  std::vector<Json> fake_calls(const std::string& call) const {
    std::vector<Json> out;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_discarded() && j["call"] == call) out.push_back(j);
    }
    return out;
  }

  Events wait_job(const std::string& id) {
    host_->wait_until([&](const Events& all) { return job_ended(all, id); });
    return job_events(host_->events(), id);
  }

  Json wait_task(const std::string& id) {
    host_->wait_until([&](const Events& all) { return task_finished(all, id); });
    return task_record(host_->events(), id);
  }

  fs::path root_, bin_, sessions_, log_;
  std::shared_ptr<RecordingHost> host_;
  core::AppHandle app_;
  std::optional<core::task::TaskHub> hub_;
  std::shared_ptr<features::music::MusicSearchRegistry> registry_;
  std::vector<std::string> tasks_;
};

}  // namespace music_test
