// The public tracker list: parsing, freshness, the cache file, and the
// download through libcurl from a loopback server (status, size cap,
// charset, time limit, proxy setting), with the tracker-list command's
// fallbacks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/language.hpp"
#include "core/settings.hpp"
#include "features/aria2/commands.hpp"
#include "features/aria2/loopback_server.hpp"
#include "features/aria2/trackers.hpp"
#include "support/files.hpp"
#include "support/http_fixture.hpp"
#include "support/env.hpp"
#include "support/run_on_runtime.hpp"
#include "support/scoped_env.hpp"

namespace tr = features::aria2::trackers;
namespace fs = std::filesystem;
using aria2_test::LoopbackServer;
using aria2_test::Request;
using aria2_test::Response;
using base::Json;
using testing::ElementsAre;

namespace {

using kelvaro_test::read_file;

// For literals known to parse: the result is dereferenced without a check.
core::task::Timestamp at(std::string_view text) { return *core::task::parse_time(text); }

// Gives each test its own data directory, and with it its own cache file, and puts back the list
// origin that serve() or the test itself changed.
class TrackersTest : public testing::Test {
 protected:
  void SetUp() override {
    core::language::set_message_locale("en");
    saved_origin_ = tr::origin();
    data_ = kelvaro_test::fresh_dir("data");
    env_.set("XDG_DATA_HOME", data_.c_str());
  }
  void TearDown() override { ASSERT_TRUE(tr::set_origin(saved_origin_).ok()); }

  // Spelled out here instead of taken from cache_path(), so that a moved or renamed cache file
  // makes the tests fail.
  fs::path cache_file() const { return data_ / "org.ostrel.kelvaro" / "aria2" / "trackers-tovmir.json"; }

  void serve(LoopbackServer& server) { ASSERT_TRUE(tr::set_origin(server.origin()).ok()); }

  core::AppHandle app_;
  fs::path data_;
  kelvaro_test::ScopedEnv env_;
  std::string saved_origin_;
};

}  // namespace

TEST_F(TrackersTest, ParseTrackers) {
  std::string text =
      "# best trackers\r\n"
      "udp://tracker.a:1337/announce\r\n"
      "\r\n"
      "   http://b.example/announce   \n"
      "wss://c.example/announce\n"
      "ws://d.example/announce\n"
      "UDP://E.example:80/announce\n"
      "https://f.example/announce\n"
      "udp://tracker.a:1337/announce";
  // Line ends, CR included, and outer blanks are trimmed; comments, blank lines and the ws and wss
  // schemes are dropped. The scheme is matched without regard to case but kept as written, a
  // duplicate stays, and the last line counts without a newline.
  EXPECT_THAT(tr::parse_trackers(text),
              ElementsAre("udp://tracker.a:1337/announce", "http://b.example/announce", "UDP://E.example:80/announce",
                          "https://f.example/announce", "udp://tracker.a:1337/announce"));
  EXPECT_TRUE(tr::parse_trackers("# nothing\n\nws://x\n").empty());
}

TEST_F(TrackersTest, FreshnessAndTimeFormat) {
  // A list is fresh for less than 24 hours, and the limit itself is already too old: the first two
  // cases lie one second apart on either side of it.
  auto now = at("2024-05-02T12:00:00Z");
  EXPECT_TRUE(tr::is_fresh({"2024-05-01T12:00:01+00:00", {}}, now));   // 86 399 s
  EXPECT_FALSE(tr::is_fresh({"2024-05-01T12:00:00+00:00", {}}, now));  // 86 400 s
  // 20:00:01 at +08:00 is 12:00:01 UTC, the same instant as in the first case, so the offset has
  // to be applied before comparing.
  EXPECT_TRUE(tr::is_fresh({"2024-05-01T20:00:01+08:00", {}}, now));   // another offset
  EXPECT_TRUE(tr::is_fresh({"2030-01-01T00:00:00Z", {}}, now));        // the future
  // A time that cannot be parsed makes the list stale instead of raising an error.
  EXPECT_FALSE(tr::is_fresh({"yesterday", {}}, now));
  EXPECT_EQ(tr::format_fetched_at(at("2024-05-02T12:00:00Z")), "2024-05-02T12:00:00+00:00");
  // A fraction is written with its three digits, while a whole second gets none; "Z" is written as
  // "+00:00" in both.
  EXPECT_EQ(tr::format_fetched_at(at("2024-05-02T12:00:00.120Z")), "2024-05-02T12:00:00.120+00:00");
}

TEST_F(TrackersTest, CacheFileFormatAndReading) {
  tr::CachedTrackers list{"2024-05-02T12:00:00+00:00", {"udp://a:1/announce", "udp://a:1/announce"}};
  // The exact text is compared: two-space indent, fetchedAt first, the duplicate kept and no
  // newline at the end.
  EXPECT_EQ(tr::cache_text(list),
            "{\n  \"fetchedAt\": \"2024-05-02T12:00:00+00:00\",\n  \"trackers\": [\n    \"udp://a:1/announce\",\n"
            "    \"udp://a:1/announce\"\n  ]\n}");
  tr::write_cache(app_, list);
  EXPECT_EQ(read_file(cache_file()), tr::cache_text(list));
  EXPECT_EQ(tr::read_cache(app_), list);
  // Only the cache file is left: the temporary file was renamed.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(cache_file().parent_path())) names.push_back(e.path().filename());
  EXPECT_THAT(names, ElementsAre("trackers-tovmir.json"));

  // No JSON, a missing key, a time that is no string, an entry that is no string, and a top value
  // that is no object: each makes the whole cache unreadable, not just the faulty part.
  for (const char* bad : {"not json", R"({"fetchedAt":"x"})", R"({"fetchedAt":1,"trackers":[]})",
                          R"({"fetchedAt":"x","trackers":[1]})", "[]"}) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // read_cache() opens the file.
    std::ofstream(cache_file(), std::ios::trunc) << bad;
    EXPECT_FALSE(tr::read_cache(app_).has_value()) << bad;
  }
  // Unknown keys and another key order are accepted, and "old" comes back as it stands: reading
  // does not judge the time, that is left to is_fresh().
  std::ofstream(cache_file(), std::ios::trunc) << R"({"extra":1,"trackers":["udp://u:1/a"],"fetchedAt":"old"})";
  EXPECT_EQ(tr::read_cache(app_), (tr::CachedTrackers{"old", {"udp://u:1/a"}}));
}

TEST_F(TrackersTest, EntriesNoTrackerOptionCanCarryAreDroppedWhenTheListIsRead) {
  using namespace std::string_literals;
  struct Case {
    std::string entry;
    bool kept;
  } cases[] = {
      {"udp://tracker.a:1337/announce", true},
      {"HTTPS://b.example/announce?passkey=x", true},
      {"http://[::1]:6969/announce", true},
      {"udp://a\0b:1/announce"s, false},
      {"udp://a:1/announce\0"s, false},
      {"udp://a:1/ann\x01ounce", false},
      {"udp://a:1/ann\x7Founce", false},
      {"udp://a:1/ann\xC2\x85ounce", false},  // U+0085, a C1 control
      {"udp://a:1/one,udp://b:1/two", false},
      {"udp://a:1/two words", false},
      {"udp://", false},
      {"udp://:1/announce", false},
      {"http://host:99999/announce", false},
      {"http://ho<st/announce", false},
      {"ws://c.example/announce", false},
      {"tracker.example:80", false},
  };
  std::string text;
  std::vector<std::string> entries, expected;
  // Each entry is checked alone and also collected into a text and a JSON array, so the three ways
  // in must agree on what is kept.
  for (const auto& c : cases) {
    EXPECT_EQ(tr::is_tracker_url(c.entry), c.kept) << testing::PrintToString(c.entry);
    entries.push_back(c.entry);
    if (c.kept) expected.push_back(c.entry);
    text += c.entry + "\n";
  }
  // The downloaded list and a cache written before entries were checked
  // keep the same entries, in order.
  EXPECT_EQ(tr::parse_trackers(text), expected);
  Json record{{"fetchedAt", "2024-05-02T12:00:00+00:00"}, {"trackers", entries}};
  // A string that is no usable tracker is dropped alone, and the rest of the cache is still read;
  // only an entry of another type spoils the whole file.
  auto cached = tr::parse_cache(base::dump_json(record));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->trackers, expected);
}

TEST_F(TrackersTest, WritersAtTheSameTimeLeaveOneWholeFile) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([this, i] {
      for (int k = 0; k < 20; ++k)
        tr::write_cache(app_, {"2024-05-02T12:00:00+00:00", std::vector<std::string>(50 + i, "udp://w" + std::to_string(i))});
    });
  for (auto& t : writers) t.join();
  auto read = tr::read_cache(app_);
  ASSERT_TRUE(read.has_value());
  // The last character of the first entry gives the writer's number, for example '3' - '0' = 3, so
  // 53 entries are expected. Which writer came last does not matter.
  EXPECT_EQ(read->trackers.size(), 50 + (read->trackers[0].back() - '0'));
  // After 160 writes no temporary file may remain beside the cache.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache_file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(TrackersTest, NoDataDirectoryMeansNoCacheButFetchingWorks) {
  // A regular file stands where the data directory should be, so no folder can be created below
  // it.
  fs::path blocker = kelvaro_test::fresh_dir("blocked") / "file";
  std::ofstream(blocker) << "x";
  env_.set("XDG_DATA_HOME", blocker.c_str());
  EXPECT_FALSE(tr::cache_path(app_).has_value());
  // Must return quietly: a cache that cannot be written is no error for the caller.
  tr::write_cache(app_, {"t", {"u"}});
  EXPECT_FALSE(tr::read_cache(app_).has_value());

  LoopbackServer server([](const Request&) { return Response{200, "OK", {}, "udp://a:1/announce\n"}; });
  serve(server);
  auto r = kelvaro_test::run_on_runtime(tr::fetch_fresh(app_));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(r->trackers, ElementsAre("udp://a:1/announce"));
}

TEST_F(TrackersTest, FetchSendsOneGetWithTheUserAgent) {
  // The byte E9 is "é" in ISO-8859-1 and has to arrive as the UTF-8 pair C3 A9, which shows that
  // the charset of the Content-Type header is applied.
  LoopbackServer server([](const Request& req) {
    if (req.path != "/trackers_best.txt") return aria2_test::not_found();
    return Response{200, "OK", {{"Content-Type", "text/plain; charset=iso-8859-1"}}, "udp://caf\xE9:1/announce\n"};
  });
  serve(server);
  auto before = core::task::now_utc();
  auto r = kelvaro_test::run_on_runtime(tr::fetch_fresh(app_));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(r->trackers, ElementsAre("udp://caf\xC3\xA9:1/announce"));
  EXPECT_TRUE(r->fetched_at.ends_with("+00:00")) << r->fetched_at;
  // The second of slack allows for a text form that is coarser than the clock.
  EXPECT_GE(*core::task::parse_time(r->fetched_at), before - std::chrono::seconds(1));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].headers["user-agent"], "Kelvaro/" + core::AppHandle{}.version);
  EXPECT_FALSE(fs::exists(cache_file()));  // the fetch itself writes no cache
}

TEST_F(TrackersTest, FetchErrors) {
  LoopbackServer server([](const Request& req) {
    // One byte over the cap: 2^20 + 1 = 1048577.
    if (req.path == "/big/trackers_best.txt") return Response{200, "OK", {}, std::string((1 << 20) + 1, 'u')};
    if (req.path == "/empty/trackers_best.txt") return Response{200, "OK", {}, "# none\n\n"};
    return aria2_test::not_found();
  });
  ASSERT_TRUE(tr::set_origin(server.origin()).ok());
  // The list path under this origin is none of the served ones, so the answer is 404, and the
  // status has to appear in the error text.
  auto missing = kelvaro_test::run_on_runtime(tr::fetch_fresh(app_));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("404"), std::string::npos) << missing.error();

  // A path in the origin is refused by set_origin; the two bodies are served
  // through the client directly.
  core::net::Policy client;
  client.time_limit = tr::kFetchTimeLimit;
  auto too_large = tr::http_get_text(client, server.url("/big/trackers_best.txt"));
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error(), "tracker list too large");
  // The same body passes once the cap equals its size, so the cap is the largest size allowed, not
  // the first one refused.
  EXPECT_TRUE(tr::http_get_text(client, server.url("/big/trackers_best.txt"), (1 << 20) + 1).ok());

  // A list without end stops at the same cap.
  kelvaro_test::HttpFixture endless;
  // No length is announced, so the cap can only work by counting the bytes as they arrive.
  endless.add("/trackers_best.txt", {.body = std::string(64 * 1024, '\n'), .content_type = "text/plain",
                                     .announce_length = false, .endless = true});
  auto without_end = tr::http_get_text(client, endless.url("/trackers_best.txt"));
  ASSERT_FALSE(without_end.ok());
  EXPECT_EQ(without_end.error(), "tracker list too large");

  fs::create_directories(cache_file().parent_path());
  // A successful answer whose lines are all comments, blanks or unsupported schemes counts as a
  // failed fetch, not as an empty list.
  LoopbackServer empty([](const Request&) { return Response{200, "OK", {}, "# none\n\nws://x\n"}; });
  serve(empty);
  auto none = kelvaro_test::run_on_runtime(tr::fetch_fresh(app_));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "empty list");
}

TEST_F(TrackersTest, TimeLimitEndsAStalledRequest) {
  LoopbackServer stalled([](const Request&) {
    // Longer than the client's limit of one second but finite: without the limit the request would
    // succeed after three seconds and the test would fail.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return Response{200, "OK", {}, "udp://late:1/announce\n"};
  });
  core::net::Policy client;
  client.time_limit = std::chrono::seconds(1);
  auto r = tr::http_get_text(client, stalled.url("/trackers_best.txt"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
}

TEST_F(TrackersTest, ProxySettingCarriesTheRequest) {
  // The loopback server answers absolute-form targets too, so it stands in
  // for the proxy; the list's own origin does not exist.
  LoopbackServer proxy([](const Request& req) {
    // A client that uses a proxy sends the whole URL as the request target. Anything else gets
    // 404, so a good result proves that the request came this way.
    if (req.target != "http://tracker-list.invalid/trackers_best.txt") return aria2_test::not_found();
    return Response{200, "OK", {}, "udp://via-proxy:1/announce\n"};
  });
  ASSERT_TRUE(tr::set_origin("http://tracker-list.invalid").ok());
  core::settings::AppSettings s;
  // The blanks around the address must be trimmed before use.
  s.proxy = "  " + proxy.origin() + "  ";
  ASSERT_TRUE(core::settings::persist_app_settings(app_, s).ok());
  auto r = kelvaro_test::run_on_runtime(tr::fetch_fresh(app_));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(r->trackers, ElementsAre("udp://via-proxy:1/announce"));

  // The setting holds for every address: the environment's exceptions do
  // not send the request around it.
  env_.set("NO_PROXY", "tracker-list.invalid");
  env_.set("no_proxy", "tracker-list.invalid");
  auto exempt = kelvaro_test::run_on_runtime(tr::fetch_fresh(app_));
  ASSERT_TRUE(exempt.ok()) << exempt.error();
  EXPECT_THAT(exempt->trackers, ElementsAre("udp://via-proxy:1/announce"));
  EXPECT_EQ(proxy.requests().size(), 2u);

  // A proxy text the HTTP library cannot use: its own error, nothing sent.
  s.proxy = "http://[::1";
  ASSERT_TRUE(core::settings::persist_app_settings(app_, s).ok());
  auto refused = kelvaro_test::run_on_runtime(tr::fetch_fresh(app_));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("builder error: ")) << refused.error();
  // Still the two requests from before: the refused setting sent nothing to the proxy.
  EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST_F(TrackersTest, SetOrigin) {
  // One trailing slash, a bracketed IPv6 host and an upper-case scheme are all accepted.
  for (const char* good : {"http://127.0.0.1:8080", "https://list.example", "http://[::1]:9/", "HTTPS://A.B"})
    EXPECT_TRUE(tr::set_origin(good).ok()) << good;
  // Set again because the loop left its last origin in place. The slash at the end must not be
  // doubled when the file name is appended.
  ASSERT_TRUE(tr::set_origin("http://127.0.0.1:8080/").ok());
  EXPECT_EQ(tr::list_url(), "http://127.0.0.1:8080/trackers_best.txt");
  // In order: another scheme, no scheme, no host, a path, user information, a port that is no
  // number, a port above 65535 and a query.
  for (const char* bad : {"ftp://h", "127.0.0.1:80", "http://", "http://h/path", "http://u@h", "http://h:x",
                          "http://h:70000", "http://h?q"})
    EXPECT_FALSE(tr::set_origin(bad).ok()) << bad;
  EXPECT_TRUE(tr::default_origin().starts_with("https://"));
}

TEST_F(TrackersTest, TrackerListCommand) {
  namespace cmd = features::aria2::commands;
  // The handler reads body and counts requests, so clearing body turns the server into one that
  // answers 404, and served tells whether a call went to the network at all.
  int served = 0;
  std::string body = "udp://new:1/announce\n";
  LoopbackServer server([&](const Request&) {
    ++served;
    return body.empty() ? aria2_test::not_found() : Response{200, "OK", {}, body};
  });
  serve(server);

  // No cache, download fails: the translated error.
  body.clear();
  auto failed = kelvaro_test::run_on_runtime(cmd::aria2_tracker_list(app_, false));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("Failed to fetch the tracker list: HTTP status 404")) << failed.error();

  // A fresh cache answers without a download unless refresh is asked for.
  body = "udp://new:1/announce\n";
  auto fetched = kelvaro_test::run_on_runtime(cmd::aria2_tracker_list(app_, false));
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_EQ((*fetched)["cached"], false);
  EXPECT_EQ((*fetched)["trackers"], Json::array({"udp://new:1/announce"}));
  std::vector<std::string> keys;
  // Iteration follows the order of insertion, so this fixes the order of the keys in the answer as
  // well as their names.
  for (auto it = fetched->begin(); it != fetched->end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("trackers", "fetchedAt", "cached"));
  int after_fetch = served;
  auto cached = kelvaro_test::run_on_runtime(cmd::aria2_tracker_list(app_, false));
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ((*cached)["cached"], true);
  // The time of the original download is kept; answering from the cache does not renew it.
  EXPECT_EQ((*cached)["fetchedAt"], (*fetched)["fetchedAt"]);
  EXPECT_EQ(served, after_fetch);

  // An old cache: refresh tries, fails, and answers the old list.
  tr::write_cache(app_, {"2000-01-01T00:00:00+00:00", {"udp://old:1/announce"}});
  body.clear();
  auto stale = kelvaro_test::run_on_runtime(cmd::aria2_tracker_list(app_, true));
  ASSERT_TRUE(stale.ok()) << stale.error();
  EXPECT_EQ(*stale, Json::parse(R"({"trackers":["udp://old:1/announce"],"fetchedAt":"2000-01-01T00:00:00+00:00","cached":true})"));
  // Exactly one more request: refresh does try the network, and does not try again after the
  // failure.
  EXPECT_EQ(served, after_fetch + 1);

  // A list without tracker lines and no cache: "empty list".
  fs::remove(cache_file());
  body = "# nothing\n";
  auto empty = kelvaro_test::run_on_runtime(cmd::aria2_tracker_list(app_, true));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Failed to fetch the tracker list: empty list");
  // A failed download leaves no cache file behind.
  EXPECT_FALSE(fs::exists(cache_file()));
}
