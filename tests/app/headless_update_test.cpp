// Self-update end to end: a copy installed with `cmake --install` into a
// temporary prefix, a loopback distribution server, keys and signatures
// made by minisign; the installed kelvaro-headless replaces itself and
// starts the new executable with its own arguments.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/update/update_fixture.hpp"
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

// The new release's kelvaro-headless: says that it started, and with what.
const char* kStandIn = "#!/bin/sh\necho \"started 3.3.0 $*\" > \"$HOME/restarted\"\n";

class HeadlessUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new SigningKey(SigningKey::make("release")); }

  void SetUp() override {
    prefix_ = kelvaro_test::fresh_dir("prefix");
    home_ = kelvaro_test::fresh_dir("home");
    run("cmake --install " + shq(kelvaro_test::binary_dir().string()) + " --prefix " + shq(prefix_) + " >/dev/null");
    ASSERT_TRUE(fs::exists(prefix_ / "bin/kelvaro-headless"));
    fs::path package = kelvaro_test::fresh_dir("package") / "kelvaro.tar.gz";
    make_tar(package, {"d:./", "f:./bin/kelvaro-headless:" + std::string(kStandIn), "f:./bin/kelvaro:window 3.3.0",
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

TEST(HeadlessUpdateOptions, AnInvalidKeyEndsTheHost) {
  Headless h(kelvaro_test::fresh_dir("home-bad-key"), {"--update-public-key", "bm90IGEga2V5"});
  EXPECT_EQ(h.wait(), std::optional<int>(2));
  EXPECT_NE(h.stderr_text().find("--update-public-key"), std::string::npos);
}

}  // namespace
