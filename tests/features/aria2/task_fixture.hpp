/*
 * Drives a download task through the submit command and judges it mostly by the events the
 * recording host has collected. SetUp points the tracker list at the loopback server before it
 * builds the hub, submit() remembers each new task id, wait_finished() waits for a final status,
 * and the log helpers then filter the same event list. TearDown cancels what still runs and waits
 * for the remembered ids before it restores the list origin, which is state shared outside the
 * fixture. The free helpers make a torrent, seed it and look for directories left behind.
 */
#pragma once

// What the torrent and link task tests share: a real hub over a real SQLite
// file, a host that records every event, a loopback server that is the
// tracker-list origin and the BitTorrent tracker, Debian's aria2c and
// mktorrent, and a second aria2c that seeds. Nothing leaves 127.0.0.1:
// every aria2c runs with DHT, local peer discovery and peer exchange off.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/files.hpp"
#include "support/recording_host.hpp"
#include "core/language.hpp"
#include "core/process/probe.hpp"
#include "core/process/spawn.hpp"
#include "core/settings.hpp"
#include "core/task/hub.hpp"
#include "core/task/sink.hpp"
#include "core/task/store.hpp"
#include "features/aria2/commands.hpp"
#include "features/aria2/loopback_server.hpp"
#include "features/aria2/trackers.hpp"
#include "support/env.hpp"
#include "support/process_group.hpp"
#include "support/run_on_runtime.hpp"
#include "support/scoped_env.hpp"

namespace aria2_test {

namespace fs = std::filesystem;
using base::Json;
using Events = std::vector<std::pair<std::string, Json>>;

// For an aria2c that a test starts itself; submitted tasks get the same restrictions from
// quiet_form().
inline const std::vector<std::string> kQuietSwarm = {"--enable-dht=false", "--enable-dht6=false",
                                                     "--bt-enable-lpd=false", "--enable-peer-exchange=false"};

using kelvaro_test::read_file;
using kelvaro_test::write_file;

// A 32-bit xorshift generator, so the same seed gives the same bytes on each run. The "+ 1" keeps
// seed 0 from starting at x = 0, where xorshift would stay forever; with seed 0, x goes from 1 to
// 0x42021 and the first byte is 0x21.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

// A port nobody listens on at this moment.
inline int free_port() {
  boost::asio::io_context io;
  // Port 0 lets the kernel choose. The acceptor closes on return, which frees the number for the
  // process that is to listen on it.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The preparation's temporary directories left in the system's temporary
// folder (this test process has one of its own).
// A finished task is published before its temporary directory is removed,
// so a directory still there is looked for again for a few seconds.
inline std::vector<std::string> temp_dirs_left() {
  std::vector<std::string> out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    // Cleared on each round, so the result is what the last scan saw and not a sum of all scans.
    out.clear();
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty range instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec))
      if (e.path().filename().string().starts_with("kelvaro-aria2-")) out.push_back(e.path());
    if (out.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return out;
}

using kelvaro_test::RecordingHost;
using kelvaro_test::live_processes_with;

// The last matching event wins, since events are kept in the order they were recorded. A task
// without any "changed" event yet gives an empty string, which finished() counts as still running.
inline std::string status_of(const Events& events, const std::string& id) {
  std::string status;
  for (const auto& [name, payload] : events)
    if (name == "task-event" && payload["type"] == "changed" && payload["data"]["id"] == id)
      status = payload["data"]["status"].get<std::string>();
  return status;
}

inline bool finished(const std::string& s) { return s == "success" || s == "failed" || s == "canceled"; }

// A torrent of one file, made by mktorrent with a loopback tracker.
struct Torrent {
  fs::path file;
  fs::path torrent;
  std::string info_hash;  // hexadecimal
};

inline Torrent make_torrent(const fs::path& dir, const std::string& name, const std::string& bytes,
                            const std::string& announce, bool is_private) {
  Torrent t;
  fs::create_directories(dir);
  t.file = dir / name;
  write_file(t.file, bytes);
  // The torrent goes beside the content folder, not into it, and the two kinds get different
  // names: "a.bin" becomes a.bin.torrent or a.bin.private.torrent, so both can exist for one file.
  t.torrent = dir.parent_path() / (name + (is_private ? ".private.torrent" : ".torrent"));
  // mktorrent refuses to overwrite an existing output file.
  fs::remove(t.torrent);
  core::process::ProbeOptions mk;
  // "-l 16" is an exponent: pieces of 2^16 = 65536 bytes.
  mk.args = {"-a", announce, "-o", t.torrent.string(), "-l", "16"};
  if (is_private) mk.args.push_back("-p");
  mk.args.push_back(t.file.string());
  auto made = core::process::run_probe_blocking("/usr/bin/mktorrent", mk);
  EXPECT_TRUE(made && made->success()) << (made ? made->err : made.error());
  core::process::ProbeOptions show;
  show.args = {"-S", t.torrent.string()};
  auto shown = core::process::run_probe_blocking("/usr/bin/aria2c", show);
  if (shown && shown->success()) {
    auto at = shown->out.find("Info Hash: ");
    // The label is 11 characters long and a SHA-1 in hexadecimal is 40. Without the label the hash
    // stays empty and the size check below reports it.
    if (at != std::string::npos) t.info_hash = shown->out.substr(at + 11, 40);
  }
  EXPECT_EQ(t.info_hash.size(), 40u) << (shown ? shown->out : shown.error());
  return t;
}

// A second aria2c that seeds a torrent from the folder holding its file.
class Seeder {
 public:
  Seeder(const Torrent& t) {
    std::vector<std::string> args = kQuietSwarm;
    // A seed ratio of 0.0 means no ratio ends the seeding, so only the time of 10 minutes or the
    // destructor does. The integrity check makes aria2c hash the file already in the folder and
    // find it complete.
    for (const char* a : {"--no-conf=true", "--quiet=true", "--seed-ratio=0.0", "--seed-time=10",
                          "--check-integrity=true", "--bt-seed-unverified=false"})
      args.emplace_back(a);
    args.push_back("--listen-port=" + std::to_string(free_port()));
    args.push_back("--dir=" + t.file.parent_path().string());
    args.push_back(t.torrent.string());
    auto child = core::process::spawn_tree("/usr/bin/aria2c", args, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(child) << child.error();
    if (child) child_.emplace(std::move(*child));
  }
  ~Seeder() {
    // Peers lose the seed when this object goes out of scope, so it must outlive the download it
    // serves.
    if (child_) child_->kill_tree();
  }

 private:
  std::optional<core::process::TreeChild> child_;
};

class Aria2TaskTest : public testing::Test {
 protected:
  Aria2TaskTest()
      : server_([this](const Request& req) {
          if (req.path == "/announce") return tracker_.announce(req);
          // The lock is held while the handler runs, so routed handlers run one at a time and must
          // not call route(), which would wait for the same mutex. Announces are answered before
          // the lock and never wait for them.
          std::lock_guard lock(routes_mu_);
          auto it = routes_.find(req.path);
          if (it == routes_.end()) return not_found();
          return it->second(req);
        }) {}

  void SetUp() override {
    core::language::set_message_locale("en");
    host_ = std::make_shared<RecordingHost>();
    app_.host = host_;
    root_ = kelvaro_test::fresh_dir("aria2");
    env_.set("XDG_DATA_HOME", (root_ / "data").c_str());
    // Saved before the first assertion that can leave SetUp early, because TearDown runs even then
    // and restores this value.
    saved_origin_ = features::aria2::trackers::origin();
    // Every list request goes to the loopback server, never to the built-in
    // address.
    ASSERT_TRUE(features::aria2::trackers::set_origin(server_.origin()).ok());
    auto store = core::task::TaskStore::open(root_ / "tasks.db");
    ASSERT_TRUE(store) << store.error();
    hub_.emplace(core::task::TaskHub::create(std::move(store).value(),
                                             std::make_shared<core::task::UiEventSink>(app_), 3, 4,
                                             root_ / "logs", app_));
  }

  void TearDown() override {
    // Empty when an assertion ended SetUp before the hub was built.
    if (hub_) {
      hub_->cancel_all();
      host_->wait_until([&](const Events& events) {
        for (const auto& id : submitted_)
          if (!finished(status_of(events, id))) return false;
        return true;
      });
    }
    ASSERT_TRUE(features::aria2::trackers::set_origin(saved_origin_).ok());
  }

  void route(const std::string& path, Handler h) {
    std::lock_guard lock(routes_mu_);
    routes_[path] = std::move(h);
  }

  std::string announce_url() const { return server_.url("/announce"); }

  // A form with the swarm kept to the loopback tracker.
  static Json quiet_form(Json form) {
    // These three override whatever the caller passed, while injectTrackers is only a default, so
    // a test can still turn it on.
    form["dht"] = false;
    form["peerExchange"] = false;
    form["lpd"] = false;
    if (!form.contains("injectTrackers")) form["injectTrackers"] = false;
    return form;
  }

  core::adapter::ToolLookup tools(bool with_aria2c = true) {
    auto t = core::adapter::system_tools(app_);
    // Replaces the lookup for every tool name, not just aria2c.
    if (!with_aria2c) t.resolve = [](core::deps::ToolName) { return std::optional<fs::path>(); };
    return t;
  }

  std::string submit(const Json& form) {
    auto r = features::aria2::commands::aria2_submit(app_, *hub_, core::task::TaskIntent::make_form(form), tools());
    // An EXPECT, because ASSERT cannot be used in a function that returns a value; the message is
    // evaluated only on failure, so error() is not called on a good result.
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    auto id = (*r)["taskId"].get<std::string>();
    submitted_.push_back(id);
    return id;
  }

  std::string wait_finished(const std::string& id) {
    host_->wait_until([&](const Events& events) { return finished(status_of(events, id)); });
    // Read again after the wait, so if the wait gives up, the caller's comparison fails on the
    // status reached so far.
    return status_of(host_->events(), id);
  }

  // The data of the newest "changed" event, or null when the task has none.
  Json last_envelope(const std::string& id) {
    Json env;
    for (const auto& [name, payload] : host_->events())
      if (name == "task-event" && payload["type"] == "changed" && payload["data"]["id"] == id) env = payload["data"];
    return env;
  }

  // Matches on "taskId", whereas "changed" events are matched on "id" by status_of() and
  // last_envelope().
  std::vector<Json> events_of(const std::string& id, const std::string& type) {
    std::vector<Json> out;
    for (const auto& [name, payload] : host_->events())
      if (name == "task-event" && payload["type"] == type && payload["data"]["taskId"] == id)
        out.push_back(payload["data"]);
    return out;
  }

  std::vector<std::string> log_lines(const std::string& id, const std::string& stream) {
    std::vector<std::string> out;
    for (const auto& e : events_of(id, "log"))
      if (e["stream"] == stream) out.push_back(e["line"]);
    return out;
  }

  std::vector<core::task::TaskEnvelope> run_on_runtime_snapshot() {
    return kelvaro_test::run_on_runtime(hub_->snapshot());
  }

  std::string log_text(const std::string& id) {
    auto env = last_envelope(id);
    if (!env["logPath"].is_string()) return {};
    return read_file(env["logPath"].get<std::string>());
  }

  Tracker tracker_;
  std::mutex routes_mu_;
  std::map<std::string, Handler> routes_;
  // Declared after the tracker, the mutex and the routes its handler uses, so it is destroyed
  // before them.
  LoopbackServer server_;
  std::shared_ptr<RecordingHost> host_;
  core::AppHandle app_;
  fs::path root_;
  kelvaro_test::ScopedEnv env_;
  std::string saved_origin_;
  // Optional because it needs the host and app that SetUp fills in. Its place after host_, app_
  // and env_ means it is destroyed first.
  std::optional<core::task::TaskHub> hub_;
  std::vector<std::string> submitted_;
};

}  // namespace aria2_test
