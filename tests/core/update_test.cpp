#include "core/update.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/distribution.hpp"
#include "core/language.hpp"
#include "core/settings.hpp"
#include "core/update/update_fixture.hpp"
#include "support/http_fixture.hpp"

namespace core::update {
namespace {

using namespace update_test;
using kelvaro_test::HttpFixture;
using namespace std::chrono_literals;

class RecordingHost : public core::Host {
 public:
  struct Event {
    std::string name;
    base::Json payload;
  };
  void emit(const std::string& event, const base::Json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({event, payload});
  }
  void post(std::function<void()> fn) override { fn(); }
  void exit(int) override {}
  void restart() override { ++restarts; }

  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::atomic<int> restarts{0};

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

HttpFixture::Route route(std::string body, std::string type = "application/octet-stream",
                         std::string status = "200 OK") {
  HttpFixture::Route r;
  r.body = std::move(body);
  r.content_type = std::move(type);
  r.status = std::move(status);
  return r;
}

std::string failed(const std::string& error) {
  return core::translate_message("backend.update.downloadFailed", {{"error", error}});
}

class Updating : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new SigningKey(SigningKey::make("release"));
    other_ = new SigningKey(SigningKey::make("stranger"));
  }

  void SetUp() override {
    core::distribution::set_origin(server_.url(""));
    set_public_key(key_->public_setting());
    app_.host = host_;
    app_.version = "3.2.0";
    core::settings::persist_app_settings(app_, {});
    work_ = kelvaro_test::fresh_dir("update");
    prefix_ = kelvaro_test::fresh_dir("installed");
    write_file(prefix_ / "bin/kelvaro-headless", "old headless");
    write_file(prefix_ / "bin/kelvaro", "old window");
    write_file(prefix_ / "share/kelvaro/musicdl-adapter.py", "old adapter");
    before_ = snapshot(prefix_);
  }

  void set_proxy(std::optional<std::string> proxy) {
    core::settings::AppSettings s;
    s.proxy = std::move(proxy);
    ASSERT_TRUE(core::settings::persist_app_settings(app_, s).ok());
  }

  // A release package served at /sd/kelvaro/<name>, and the manifest naming
  // it under `url` (any host: only the file name is taken).
  std::string publish(const std::string& version, const std::string& name = "kelvaro-linux-x86_64.tar.gz",
                      std::optional<std::string> signature = std::nullopt,
                      HttpFixture::Route served = route("")) {
    fs::path package = work_ / "package.tar.gz";
    make_tar(package, {"d:./", "f:./bin/kelvaro-headless:new headless " + version, "f:./bin/kelvaro:new window",
                       "f:./share/kelvaro/musicdl-adapter.py:new adapter"});
    std::string sig = signature ? *signature : key_->sign(package);
    served.body = read_file(package);
    // Served under the name as a client encodes it.
    std::string path = "/sd/kelvaro/";
    for (char c : name) path += c == ' ' ? std::string("%20") : std::string(1, c);
    server_.add(path, served);
    manifest(version, "https://elsewhere.example/releases/" + name + "?token=1#frag", sig);
    return served.body;
  }

  void manifest(const std::string& version, const std::string& url, const std::string& sig) {
    base::Json m = {{"version", version},
                    {"notes", "notes"},
                    {"platforms", {{"linux-x86_64-app", {{"url", url}, {"signature", sig}}},
                                   {"linux-aarch64-app", {{"url", url}, {"signature", sig}}}}}};
    server_.add(kManifestPath, route(base::dump_json(m), "application/json"));
  }

  base::Result<std::string> install() { return install_update_blocking(app_, prefix_ / "bin/kelvaro-headless"); }

  int package_requests() {
    int n = 0;
    for (const auto& r : server_.requests()) n += r.find("/sd/kelvaro/kelvaro") != std::string::npos;
    return n;
  }

  void expect_untouched() {
    EXPECT_EQ(snapshot(prefix_), before_);
    EXPECT_EQ(host_->restarts.load(), 0);
  }

  static SigningKey* key_;
  static SigningKey* other_;
  HttpFixture server_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  core::AppHandle app_;
  fs::path work_;
  fs::path prefix_;
  std::map<std::string, std::string> before_;
};
SigningKey* Updating::key_ = nullptr;
SigningKey* Updating::other_ = nullptr;

TEST_F(Updating, CheckReportsTheManifestsRelease) {
  struct Case {
    std::string manifest_version;
    std::string latest;
    bool available;
  };
  const Case cases[] = {
      {"3.3.0", "3.3.0", true},           {"v3.2.1", "3.2.1", true},     {"3.2.0", "3.2.0", false},
      {"3.1.9", "3.1.9", false},          {"3.2.0-rc.1", "3.2.0-rc.1", false},
      {"3.2.0+build.7", "3.2.0+build.7", true},
  };
  for (const auto& c : cases) {
    manifest(c.manifest_version, "https://x/k.tar.gz", "sig");
    auto r = check_for_update_blocking(app_);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(base::dump_json(to_json(*r)),
              base::dump_json(base::Json{{"currentVersion", "3.2.0"},
                                         {"latestVersion", c.latest},
                                         {"updateAvailable", c.available},
                                         {"releaseUrl", std::string(kReleasePagePrefix) + c.latest}}))
        << c.manifest_version;
  }
  // A running pre-release sees its release as newer.
  app_.version = "3.2.0-rc.1";
  manifest("3.2.0", "https://x/k.tar.gz", "sig");
  auto r = check_for_update_blocking(app_);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->update_available);
  EXPECT_TRUE(host_->events().empty());
}

TEST_F(Updating, CheckFailures) {
  auto manifest_failed = [](const std::string& e) {
    return core::translate_message("backend.update.manifestFailed", {{"error", e}});
  };
  server_.add(kManifestPath, route("", "application/json", "204 No Content"));
  auto r = check_for_update_blocking(app_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), core::translate_message("backend.update.releaseParseFailed"));

  server_.add(kManifestPath, route("gone", "text/plain", "500 Internal Server Error"));
  r = check_for_update_blocking(app_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), manifest_failed("the server answered HTTP status 500"));

  server_.add(kManifestPath,
              route(R"({"version":"9.0.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})", "application/json"));
  r = check_for_update_blocking(app_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("no package for this platform"), std::string::npos) << r.error();

  // A manifest without end is refused at its cap, never held whole; so is
  // one announcing more than the cap.
  for (bool endless : {true, false}) {
    HttpFixture::Route huge = route(std::string(64 * 1024, ' '), "application/json");
    huge.endless = endless;
    huge.announce_length = !endless;
    if (!endless) huge.announced_length = std::size_t{3} << 30;
    server_.add(kManifestPath, huge);
    r = check_for_update_blocking(app_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), manifest_failed("the answer is larger than 1048576 bytes")) << endless;
  }

  set_public_key("bm90IGEga2V5");
  manifest("9.0.0", "https://x/k.tar.gz", "sig");
  r = check_for_update_blocking(app_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("public key"), std::string::npos) << r.error();
}

TEST_F(Updating, ProxySetting) {
  manifest("3.3.0", "https://x/k.tar.gz", "sig");
  // The last two parse as URLs but are no proxy the client can use; the
  // answer repeats none of the text (its password least of all).
  for (std::string bad : {"127.0.0.1:8080", "", "   ", "http://user:SECRET@127.0.0.1:99999",
                          "gopher://user:SECRET@127.0.0.1:70"}) {
    set_proxy(bad);
    std::size_t seen = server_.requests().size();
    auto r = check_for_update_blocking(app_);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), core::translate_message("backend.update.invalidProxy")) << bad;
    EXPECT_EQ(install().error(), core::translate_message("backend.update.invalidProxy"));
    EXPECT_EQ(server_.requests().size(), seen) << "nothing is requested with a bad proxy";
  }
  // The distribution server is out of reach; only the proxy (this server)
  // can answer, and it is asked in absolute form.
  core::distribution::set_origin("http://127.0.0.1:9");
  set_proxy(" " + server_.url("") + "\n");
  auto r = check_for_update_blocking(app_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->update_available);
  auto heads = server_.requests();
  ASSERT_FALSE(heads.empty());
  EXPECT_EQ(heads.back().rfind("GET http://127.0.0.1:9/sd/kelvaro/latest.json HTTP/1.1", 0), 0u) << heads.back();
  EXPECT_NE(heads.back().find("Accept: application/json"), std::string::npos);
  EXPECT_NE(heads.back().find("User-Agent: Kelvaro/3.2.0"), std::string::npos);
}

TEST_F(Updating, PackageAddressOnTheDistributionServer) {
  core::distribution::set_origin("https://dl.example.org");
  struct Case {
    const char* manifest_url;
    const char* expected;  // nullptr: manifestInvalidUrl
  };
  const Case cases[] = {
      {"https://cdn.other.net/a/b/kelvaro-3.3.0.tar.gz?sig=1&x=2#top", "https://dl.example.org/sd/kelvaro/kelvaro-3.3.0.tar.gz"},
      {"https://x/dir/kelvaro%203.3.0.tar.gz", "https://dl.example.org/sd/kelvaro/kelvaro%203.3.0.tar.gz"},
      {"https://x/dir/kelvaro%2520odd.tar.gz", "https://dl.example.org/sd/kelvaro/kelvaro%2520odd.tar.gz"},
      {"https://x/dir/a%2Fb.tar.gz", "https://dl.example.org/sd/kelvaro/a%2Fb.tar.gz"},
      {"https://x/dir/", nullptr},
      {"https://x", nullptr},
      {"mailto:someone@example.org", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = boost::urls::parse_uri(c.manifest_url);
    ASSERT_TRUE(parsed) << c.manifest_url;
    auto r = installer_download_url(*parsed);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.manifest_url << ": " << r.error();
      EXPECT_EQ(std::string(r->buffer()), c.expected);
    } else {
      ASSERT_FALSE(r.ok()) << c.manifest_url;
      EXPECT_EQ(r.error(), core::translate_message("backend.update.manifestInvalidUrl"));
    }
  }
}

TEST_F(Updating, InstallsAGoodPackageAndRestarts) {
  std::string body = publish("3.3.0", "kelvaro 3.3.0.tar.gz");
  auto r = install();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "3.3.0");
  EXPECT_EQ(read_file(prefix_ / "bin/kelvaro-headless"), "new headless 3.3.0");
  EXPECT_EQ(read_file(prefix_ / "share/kelvaro/musicdl-adapter.py"), "new adapter");
  EXPECT_EQ(host_->restarts.load(), 1);
  // Fetched once, by its own name encoded once, from the distribution server.
  EXPECT_EQ(server_.completed("/sd/kelvaro/kelvaro%203.3.0.tar.gz"), 1);
  auto heads = server_.requests();
  EXPECT_NE(heads.back().find("Accept: application/octet-stream"), std::string::npos);
  // The last event reports the whole package; nothing is left in the prefix.
  auto events = host_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, kProgressEvent);
  EXPECT_EQ(base::dump_json(events.back().payload),
            base::dump_json(base::Json{{"received", body.size()}, {"total", body.size()}}));
  for (const auto& entry : fs::directory_iterator(prefix_)) {
    EXPECT_EQ(entry.path().filename().string().find(".kelvaro-update"), std::string::npos);
  }
}

TEST_F(Updating, BadPackagesChangeNothing) {
  fs::path sample = work_ / "sample";
  write_file(sample, "something else");
  std::string other_key_sig = other_->sign(sample);
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string says;
    bool final_event;  // the download finished before the failure
  };
  std::vector<Case> cases;
  cases.push_back({"flipped byte",
                   [&] {
                     std::string body = publish("3.3.0");
                     body[body.size() / 2] ^= 0x20;
                     server_.add("/sd/kelvaro/kelvaro-linux-x86_64.tar.gz", route(body));
                   },
                   "does not match the package", true});
  cases.push_back({"other key",
                   [&] {
                     fs::path package = work_ / "package.tar.gz";
                     make_tar(package, {"f:bin/kelvaro-headless:evil"});
                     publish("3.3.0", "kelvaro-linux-x86_64.tar.gz", other_->sign(package));
                   },
                   "signed with key", true});
  cases.push_back({"edited trusted comment",
                   [&] {
                     publish("3.3.0");
                     std::string text = read_file(work_ / "package.tar.gz.minisig");
                     auto at = text.find("timestamp:1");
                     text.replace(at, 11, "timestamp:9");
                     manifest("3.3.0", "https://x/kelvaro-linux-x86_64.tar.gz", base64(text));
                   },
                   "trusted comment", true});
  cases.push_back({"malformed signature", [&] { publish("3.3.0", "kelvaro-linux-x86_64.tar.gz", base64("garbage")); },
                   "not a minisign signature", true});
  cases.push_back({"missing signature", [&] { publish("3.3.0", "kelvaro-linux-x86_64.tar.gz", ""); },
                   "no signature", true});
  cases.push_back({"truncated download",
                   [&] {
                     publish("3.3.0");
                     auto cut = route(read_file(work_ / "package.tar.gz"));
                     cut.announced_length = cut.body.size() + 1000;
                     server_.add("/sd/kelvaro/kelvaro-linux-x86_64.tar.gz", cut);
                   },
                   "partial", false});
  cases.push_back({"not found",
                   [&] {
                     publish("3.3.0", "elsewhere.tar.gz");
                     manifest("3.3.0", "https://x/missing.tar.gz", "sig");
                   },
                   "HTTP status 404", false});
  cases.push_back({"no executable of ours",
                   [&] {
                     fs::path package = work_ / "package.tar.gz";
                     make_tar(package, {"f:bin/something-else:x"});
                     server_.add("/sd/kelvaro/kelvaro-linux-x86_64.tar.gz", route(read_file(package)));
                     manifest("3.3.0", "https://x/kelvaro-linux-x86_64.tar.gz", key_->sign(package));
                   },
                   "has no bin/kelvaro-headless", true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<RecordingHost>();
    host_ = host;
    app_.host = host;
    c.serve();
    auto r = install();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(failed(""), 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
    expect_untouched();
    auto events = host->events();
    if (c.final_event) {
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().payload["received"], events.back().payload["total"]);
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

// The package download is bounded: a body past the cap (without end, or
// announced or found larger) fails at the cap, and a server that sends a
// byte a second fails at the speed floor's window; nothing is changed and
// the next installation runs.
TEST_F(Updating, APackageDownloadStopsAtItsCapAndAtADrippingServer) {
  const std::string package = publish("3.3.0");
  const std::uint64_t cap = package.size() - 1;
  const DownloadLimits limits{cap, core::net::LowSpeed{1024, std::chrono::seconds(1)}};
  struct Case {
    const char* what;
    HttpFixture::Route route;
    std::string says;
  };
  auto endless = route(std::string(64 * 1024, 'e'));
  endless.announce_length = false;
  endless.endless = true;
  endless.endless_limit = 64u << 20;
  auto unannounced = route(package);
  unannounced.announce_length = false;
  auto drip = route(std::string(30, 'd'));
  drip.chunk = 1;
  drip.pause = 1000ms;
  const Case cases[] = {
      {"a body without end", endless, core::net::too_large_text(cap)},
      {"a length over the cap", route(package), core::net::too_large_text(cap)},
      {"a body over the cap without a length", unannounced, core::net::too_large_text(cap)},
      {"a byte a second", drip, "too slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.add("/sd/kelvaro/kelvaro-linux-x86_64.tar.gz", c.route);
    auto r = install_update_blocking(app_, prefix_ / "bin/kelvaro-headless", limits);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(failed(""), 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
    expect_untouched();
  }
  // Within the limits the same package installs.
  server_.add("/sd/kelvaro/kelvaro-linux-x86_64.tar.gz", route(package));
  auto r = install_update_blocking(app_, prefix_ / "bin/kelvaro-headless", {package.size(), limits.low_speed});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(host_->restarts.load(), 1);
}

TEST_F(Updating, NothingNewerIsAlreadyUpToDate) {
  for (const char* version : {"3.2.0", "3.1.0", "3.2.0-rc.9"}) {
    publish(version);
    auto r = install();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), core::translate_message("backend.update.alreadyUpToDate"));
  }
  EXPECT_EQ(package_requests(), 0);
  EXPECT_TRUE(host_->events().empty());
  expect_untouched();
}

TEST_F(Updating, ABuildTreeIsNotReplaced) {
  publish("3.3.0");
  fs::path build = kelvaro_test::fresh_dir("build");
  write_file(build / "kelvaro-headless", "built");
  auto r = install_update_blocking(app_, build / "kelvaro-headless");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind(failed(""), 0), 0u);
  EXPECT_NE(r.error().find("not part of an installation"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(build / "kelvaro-headless"), "built");
  EXPECT_EQ(package_requests(), 0);
}

TEST_F(Updating, OneInstallationAtATime) {
  HttpFixture::Route slow = route("");
  // Slow enough that the second call comes while the first is receiving.
  slow.chunk = 16;
  slow.pause = 100ms;
  std::string body = publish("3.3.0", "kelvaro-linux-x86_64.tar.gz", std::nullopt, slow);
  auto first = std::async(std::launch::async, [&] { return install(); });
  while (!server_.sending() && first.wait_for(1ms) != std::future_status::ready) {
  }
  ASSERT_TRUE(server_.sending());
  auto second = install();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), core::translate_message("backend.update.installInProgress"));
  auto r = first.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(host_->restarts.load(), 1);
}

TEST(UpdateProgress, ThrottledAndFinal) {
  auto host = std::make_shared<RecordingHost>();
  core::AppHandle app{host};
  auto now = std::chrono::steady_clock::time_point{};
  DownloadProgress progress(app, [&now] { return now; });
  auto at = [&](int ms) { now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(ms); };
  at(100);
  progress.on_chunk(10, std::nullopt);   // within the first 500 ms: nothing
  at(499);
  progress.on_chunk(10, std::nullopt);
  at(500);
  progress.on_chunk(10, std::nullopt);   // event: 30 of unknown
  at(900);
  progress.on_chunk(10, 1000);           // nothing, but the total is known now
  at(1000);
  progress.on_chunk(10, 1000);           // event: 50 of 1000
  at(1001);
  progress.on_chunk(10, 1000);
  progress.on_finish();                  // event: 60 of 1000
  std::vector<std::string> seen;
  for (const auto& e : host->events()) {
    EXPECT_EQ(e.name, "update-download-progress");
    seen.push_back(base::dump_json(e.payload));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"received":30,"total":null})", R"({"received":50,"total":1000})",
                                            R"({"received":60,"total":1000})"}));
  // Without an announced length the last event's total is what arrived.
  auto quiet = std::make_shared<RecordingHost>();
  DownloadProgress unknown(core::AppHandle{quiet}, [&now] { return now; });
  unknown.on_chunk(7, std::nullopt);
  unknown.on_finish();
  ASSERT_EQ(quiet->events().size(), 1u);
  EXPECT_EQ(base::dump_json(quiet->events()[0].payload), R"({"received":7,"total":7})");
}

}  // namespace
}  // namespace core::update
