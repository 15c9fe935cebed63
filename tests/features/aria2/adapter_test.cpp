// aria2c planning: argument lists, titles, working directory, redaction of
// argument lists and stored forms, and the progress parser.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/language.hpp"
#include "features/aria2/adapter.hpp"
#include "features/aria2/types.hpp"

namespace fa = features::aria2;
namespace ad = features::aria2::adapter;
using base::Json;
using core::task::TaskIntent;
using testing::ElementsAre;
using testing::ElementsAreArray;

namespace {

using Argv = std::vector<std::string>;

const Argv kFixed = {"--continue=true",      "--auto-file-renaming=false", "--show-console-readout=false",
                     "--summary-interval=1", "--no-conf=true",             "--follow-torrent=false",
                     "--follow-metalink=false", "--auto-save-interval=1"};

core::adapter::AdapterPlan plan_ok(const Json& form, const ad::Aria2Ctx& ctx = {}) {
  auto r = ad::plan(TaskIntent::make_form(form), ctx);
  if (auto* e = std::get_if<ad::PlanError>(&r)) {
    ADD_FAILURE() << "plan failed: " << e->display();
    return {};
  }
  return std::get<core::adapter::AdapterPlan>(std::move(r));
}

std::string plan_error(const TaskIntent& intent, const ad::Aria2Ctx& ctx = {}) {
  auto r = ad::plan(intent, ctx);
  if (auto* e = std::get_if<ad::PlanError>(&r)) return e->display();
  return "<planned>";
}

// The arguments after the eight fixed options.
Argv tail(const Argv& argv) { return Argv(argv.begin() + static_cast<long>(kFixed.size()), argv.end()); }

class Aria2AdapterTest : public testing::Test {
 protected:
  void SetUp() override { core::language::set_message_locale("en"); }
};

}  // namespace

TEST_F(Aria2AdapterTest, PlainHttpAddressGivesTheFixedList) {
  auto p = plan_ok(Json{{"uri", "  http://example.com/a.iso "}});
  Argv expected = kFixed;
  for (auto a : {"--split", "16", "--max-connection-per-server", "16", "--seed-time", "0", "--bt-max-peers", "200",
                 "--", "http://example.com/a.iso"})
    expected.emplace_back(a);
  EXPECT_EQ(p.argv, expected);
  EXPECT_EQ(p.argv_redacted, expected);
  EXPECT_EQ(p.program, "aria2c");
  EXPECT_EQ(p.pool, core::task::Pool::Download);
  EXPECT_EQ(p.working_dir, core::adapter::PlanWorkingDir::inherit());
  EXPECT_TRUE(p.output_paths.empty());
  EXPECT_EQ(p.title, "Download http://example.com/a.iso");
}

TEST_F(Aria2AdapterTest, SourceChecks) {
  EXPECT_EQ(plan_error(TaskIntent::make_form(Json{{"uri", " \t"}, {"torrentFile", "  "}})),
            "Please enter a download URL or select a torrent file");
  EXPECT_EQ(plan_error(TaskIntent::make_manual({"aria2c", "x"})),
            "Use the download form; arbitrary aria2 commands are not supported");
  EXPECT_EQ(plan_error(TaskIntent::make_form(Json{{"uri", nullptr}})),
            "Invalid form data: invalid type: null, expected a string at field `uri`");
  const std::string unsupported =
      "Use an HTTP(S), FTP, SFTP or magnet URL; open local torrents with the file picker";
  for (auto uri : {"ws://host/x", "file:///etc/passwd", "example.com:8080", "not a url", "http://", "-x",
                   "http://host:99999/x", "https://ho st/x"})
    EXPECT_EQ(plan_error(TaskIntent::make_form(Json{{"uri", uri}})), unsupported) << uri;
  for (auto uri : {"HTTPS://Example.com/x", "ftp://h/x", "sftp://u@h:22/x", "magnet:?xt=urn:btih:abc",
                   "http://h/文件.zip", "http://[::1]:8080/x"})
    EXPECT_EQ(plan_error(TaskIntent::make_form(Json{{"uri", uri}})), "<planned>") << uri;
  // A known private torrent is refused for either source.
  ad::Aria2Ctx priv{{}, true};
  EXPECT_EQ(plan_error(TaskIntent::make_form(Json{{"torrentFile", "/t/a.torrent"}}), priv),
            "Private torrents (PT) are not supported");
  EXPECT_EQ(plan_error(TaskIntent::make_form(Json{{"uri", "magnet:?xt=urn:btih:abc"}}), priv),
            "Private torrents (PT) are not supported");
}

TEST_F(Aria2AdapterTest, TorrentFileWinsOverAnyUri) {
  auto p = plan_ok(Json{{"uri", "this is no url"}, {"torrentFile", " /dl/My.Show.torrent "}});
  EXPECT_THAT(Argv(p.argv.end() - 2, p.argv.end()), ElementsAre("--", "/dl/My.Show.torrent"));
  EXPECT_EQ(p.title, "Torrent download My.Show");
  EXPECT_EQ(plan_ok(Json{{"torrentFile", "/dl/.hidden"}}).title, "Torrent download .hidden");
  EXPECT_EQ(plan_ok(Json{{"torrentFile", "/dl/"}}).title, "Torrent download ");
}

TEST_F(Aria2AdapterTest, MagnetTitles) {
  const std::string hex40 = "0123456789abcdefABCDEF0123456789abcdef01";
  struct Case {
    std::string uri;
    std::string title;
  };
  for (const Case& c : {
           Case{"magnet:?xt=urn:btih:" + hex40 + "&dn=x&tr=udp://t:1", "Magnet download " + hex40},
           Case{"MAGNET:?dn=x&XT=URN:BTIH:ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", "Magnet download ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"},
           Case{"magnet:?xt=urn:btih:" + hex40.substr(0, 39), "Download magnet:?xt=urn:btih:" + hex40.substr(0, 39)},
           Case{"magnet:?xt=urn:btih:" + hex40.substr(0, 39) + "g", "Download magnet:?xt=urn:btih:" + hex40.substr(0, 39) + "g"},
       })
    EXPECT_EQ(plan_ok(Json{{"uri", c.uri}}).title, c.title) << c.uri;
}

TEST_F(Aria2AdapterTest, UriTitleLosesCredentials) {
  auto p = plan_ok(Json{{"uri", "https://user:secret@h.example/f.bin?token=abc"}});
  EXPECT_EQ(p.title.find("secret"), std::string::npos) << p.title;
  EXPECT_EQ(p.title.find("abc"), std::string::npos) << p.title;
  EXPECT_EQ(p.argv.back(), "https://user:secret@h.example/f.bin?token=abc");
  EXPECT_EQ(p.argv_redacted.back().find("secret"), std::string::npos);
}

TEST_F(Aria2AdapterTest, OptionsInOrder) {
  Json form{{"uri", "http://h/x"},
            {"allProxy", " http://p:1 "},
            {"maxOverallDownloadLimit", "5M"},
            {"maxDownloadLimit", "1M"},
            {"maxOverallUploadLimit", " "},
            {"userAgent", "UA"},
            {"referer", "https://r/"},
            {"header", "A: 1\r\n\r\nB: 2"},
            {"cookiesFile", "/c.txt"},
            {"split", 0},
            {"maxConnectionPerServer", 100},
            {"dht", false},
            {"peerExchange", false},
            {"lpd", true},
            {"btMaxPeers", 55}};
  ad::Aria2Ctx ctx{{"udp://a:1/announce", "http://b/announce"}, std::nullopt};
  auto p = plan_ok(form, ctx);
  EXPECT_THAT(tail(p.argv),
              ElementsAreArray(Argv{"--all-proxy", "http://p:1", "--max-overall-download-limit", "5M",
                                    "--max-download-limit", "1M", "--user-agent", "UA", "--referer", "https://r/",
                                    "--header", "A: 1", "--header", "B: 2", "--load-cookies", "/c.txt", "--split",
                                    "1", "--max-connection-per-server", "16", "--seed-time", "0",
                                    "--enable-dht=false", "--enable-dht6=false", "--enable-peer-exchange=false",
                                    "--bt-enable-lpd=true", "--bt-tracker", "udp://a:1/announce,http://b/announce",
                                    "--", "http://h/x"}));
  form["injectTrackers"] = false;
  form["btMaxPeers"] = 0;
  auto without = plan_ok(form, ctx);
  EXPECT_EQ(std::count(without.argv.begin(), without.argv.end(), "--bt-tracker"), 0);
  EXPECT_THAT(Argv(without.argv.end() - 4, without.argv.end()), ElementsAre("--bt-max-peers", "0", "--", "http://h/x"));
}

TEST_F(Aria2AdapterTest, SplitConnectionsAndSeeding) {
  auto opt = [](const Json& extra, const std::string& name) {
    Json form{{"uri", "http://h/x"}};
    form.update(extra);
    auto argv = plan_ok(form).argv;
    std::vector<std::string> values;
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == name) values.push_back(argv[i + 1]);
    return values;
  };
  EXPECT_THAT(opt({{"split", 1}}, "--split"), ElementsAre("1"));
  EXPECT_THAT(opt({{"split", 64}}, "--split"), ElementsAre("64"));
  EXPECT_THAT(opt({{"maxConnectionPerServer", 0}}, "--max-connection-per-server"), ElementsAre("1"));
  EXPECT_THAT(opt({{"seedAfterDownload", true}}, "--seed-ratio"), ElementsAre("1.00"));
  EXPECT_THAT(opt({{"seedAfterDownload", true}}, "--seed-time"), ElementsAre());
  EXPECT_THAT(opt({{"seedAfterDownload", true}, {"seedRatio", 0.5}}, "--seed-ratio"), ElementsAre("0.50"));
  EXPECT_THAT(opt({{"seedAfterDownload", true}, {"seedRatio", -3}}, "--seed-ratio"), ElementsAre("0.00"));
  EXPECT_THAT(opt({{"seedAfterDownload", true}, {"seedRatio", 20000}, {"seedTimeMinutes", 30}}, "--seed-ratio"),
              ElementsAre("10000.00"));
  EXPECT_THAT(opt({{"seedAfterDownload", true}, {"seedRatio", 20000}, {"seedTimeMinutes", 30}}, "--seed-time"),
              ElementsAre("30"));
  EXPECT_THAT(opt({{"seedRatio", 3}, {"seedTimeMinutes", 30}}, "--seed-time"), ElementsAre("0"));
  EXPECT_THAT(opt({{"seedRatio", 3}}, "--seed-ratio"), ElementsAre());
}

TEST_F(Aria2AdapterTest, OutputDirectoryIsTheWorkingDirectory) {
  auto p = plan_ok(Json{{"uri", "http://h/x"}, {"outputDirectory", "  /data/dl  "}});
  EXPECT_EQ(p.working_dir, core::adapter::PlanWorkingDir::at("/data/dl"));
  EXPECT_THAT(p.output_paths, ElementsAre("/data/dl"));
  EXPECT_EQ(std::count(p.argv.begin(), p.argv.end(), "--dir"), 0);
}

TEST_F(Aria2AdapterTest, NeedsTrackers) {
  EXPECT_TRUE(ad::needs_trackers(TaskIntent::make_form(Json{{"uri", "http://h/x"}}), {}));
  EXPECT_FALSE(ad::needs_trackers(TaskIntent::make_form(Json{{"injectTrackers", false}}), {}));
  EXPECT_FALSE(ad::needs_trackers(TaskIntent::make_form(Json{{"uri", 3}}), {}));
  EXPECT_FALSE(ad::needs_trackers(TaskIntent::make_manual({"x"}), {}));
  EXPECT_FALSE(ad::needs_trackers(TaskIntent::make_form(Json::object()), ad::Aria2Ctx{{}, true}));
}

TEST_F(Aria2AdapterTest, SensitiveFlags) {
  EXPECT_THAT(fa::sensitive_flags(),
              ElementsAre("--all-proxy", "--referer", "--header", "--http-passwd", "--https-passwd", "--ftp-passwd",
                          "--all-proxy-passwd", "--http-proxy-passwd", "--https-proxy-passwd", "--ftp-proxy-passwd",
                          "--rpc-secret", "--rpc-passwd"));
}

TEST_F(Aria2AdapterTest, RedactValue) {
  EXPECT_EQ(ad::redact_value("--all-proxy", "http://alice:pw@proxy.local:3128"), "http://***@proxy.local:3128/");
  EXPECT_EQ(ad::redact_value("--all-proxy", "alice:pw@proxy.local:3128"), "***@proxy.local:3128");
  EXPECT_EQ(ad::redact_value("--all-proxy", "proxy.local:3128"), "proxy.local:3128");
  EXPECT_EQ(ad::redact_value("--header", "Authorization: Bearer xyz\r\nX-Ref: https://u:p@h/\n"),
            "Authorization: ***\nX-Ref: https://***@h/");
  EXPECT_EQ(ad::redact_value("--header", ""), "");
  EXPECT_EQ(ad::redact_value("--referer", "https://u:p@h/x"), "https://***@h/x");
  EXPECT_EQ(ad::redact_value("", "ftp://u:p@h/x"), "ftp://***@h/x");
  EXPECT_EQ(ad::redact_value("--rpc-secret", "s3"), "***");
}

TEST_F(Aria2AdapterTest, RedactArgv) {
  struct Case {
    Argv in;
    Argv out;
  };
  for (const Case& c : {
           Case{{"--all-proxy", "u:p@h:1"}, {"--all-proxy", "***@h:1"}},
           Case{{"--all-proxy=http://u:p@h:1"}, {"--all-proxy=http://***@h:1/"}},
           Case{{"--all-pro=http://u:p@h:1"}, {"--all-pro=http://***@h:1/"}},
           Case{{"--he", "Cookie: a=b"}, {"--he", "Cookie: a=b"}},
           Case{{"--rpc", "s3cret"}, {"--rpc", "***"}},
           Case{{"--http", "s3cret"}, {"--http", "***"}},
           Case{{"--header"}, {"--header"}},
           Case{{"--header", "--split"}, {"--header", "--split"}},
           Case{{"--http-passwd", "pw", "--split", "4"}, {"--http-passwd", "***", "--split", "4"}},
       }) {
    auto out = ad::redact_argv(c.in);
    EXPECT_EQ(out.size(), c.in.size());
    EXPECT_EQ(out, c.out) << testing::PrintToString(c.in);
  }
  // The source after "--" is no option: a magnet link loses its trackers'
  // credentials.
  auto magnet = ad::redact_argv({"--", "magnet:?xt=urn:btih:abc&tr=http://u:pw@t/announce"});
  EXPECT_EQ(magnet[1].find("pw"), std::string::npos) << magnet[1];
  EXPECT_NE(magnet[1].find("***"), std::string::npos) << magnet[1];
}

TEST_F(Aria2AdapterTest, SanitizeIntent) {
  Json form = Json::parse(R"({"cookiesFile":"/c","uri":"http://u:p@h/x","allProxy":"u:pw@p:1",
      "header":"Cookie: sid=1","referer":"https://a:b@r/","torrentFile":"/t.torrent","split":3})");
  auto stored = ad::sanitize_intent(TaskIntent::make_form(form));
  ASSERT_EQ(stored.kind, TaskIntent::Kind::Form);
  std::vector<std::string> keys;
  for (auto it = stored.form.begin(); it != stored.form.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("cookiesFile", "uri", "allProxy", "header", "referer", "torrentFile", "split"));
  EXPECT_EQ(stored.form["uri"], "http://***@h/x");
  EXPECT_EQ(stored.form["allProxy"], "***@p:1");
  EXPECT_EQ(stored.form["header"], "Cookie: ***");
  EXPECT_EQ(stored.form["referer"], "https://***@r/");
  EXPECT_EQ(stored.form["cookiesFile"], "/c");
  EXPECT_EQ(stored.form["torrentFile"], "/t.torrent");

  auto numeric = ad::sanitize_intent(TaskIntent::make_form(Json{{"header", 5}}));
  EXPECT_EQ(numeric.form, (Json{{"header", 5}}));
  EXPECT_EQ(ad::sanitize_intent(TaskIntent::make_form(Json::array({"http://u:p@h"}))).form,
            Json::array({"http://u:p@h"}));
  auto manual = ad::sanitize_intent(TaskIntent::make_manual({"--rpc-secret", "x"}));
  EXPECT_THAT(manual.argv, ElementsAre("--rpc-secret", "***"));
}

TEST_F(Aria2AdapterTest, ProgressLines) {
  struct Case {
    std::string line;
    std::optional<double> percent;
    std::optional<std::string> detail;  // nothing: no progress at all
  };
  const std::string downloading = "Downloading · 400.0KiB / 33.2MiB";
  for (const Case& c : {
           Case{"[#2089b0 400.0KiB/33.2MiB(1%) CN:1 DL:115.7KiB ETA:4m51s]", 1.0, downloading},
           Case{"[#2089b0 1.0MiB/3.0MiB(33%) CN:1]\r   \r", 33.0, "Downloading · 1.0MiB / 3.0MiB"},
           Case{"[# 2089b0 1MiB/2MiB(150%)]", 100.0, "Downloading · 1MiB / 2MiB"},
           Case{"[#2089b0 1MiB/2MiB(-3%)]", 0.0, "Downloading · 1MiB / 2MiB"},
           Case{"[#2089b0 1MiB/2MiB(abc%)]", std::nullopt, std::nullopt},
           Case{"[#2089b0 1MiB/2MiB]", std::nullopt, std::nullopt},
           Case{"[#2089b0 SEED(1.2) CN:3]", 100.0, "Download complete · Seeding"},
           Case{"  FILE: [MEMORY][METADATA]abcdef", std::nullopt, "Fetching torrent metadata"},
           Case{"", std::nullopt, std::nullopt},
           Case{"[", std::nullopt, std::nullopt},
           Case{"*** Download Progress Summary as of Mon Jan  1 00:00:00 2024 ***", std::nullopt, std::nullopt},
           Case{"================================================================", std::nullopt, std::nullopt},
           Case{"FILE: /data/dl/file.iso", std::nullopt, std::nullopt},
       }) {
    auto p = ad::parse_progress(c.line);
    if (!c.detail) {
      EXPECT_FALSE(p.has_value()) << c.line;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.line;
    EXPECT_EQ(p->percent, c.percent) << c.line;
    EXPECT_EQ(p->detail, c.detail) << c.line;
  }
}

TEST_F(Aria2AdapterTest, ProgressFollowsTheLanguage) {
  core::language::set_message_locale("zh-CN");
  auto p = ad::parse_progress("[#1 SEED(1.0)]");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->detail, "下载完成 · 做种中");
  core::language::set_message_locale("en");
}
