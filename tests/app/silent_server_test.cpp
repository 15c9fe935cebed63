// kelvaro-headless with four QR logins stuck on a login service that
// accepts and never answers: every other remote command still answers while
// they wait, and each login then ends with its request's time limit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/json.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/headless_process.hpp"
#include "support/http_fixture.hpp"
#include "support/source_paths.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using kelvaro_test::Headless;
using namespace std::chrono_literals;

// The same entry stands under both architectures, so the update check finds one on an x86_64 or an
// aarch64 machine. The archive's address is a dummy: the test expects install_update to turn the
// version down.
std::string manifest(const std::string& version) {
  Json platform = {{"url", "https://x/k.tar.gz"}, {"signature", "sig"}};
  return base::dump_json(Json{{"version", version},
                              {"notes", "n"},
                              {"platforms", {{"linux-x86_64-app", platform}, {"linux-aarch64-app", platform}}}});
}

// The failed job-states of BBDown logins among the events seen so far.
std::set<std::string> failed_logins(const std::vector<Json>& events) {
  // A set, so a job that reports "failed" more than once still counts as one login. The event name
  // is tested first, so the payload's fields are read from job-state events alone.
  std::set<std::string> out;
  for (const auto& e : events) {
    if (e["event"] == "job-state" && e["payload"]["tool"] == "bbdown" && e["payload"]["state"] == "failed") {
      out.insert(e["payload"]["jobId"].get<std::string>());
    }
  }
  return out;
}

// The order matters: the four logins must be pending before the first of the other commands is
// sent, and the two checks for failed logins must come before the loop that waits for them to
// fail.
TEST(SilentServer, FourStuckLoginsStarveNoOtherRemoteCommand) {
  kelvaro_test::SilentServer silent;
  std::string silent_origin = silent.url().substr(0, silent.url().rfind('/'));

  std::string body(200000, 'f');
  kelvaro_test::HttpFixture server;
  server.add("/x/web-interface/nav", {.body = R"({"code":0,"data":{"isLogin":true}})", .content_type = "application/json"});
  server.add("/sd/kelvaro/latest.json", {.body = manifest("0.0.1"), .content_type = "application/json"});
  server.add("/trackers_best.txt", {.body = "udp://127.0.0.1:9/announce\n", .content_type = "text/plain"});
  server.add("/file.bin", {.body = body, .content_type = "application/octet-stream"});

  auto home = kelvaro_test::fresh_dir("home");
  auto bin = home / "bin";
  fs::create_directories(bin);
  fs::copy_file(kelvaro_test::source_dir() / "tests/features/bilibili/fake_bbdown.sh", bin / "BBDown");
  fs::permissions(bin / "BBDown", fs::perms::owner_all);
  kelvaro_test::write_file(bin / "BBDown.data", "SESSDATA=s;bili_jct=j;DedeUserID=1");

  Headless::Options options;
  options.env.push_back("PIPX_BIN_DIR=" + bin.string());
  // The login origin alone points at the silent server. The other origins lead to the fixture,
  // which does answer, so a command that hangs here points to the waiting logins and not to its
  // own server.
  Headless h(home, options,
             {"--bilibili-login-origin", silent_origin, "--bilibili-api-origin", server.url(""),
              "--bilibili-site-url", server.url("/"), "--distribution-base", server.url(""),
              "--tracker-list-origin", server.url("")});

  std::set<std::string> logins;
  // Each start answers with a job id while its request is still pending. Ids 0 to 3 stay clear of
  // the later 10 to 14 and of the polls from 100 on.
  for (int i = 0; i < 4; ++i) {
    Json started = h.call(i, "bilibili_login_start");
    ASSERT_TRUE(started.contains("ok")) << base::dump_json(started);
    logins.insert(started["ok"]["jobId"].get<std::string>());
  }

  // Each answers while the four logins still wait on their requests.
  Json list = h.call(10, "aria2_tracker_list", {{"refresh", true}});
  ASSERT_TRUE(list.contains("ok")) << base::dump_json(list);
  EXPECT_EQ(list["ok"]["trackers"], Json::array({"udp://127.0.0.1:9/announce"}));

  Json status = h.call(11, "bilibili_login_status");
  EXPECT_EQ(status["ok"], true) << base::dump_json(status);

  Json check = h.call(12, "check_for_update");
  ASSERT_TRUE(check.contains("ok")) << base::dump_json(check);
  EXPECT_EQ(check["ok"]["latestVersion"], "0.0.1");

  Json install = h.call(13, "install_update");
  // The error is the expected answer: the manifest offers 0.0.1, which is not newer than the
  // running host.
  EXPECT_EQ(install["error"], "You are already on the latest version") << base::dump_json(install);

  EXPECT_TRUE(failed_logins(h.events).empty()) << "the answers above came only after a login gave up";

  // A link task, whose preparation fetches the tracker list afresh.
  fs::remove(kelvaro_test::data_dir(home) / "aria2" / "trackers-tovmir.json");
  auto out = home / "Downloads" / "aria2";
  // DHT and peer exchange are off, so the download rests on the fixture's URL.
  Json form{{"uri", server.url("/file.bin")}, {"outputDirectory", out.string()}, {"dht", false},
            {"peerExchange", false}};
  Json submitted = h.call(14, "aria2_submit", {{"intent", {{"type", "form"}, {"data", form}}}});
  ASSERT_TRUE(submitted.contains("ok")) << base::dump_json(submitted);
  std::string id = submitted["ok"]["taskId"];
  std::string state;
  // At most 1200 polls with 50 ms between them, about a minute plus the time of the calls.
  for (int i = 0; i < 1200 && state != "success" && state != "failed"; ++i) {
    state = kelvaro_test::status_of(h.call(100 + i, "tasks_snapshot"), id);
    if (state != "success" && state != "failed") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(state, "success");
  EXPECT_EQ(kelvaro_test::read_file(out / "file.bin"), body);

  EXPECT_TRUE(failed_logins(h.events).empty()) << "the task ran only after a login gave up";

  // Then every login ends at its own limit, with the fetch's failure.
  while (failed_logins(h.events).size() < logins.size()) {
    // The 60 seconds apply to each line, not to the whole loop, so every line that arrives starts
    // the wait afresh.
    auto line = h.line(60s);
    ASSERT_TRUE(line) << "a login never ended";
    Json j;
    // Lines read directly must be added to the events here, or the loop's condition would never
    // change.
    if (base::parse_json(*line, j) && j.contains("event")) h.events.push_back(j);
  }
  // The loop compares only sizes; this makes sure the failed jobs are the very ones started above.
  EXPECT_EQ(failed_logins(h.events), logins);
  for (const auto& e : h.events) {
    // No filter on the tool here: a failed job of any other kind would fail the message checks
    // too.
    if (e["event"] != "job-state" || e["payload"]["state"] != "failed") continue;
    EXPECT_THAT(e["payload"]["message"].get<std::string>(),
                testing::StartsWith("BBDown account is not logged in: Failed to fetch Bilibili login URL: "));
    // Tells the expired time limit from other failures of the fetch, such as a refused connection,
    // which would share the prefix.
    EXPECT_THAT(e["payload"]["message"].get<std::string>(), testing::HasSubstr("timed out"));
  }
}

}  // namespace
