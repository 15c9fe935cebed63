#pragma once
// Shared pieces of the tool-manager tests: a search path that the test owns
// (fixed folders replaced, PATH and HOME set), managed packages written into
// the application data directory, small executable scripts, a host that
// records events, and a way to run a coroutine to its end.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/deps/installation.hpp"
#include "core/settings.hpp"
#include "platform/search_dirs.hpp"
#include "support/files.hpp"
#include "support/env.hpp"
#include "support/process_group.hpp"

namespace deps_test {

namespace fs = std::filesystem;

using kelvaro_test::read_file;
using kelvaro_test::write_file;
using kelvaro_test::write_script;

using kelvaro_test::group_gone;

// Runs an awaitable on a private event loop until it is done.
template <typename T>
T run_sync(boost::asio::awaitable<T> aw) {
  boost::asio::io_context ctx;
  std::optional<T> out;
  boost::asio::co_spawn(
      ctx, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ctx.run();
  return std::move(*out);
}

inline void run_sync(boost::asio::awaitable<void> aw) {
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, std::move(aw), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
}

// Records emitted events; wait_for blocks until one arrives or time is up.
class RecordingHost : public core::Host {
 public:
  struct Event {
    std::string name;
    base::Json payload;
  };
  void emit(const std::string& event, const base::Json& payload) override {
    std::lock_guard lock(m_);
    events_.push_back({event, payload});
    cv_.notify_all();
  }
  void post(std::function<void()> fn) override { fn(); }
  void exit(int) override {}

  std::vector<Event> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Every test starts with an empty search path of its own: two fixed folders
// and one PATH folder below a fresh directory, no PIPX_BIN_DIR, no managed
// packages and no settings file.
class ToolEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    root = kelvaro_test::fresh_dir("deps");
    fixed1 = root / "fixed1";
    fixed2 = root / "fixed2";
    pathdir = root / "pathdir";
    home = root / "home";
    for (const auto& d : {fixed1, fixed2, pathdir, home}) fs::create_directories(d);
    platform::set_fixed_search_dirs_override(std::vector<std::string>{fixed1.string(), fixed2.string()});
    set_path({pathdir.string()});
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("PIPX_BIN_DIR");
    ::unsetenv("TERMINAL");
    host = std::make_shared<RecordingHost>();
    app.host = host;
    data_dir = *core::settings::app_data_dir(app);
    fs::remove_all(data_dir / "dependencies");
    fs::remove(data_dir / "settings.json");
  }
  void TearDown() override { platform::set_fixed_search_dirs_override(std::nullopt); }

  void set_path(const std::vector<std::string>& dirs) {
    std::string joined;
    for (std::size_t i = 0; i < dirs.size(); ++i) joined += (i ? ":" : "") + dirs[i];
    ::setenv("PATH", joined.c_str(), 1);
  }

  void prefer(core::settings::DependencyPreference p) {
    ASSERT_TRUE(core::settings::set_dependency_preference(app, p).ok());
  }

  // Writes a managed package: the executables (relative path -> script
  // text) and its installation record.
  fs::path install_managed(const std::string& package, const core::deps::ManagedDependency& record,
                           const std::vector<std::pair<std::string, std::string>>& files) {
    fs::path dir = data_dir / "dependencies" / package;
    fs::create_directories(dir);
    for (const auto& [rel, text] : files) write_script(dir / rel, text);
    write_file(dir / "installation.json", core::deps::write_managed_dependency(record));
    return dir;
  }

  fs::path root, fixed1, fixed2, pathdir, home, data_dir;
  std::shared_ptr<RecordingHost> host;
  core::AppHandle app;
};

}  // namespace deps_test
