// Self-update end to end: a copy installed with `cmake --install` into a
// temporary prefix, a loopback distribution server, keys and signatures
// made by minisign; the installed kelvaro-headless replaces itself and
// starts the new executable with its own arguments.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/update/update_fixture.hpp"
#include "host/headless/headless.hpp"
#include "support/env.hpp"
#include "support/headless_process.hpp"
#include "support/http_fixture.hpp"
#include "support/source_paths.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using kelvaro_test::Headless;
using kelvaro_test::HttpFixture;
using namespace update_test;
using namespace std::chrono_literals;

// The new release's kelvaro-headless: says that it started, and with what.
const char* kStandIn = "#!/bin/sh\necho \"started 3.3.0 $*\" > \"$HOME/restarted\"\n";

// A new release's kelvaro-headless that answers every line it reads with
// the line itself, {"new":LINE}, until its input ends. The shell's read
// takes its input a byte at a time, so it reads what the old process left.
const char* kAnsweringStandIn = R"(#!/bin/sh
while IFS= read -r line || [ -n "$line" ]; do printf "{\"new\":%s}\n" "$line"; done
)";

class HeadlessUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new SigningKey(SigningKey::make("release")); }

  void SetUp() override {
    prefix_ = kelvaro_test::fresh_dir("prefix");
    home_ = kelvaro_test::fresh_dir("home");
    run("cmake --install " + shq(kelvaro_test::binary_dir().string()) + " --prefix " + shq(prefix_) + " >/dev/null");
    ASSERT_TRUE(fs::exists(prefix_ / "bin/kelvaro-headless"));
    publish(kStandIn);
  }

  // The release 3.3.0 whose kelvaro-headless is `stand_in`, with its
  // signature and manifest, on the distribution server.
  void publish(const std::string& stand_in) {
    fs::path package = kelvaro_test::fresh_dir("package") / "kelvaro.tar.gz";
    make_tar(package, {"d:./", "f:./bin/kelvaro-headless:" + stand_in, "f:./bin/kelvaro:window 3.3.0",
                       "f:./share/kelvaro/release.txt:3.3.0"});
    package_ = read_file(package);
    signature_ = key_->sign(package);
    HttpFixture::Route served;
    served.body = package_;
    served.content_type = "application/octet-stream";
    server_.add("/sd/kelvaro/kelvaro-3.3.0-linux.tar.gz", served);
    Json manifest = {{"version", "3.3.0"},
                     {"platforms",
                      {{"linux-x86_64-app", {{"url", "https://cdn.example/kelvaro-3.3.0-linux.tar.gz?x=1"}, {"signature", signature_}}},
                       {"linux-aarch64-app", {{"url", "https://cdn.example/kelvaro-3.3.0-linux.tar.gz"}, {"signature", signature_}}}}}};
    HttpFixture::Route m;
    m.body = base::dump_json(manifest);
    m.content_type = "application/json";
    server_.add("/sd/kelvaro/latest.json", m);
  }

  std::vector<std::string> options() const {
    return {"--distribution-base", server_.url(""), "--update-public-key", key_->public_setting()};
  }

  static SigningKey* key_;
  HttpFixture server_;
  fs::path prefix_;
  fs::path home_;
  std::string package_;
  std::string signature_;
};
SigningKey* HeadlessUpdate::key_ = nullptr;

TEST_F(HeadlessUpdate, InstalledCopyUpdatesAndStartsTheNewVersion) {
  Headless h(home_, options(), prefix_ / "bin/kelvaro-headless");
  Json check = h.call(1, "check_for_update");
  EXPECT_EQ(base::dump_json(check["ok"]),
            R"({"currentVersion":"3.2.0","latestVersion":"3.3.0","updateAvailable":true,)"
            R"("releaseUrl":"https://github.com/ostrel-studio/kelvaro/releases/tag/v3.3.0"})");
  Json answer = h.call(2, "install_update");
  ASSERT_EQ(base::dump_json(answer), R"({"id":2,"ok":"3.3.0"})") << h.stderr_text();
  ASSERT_FALSE(h.events.empty());
  EXPECT_EQ(h.events.back()["event"], "update-download-progress");
  EXPECT_EQ(h.events.back()["payload"]["received"], package_.size());
  EXPECT_EQ(h.events.back()["payload"]["total"], package_.size());
  // The stand-in took the old process's place, with its arguments.
  ASSERT_EQ(h.wait(), std::optional<int>(0)) << h.stderr_text();
  std::string expected = "started 3.3.0";
  for (const auto& o : options()) expected += " " + o;
  EXPECT_EQ(read_file(home_ / "restarted"), expected + "\n");
  EXPECT_EQ(read_file(prefix_ / "share/kelvaro/release.txt"), "3.3.0");
  EXPECT_TRUE(fs::exists(prefix_ / "share/applications/org.ostrel.kelvaro.desktop"));
}

TEST_F(HeadlessUpdate, ABadSignatureLeavesTheInstallationAsItWas) {
  auto before = snapshot(prefix_);
  std::string flipped = package_;
  flipped[flipped.size() / 3] ^= 0x04;
  HttpFixture::Route served;
  served.body = flipped;
  served.content_type = "application/octet-stream";
  server_.add("/sd/kelvaro/kelvaro-3.3.0-linux.tar.gz", served);
  Headless h(home_, options(), prefix_ / "bin/kelvaro-headless");
  Json answer = h.call(1, "install_update");
  ASSERT_TRUE(answer.contains("error")) << base::dump_json(answer);
  EXPECT_EQ(answer["error"].get<std::string>().rfind("Failed to download or install the update: ", 0), 0u);
  EXPECT_NE(answer["error"].get<std::string>().find("does not match"), std::string::npos);
  EXPECT_EQ(snapshot(prefix_), before);
  // Still the old process, still serving.
  EXPECT_TRUE(h.call(2, "app_settings").contains("ok"));
}

TEST_F(HeadlessUpdate, TheBuildTreeIsNeverReplaced) {
  Headless h(home_, options());
  Json answer = h.call(1, "install_update");
  ASSERT_TRUE(answer.contains("error")) << base::dump_json(answer);
  EXPECT_NE(answer["error"].get<std::string>().find("not part of an installation"), std::string::npos)
      << answer["error"];
  EXPECT_EQ(server_.completed("/sd/kelvaro/kelvaro-3.3.0-linux.tar.gz"), 0);
}

TEST_F(HeadlessUpdate, AReadOnlyPrefixIsNotTouched) {
  // Root writes anywhere: a read-only bind mount in a mount namespace of
  // its own stands for a prefix the user cannot write.
  std::string mount = "mount --bind " + shq(prefix_) + " " + shq(prefix_) + " && mount -o remount,ro,bind " +
                      shq(prefix_) + " " + shq(prefix_);
  if (std::system(("unshare -m sh -c " + shq(mount) + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no private mount namespace here (unshare -m and mount need root): read-only prefix not tested";
  }
  auto before = snapshot(prefix_);
  std::vector<std::string> args = {"-m", "sh", "-c", mount + " && exec \"$0\" \"$@\"",
                                   (prefix_ / "bin/kelvaro-headless").string()};
  for (const auto& o : options()) args.push_back(o);
  Headless h(home_, args, "/usr/bin/unshare");
  Json answer = h.call(1, "install_update");
  ASSERT_TRUE(answer.contains("error")) << base::dump_json(answer) << h.stderr_text();
  std::string error = answer["error"];
  EXPECT_NE(error.find("cannot write to the installation"), std::string::npos) << error;
  EXPECT_NE(error.find("Read-only file system"), std::string::npos) << error;
  EXPECT_EQ(server_.completed("/sd/kelvaro/kelvaro-3.3.0-linux.tar.gz"), 0);
  EXPECT_EQ(snapshot(prefix_), before);
}

// Requests written around an install_update that restarts the host. Each
// is answered once: by the old process when it had read the line, else by
// the new one, which reads exactly what the old one left in the pipe.
struct AroundTheRestart {
  const char* what;
  int with_request;       // requests written in the same write as install_update
  bool stream;            // then requests written one after another until its answer
  std::string begun;      // the first part of a request written with install_update ...
  std::size_t ended_pad;  // ... and its end, this many bytes of its "pad" and "}, written after the answer
  int after;              // requests written after the answer
};

std::ostream& operator<<(std::ostream& out, const AroundTheRestart& c) { return out << c.what; }

class HeadlessRestart : public HeadlessUpdate, public ::testing::WithParamInterface<AroundTheRestart> {
 protected:
  void SetUp() override {
    HeadlessUpdate::SetUp();
    publish(kAnsweringStandIn);
  }
};

std::string request(int id) { return R"({"id":)" + std::to_string(id) + R"(,"cmd":"tasks_snapshot"})" "\n"; }

TEST_P(HeadlessRestart, EveryRequestIsAnsweredOnceByTheOldProcessOrTheNewOne) {
  const AroundTheRestart& c = GetParam();
  ::signal(SIGPIPE, SIG_IGN);  // a host that dies fails the case, not the test program
  Headless h(home_, options(), prefix_ / "bin/kelvaro-headless");

  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  std::atomic<bool> answered_seen{false};
  int sent = 0;
  int begun_id = 0;
  std::thread writer([&] {
    std::string first = R"({"id":"update","cmd":"install_update"})" "\n";
    for (int i = 0; i < c.with_request; ++i) first += request(++sent);
    if (!c.begun.empty()) {
      begun_id = ++sent;
      first += R"({"id":)" + std::to_string(begun_id) + c.begun;
    }
    bool ok = h.write_input(first);
    // Bounded by the pipe: a write waits while the host does not read.
    while (ok && c.stream && !answered_seen && sent < 200000) ok = h.write_input(request(++sent));
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 120s, [&] { return answered; });
    }
    std::string rest;
    if (!c.begun.empty()) rest = std::string(c.ended_pad, 'y') + "\"}\n";
    for (int i = 0; i < c.after; ++i) rest += request(sent + 1 + i);
    if (ok && h.write_input(rest)) sent += c.after;
    h.close_input();
  });

  Json update;
  std::vector<int> old_ids, new_ids;
  std::vector<std::string> refusals;  // answers under id null
  while (auto l = h.line(60s)) {
    Json j;
    if (!base::parse_json(*l, j) || !j.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << l->substr(0, 200);
      continue;
    }
    if (j.contains("event")) continue;
    if (j.contains("new")) {
      const Json& line = j["new"];
      const bool known = line.is_object() && line.contains("id") && line["id"].is_number_integer() &&
                         line["id"].get<int>() >= 1 && line["id"].get<int>() <= 200000 + c.after;
      EXPECT_TRUE(known) << l->substr(0, 200);
      if (known) new_ids.push_back(line["id"].get<int>());
    } else if (j["id"].is_null()) {
      refusals.push_back(j.value("error", "(no error)"));
    } else if (j["id"] == "update") {
      update = j;
      answered_seen = true;
      std::lock_guard lock(mu);
      answered = true;
      cv.notify_one();
    } else {
      const bool known = j.contains("ok") && j["id"].is_number_integer() && j["id"].get<int>() >= 1 &&
                         j["id"].get<int>() <= 200000 + c.after;
      EXPECT_TRUE(known) << l->substr(0, 200);
      if (known) old_ids.push_back(j["id"].get<int>());
    }
  }
  // The output has ended: so has the host, unless it is stuck (then the
  // kill lets a writer blocked on the full pipe go).
  auto code = h.wait(60s);
  if (!code) h.kill_hard();
  {
    std::lock_guard lock(mu);
    answered = true;  // the writer ends even when the answer never came
    cv.notify_one();
  }
  writer.join();
  EXPECT_EQ(code, std::optional<int>(0)) << h.stderr_text();
  ASSERT_EQ(base::dump_json(update), R"({"id":"update","ok":"3.3.0"})") << h.stderr_text();

  // The old process answered the first requests, the new one all others,
  // in the order written; none twice, none missed.
  // A begun line over the cap is answered by its refusal, under id null.
  const bool over_cap = begun_id != 0 && c.begun.size() + c.ended_pad + 2 > host::headless::kMaxRequestLine;
  EXPECT_EQ(refusals, over_cap ? std::vector<std::string>{host::headless::line_too_long_error()}
                               : std::vector<std::string>{});
  std::vector<int> times(200001 + static_cast<std::size_t>(c.after), 0);
  if (over_cap) times.at(static_cast<std::size_t>(begun_id)) = 1;
  for (int id : old_ids) ++times.at(static_cast<std::size_t>(id));
  for (int id : new_ids) ++times.at(static_cast<std::size_t>(id));
  std::vector<int> missed, twice;
  for (int id = 1; id <= sent; ++id) {
    if (times[static_cast<std::size_t>(id)] == 0) missed.push_back(id);
    if (times[static_cast<std::size_t>(id)] > 1) twice.push_back(id);
  }
  EXPECT_TRUE(missed.empty()) << missed.size() << " of " << sent << " unanswered, the first " << missed.front();
  EXPECT_TRUE(twice.empty()) << twice.size() << " answered twice, the first " << twice.front();
  std::vector<int> expected_new;
  for (int id = static_cast<int>(old_ids.size() + refusals.size()) + 1; id <= sent; ++id) expected_new.push_back(id);
  EXPECT_EQ(new_ids, expected_new);
  // What was written after the answer was not read by the old process.
  EXPECT_GE(new_ids.size(), static_cast<std::size_t>(c.after));
  // A line the old process had begun to read is its own to answer.
  if (begun_id != 0 && !over_cap) {
    EXPECT_NE(std::find(old_ids.begin(), old_ids.end(), begun_id), old_ids.end());
  }
}

std::string case_name(std::size_t index) {
  const char* names[] = {"Burst", "Stream", "BegunLine", "Begun8MiBLine", "Begun80MiBLine"};
  return names[index];
}

INSTANTIATE_TEST_SUITE_P(
    AroundTheRestart, HeadlessRestart,
    ::testing::Values(
        AroundTheRestart{"a burst written with the request", 700, false, "", 0, 50},
        AroundTheRestart{"a stream up to the answer", 0, true, "", 0, 200},
        AroundTheRestart{"a request begun with install_update and ended after its answer", 5, false,
                         R"(,"cmd":"tasks_snapshot","args":{},"pad":")" + std::string(2000, 'x'), 2000, 5},
        // The old process reads the rest of a long line in blocks, so the
        // restart follows within seconds; the long line is its own to answer
        // (or refuse, over the cap), the requests after it the new one's.
        AroundTheRestart{"an 8 MiB request begun with install_update and ended after its answer", 5, false,
                         R"(,"cmd":"tasks_snapshot","args":{},"pad":")" + std::string(2000, 'x'), 8u << 20, 5},
        AroundTheRestart{"an 80 MiB request begun with install_update and ended after its answer", 5, false,
                         R"(,"cmd":"tasks_snapshot","args":{},"pad":")" + std::string(2000, 'x'), 80u << 20, 5}),
    [](const auto& info) { return case_name(info.index); });

TEST(HeadlessUpdateOptions, AnInvalidKeyEndsTheHost) {
  Headless h(kelvaro_test::fresh_dir("home-bad-key"), {"--update-public-key", "bm90IGEga2V5"});
  EXPECT_EQ(h.wait(), std::optional<int>(2));
  EXPECT_NE(h.stderr_text().find("--update-public-key"), std::string::npos);
}

}  // namespace
