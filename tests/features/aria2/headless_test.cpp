// kelvaro-headless as a real child process with Debian's aria2c: the
// --tracker-list-origin option, the three torrent and link commands through
// the command table, and a download followed to its end. Every server is a
// loopback one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/json.hpp"
#include "features/aria2/loopback_server.hpp"
#include "support/env.hpp"
#include "support/headless_process.hpp"

namespace fs = std::filesystem;
using aria2_test::LoopbackServer;
using aria2_test::Request;
using aria2_test::Response;
using base::Json;
using namespace std::chrono_literals;

namespace {

// One run of the headless host with its own HOME and the given options.
using Host = kelvaro_test::Headless;
using kelvaro_test::status_of;

}  // namespace

TEST(Aria2Headless, InvalidTrackerListOriginEndsTheHost) {
  // One bad value for each rule: a scheme other than HTTP, an origin with a path, and an address
  // with no scheme.
  for (const char* bad : {"ftp://127.0.0.1:1", "http://127.0.0.1:1/list", "127.0.0.1:1"}) {
    Host h(kelvaro_test::fresh_dir("home-bad"), {"--tracker-list-origin", bad});
    // The host must exit by itself with code 2 and name the option on stderr, instead of starting
    // with a bad origin.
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
      // The "# c" line is a comment in the list and must not turn up among the trackers returned
      // below.
      return Response{200, "OK", {}, "udp://127.0.0.1:9/announce\n# c\nhttp://127.0.0.1:9/announce\n"};
    }
    if (req.path == "/file.bin") return aria2_test::ranged(req, body);
    return aria2_test::not_found();
  });
  auto home = kelvaro_test::fresh_dir("home");
  // Passes the option in its "=" form; the test above uses two separate arguments, so both
  // spellings are covered.
  Host h(home, {"--tracker-list-origin=" + server.origin()});

  // The fresh home has no cache, so this call has to fetch even though refresh is false. The
  // second call is then answered from the cache, and the request count stays at one.
  Json list = h.call(1, "aria2_tracker_list", {{"refresh", false}});
  ASSERT_TRUE(list.contains("ok")) << base::dump_json(list);
  EXPECT_EQ(list["ok"]["trackers"], Json::array({"udp://127.0.0.1:9/announce", "http://127.0.0.1:9/announce"}));
  EXPECT_EQ(list["ok"]["cached"], false);
  EXPECT_EQ(h.call(2, "aria2_tracker_list", {{"refresh", false}})["ok"]["cached"], true);
  EXPECT_EQ(list_requests, 1);
  // Leaving out the argument must give an error that names it, not a silent default.
  Json missing = h.call(3, "aria2_tracker_list");
  ASSERT_TRUE(missing.contains("error"));
  EXPECT_THAT(missing["error"].get<std::string>(), testing::HasSubstr("refresh"));

  auto out = home / "Downloads" / "aria2";
  // DHT and peer exchange are off to keep aria2c from looking for peers beyond loopback. Tracker
  // injection is not mentioned, so the option in the preview comes from the default, filled from
  // the list cached by the first call.
  Json form{{"uri", server.url("/file.bin")}, {"outputDirectory", out.string()}, {"dht", false},
            {"peerExchange", false}};
  Json preview = h.call(4, "aria2_preview", {{"intent", {{"type", "form"}, {"data", form}}}});
  ASSERT_TRUE(preview.contains("ok")) << base::dump_json(preview);
  EXPECT_THAT(preview["ok"]["display"].get<std::string>(),
              testing::HasSubstr("--bt-tracker udp://127.0.0.1:9/announce,http://127.0.0.1:9/announce"));
  // Raw arguments are turned down by the preview as well, so the command table offers no way
  // around the form.
  Json refused = h.call(5, "aria2_preview", {{"intent", {{"type", "manual"}, {"data", {{"argv", {"-x"}}}}}}});
  EXPECT_EQ(refused["error"], "Use the download form; arbitrary aria2 commands are not supported");

  Json submitted = h.call(6, "aria2_submit", {{"intent", {{"type", "form"}, {"data", form}}}});
  ASSERT_TRUE(submitted.contains("ok")) << base::dump_json(submitted);
  std::string id = submitted["ok"]["taskId"];
  std::string status;
  // Polls for up to 600 x 100 ms, one minute, and stops at any final status so that a failed task
  // ends the wait early. Call ids start at 100 to stay clear of the ones used above.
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
  // Shows that task changes also reach the client as pushed events, not just through the snapshots
  // it asks for.
  for (const auto& e : h.events)
    if (e["event"] == "task-event" && e["payload"]["type"] == "changed" && e["payload"]["data"]["feature"] == "aria2")
      saw_aria2_event = true;
  EXPECT_TRUE(saw_aria2_event);
}
