// kelvaro-headless as a real child process with Debian's aria2c: the
// --tracker-list-origin option, the three torrent and link commands through
// the command table, and a download followed to its end. Every server is a
// loopback one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/json.hpp"
#include "features/aria2/loopback_server.hpp"
#include "support/env.hpp"

extern char** environ;

namespace fs = std::filesystem;
using aria2_test::LoopbackServer;
using aria2_test::Request;
using aria2_test::Response;
using base::Json;
using namespace std::chrono_literals;

namespace {

// One run of the headless host with its own HOME and the given options.
class Host {
 public:
  Host(const fs::path& home, const std::vector<std::string>& options) {
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      if (s.starts_with("HOME=") || s.starts_with("XDG_")) continue;
      env.push_back(s);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{std::string(KELVARO_BINARY_DIR) + "/kelvaro-headless"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  ~Host() {
    if (in_ >= 0) close(in_);
    if (!exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // The answer to one call; events that come first are kept.
  Json call(int id, const std::string& cmd, const Json& args = Json::object()) {
    std::string s = base::dump_json(Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n";
    EXPECT_EQ(write(in_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    for (;;) {
      auto l = line(60s);
      if (!l) {
        ADD_FAILURE() << "no answer to " << cmd;
        return Json();
      }
      Json j;
      if (!base::parse_json(*l, j)) continue;
      if (j.contains("event")) {
        events.push_back(j);
        continue;
      }
      if (j["id"] == id) return j;
    }
  }

  std::optional<int> wait(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::string stderr_text() {
    std::string s;
    char chunk[4096];
    pollfd p{err_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      ssize_t n = read(err_, chunk, sizeof chunk);
      if (n <= 0) break;
      s.append(chunk, static_cast<std::size_t>(n));
    }
    return s;
  }

  std::vector<Json> events;

 private:
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buf_;
  std::optional<int> exit_code_;
};

std::string status_of(const Json& snapshot, const std::string& id) {
  for (const auto& t : snapshot["ok"])
    if (t["id"] == id) return t["status"];
  return "missing";
}

}  // namespace

TEST(Aria2Headless, InvalidTrackerListOriginEndsTheHost) {
  for (const char* bad : {"ftp://127.0.0.1:1", "http://127.0.0.1:1/list", "127.0.0.1:1"}) {
    Host h(kelvaro_test::fresh_dir("home-bad"), {"--tracker-list-origin", bad});
    EXPECT_EQ(h.wait(), 2) << bad;
    EXPECT_THAT(h.stderr_text(), testing::HasSubstr("--tracker-list-origin")) << bad;
  }
}

TEST(Aria2Headless, CommandsAnswerAndAnHttpDownloadCompletes) {
  std::string body(300000, 'k');
  int list_requests = 0;
  LoopbackServer server([&](const Request& req) {
    if (req.path == "/trackers_best.txt") {
      ++list_requests;
      return Response{200, "OK", {}, "udp://127.0.0.1:9/announce\n# c\nhttp://127.0.0.1:9/announce\n"};
    }
    if (req.path == "/file.bin") return aria2_test::ranged(req, body);
    return aria2_test::not_found();
  });
  auto home = kelvaro_test::fresh_dir("home");
  Host h(home, {"--tracker-list-origin=" + server.origin()});

  Json list = h.call(1, "aria2_tracker_list", {{"refresh", false}});
  ASSERT_TRUE(list.contains("ok")) << base::dump_json(list);
  EXPECT_EQ(list["ok"]["trackers"], Json::array({"udp://127.0.0.1:9/announce", "http://127.0.0.1:9/announce"}));
  EXPECT_EQ(list["ok"]["cached"], false);
  EXPECT_EQ(h.call(2, "aria2_tracker_list", {{"refresh", false}})["ok"]["cached"], true);
  EXPECT_EQ(list_requests, 1);
  Json missing = h.call(3, "aria2_tracker_list");
  ASSERT_TRUE(missing.contains("error"));
  EXPECT_THAT(missing["error"].get<std::string>(), testing::HasSubstr("refresh"));

  auto out = home / "Downloads" / "aria2";
  Json form{{"uri", server.url("/file.bin")}, {"outputDirectory", out.string()}, {"dht", false},
            {"peerExchange", false}};
  Json preview = h.call(4, "aria2_preview", {{"intent", {{"type", "form"}, {"data", form}}}});
  ASSERT_TRUE(preview.contains("ok")) << base::dump_json(preview);
  EXPECT_THAT(preview["ok"]["display"].get<std::string>(),
              testing::HasSubstr("--bt-tracker udp://127.0.0.1:9/announce,http://127.0.0.1:9/announce"));
  Json refused = h.call(5, "aria2_preview", {{"intent", {{"type", "manual"}, {"data", {{"argv", {"-x"}}}}}}});
  EXPECT_EQ(refused["error"], "Use the download form; arbitrary aria2 commands are not supported");

  Json submitted = h.call(6, "aria2_submit", {{"intent", {{"type", "form"}, {"data", form}}}});
  ASSERT_TRUE(submitted.contains("ok")) << base::dump_json(submitted);
  std::string id = submitted["ok"]["taskId"];
  std::string status;
  for (int i = 0; i < 600; ++i) {
    status = status_of(h.call(100 + i, "tasks_snapshot"), id);
    if (status == "success" || status == "failed" || status == "canceled") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(status, "success");
  std::ifstream in(out / "file.bin", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, body);
  bool saw_aria2_event = false;
  for (const auto& e : h.events)
    if (e["event"] == "task-event" && e["payload"]["type"] == "changed" && e["payload"]["data"]["feature"] == "aria2")
      saw_aria2_event = true;
  EXPECT_TRUE(saw_aria2_event);
}
