// BBDown's login data file and the QR sign-in against a loopback stand-in for
// Bilibili's login service and account endpoint.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "base/base64.hpp"
#include "support/files.hpp"
#include "support/recording_host.hpp"
#include "core/language.hpp"
#include "features/bilibili/commands.hpp"
#include "features/bilibili/login.hpp"
#include "features/bilibili/fake_bilibili.hpp"
#include "support/env.hpp"
#include "support/run_on_runtime.hpp"
#include "support/source_paths.hpp"

namespace fb = features::bilibili;
namespace fs = std::filesystem;
using base::Json;
using kelvaro_test::run_on_runtime;
using testing::HasSubstr;

namespace {

using kelvaro_test::read_file;
using kelvaro_test::write_file;

// Directory iteration has no defined order, so the names are sorted to be comparable with a fixed
// list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Only the permission bits are kept. `st` starts zeroed, so a path that can't be examined gives 0,
// which matches no mode expected here.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

using kelvaro_test::RecordingHost;

// Runs a shell command and gives its standard output.
std::string run(const std::string& command) {
  // The exit status is dropped and a command that can't be started gives empty text, so callers
  // have to judge by the output or by the file it should have made.
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- data file

TEST(BilibiliLoginData, CookieHeaderAndMerging) {
  // The header follows a fixed order of known names, so SESSDATA comes before bili_jct whatever
  // the input order. The comma is percent-encoded and unknown names are dropped.
  EXPECT_EQ(fb::cookie_header({{"bili_jct", "c"}, {"SESSDATA", "a,b"}, {"other", "x"}}), "SESSDATA=a%2Cb;bili_jct=c");
  EXPECT_EQ(fb::cookie_header({{"other", "x"}}), "");
  // A known name with an empty value is still written, not skipped.
  EXPECT_EQ(fb::cookie_header({{"sid", ""}}), "sid=");

  fb::CookieMap target{{"SESSDATA", "old"}, {"sid", "keep"}};
  // An empty incoming value doesn't wipe an existing one, new known names are added, and names
  // already there but not sent stay.
  fb::merge_cookie_fields(target, {{"SESSDATA", ""}, {"bili_jct", "j"}, {"junk", "x"}});
  EXPECT_EQ(target, (fb::CookieMap{{"SESSDATA", "old"}, {"bili_jct", "j"}, {"sid", "keep"}}));

  fb::CookieMap from_url;
  // Values are decoded on the way in, so %2C becomes a comma and "+" a space, and parameters that
  // are no login cookies are ignored. The relative address below adds nothing, so the earlier
  // SESSDATA stays.
  fb::merge_cookie_url(from_url, "https://x.test/cb?DedeUserID=1&SESSDATA=x%2Cy&bili_jct=z+w&gourl=q");
  EXPECT_EQ(from_url, (fb::CookieMap{{"DedeUserID", "1"}, {"SESSDATA", "x,y"}, {"bili_jct", "z w"}}));
  fb::merge_cookie_url(from_url, "/relative?SESSDATA=no");
  EXPECT_EQ(from_url["SESSDATA"], "x,y");

  EXPECT_TRUE(fb::has_required_bbdown_cookie(from_url));
  EXPECT_FALSE(fb::has_required_bbdown_cookie({}));
  // All three required cookies are named here, but an empty value counts as missing.
  EXPECT_FALSE(fb::has_required_bbdown_cookie({{"SESSDATA", "s"}, {"bili_jct", "j"}, {"DedeUserID", ""}}));
}

TEST(BilibiliLoginData, SavedCookieIsReadOnlyWhenComplete) {
  auto dir = kelvaro_test::fresh_dir("bbdown-saved");
  auto path = dir / "BBDown.data";
  EXPECT_FALSE(fb::saved_bbdown_cookie(path));

  struct Case {
    std::string content;
    std::optional<std::string> saved;
  };
  // Only the outer whitespace is cut from the returned text; blanks inside and the stray "junk"
  // part come back as they were stored. The check itself ignores blanks around names. The byte
  // 0xff can't occur in UTF-8, and it makes an otherwise complete file unreadable.
  const std::vector<Case> cases = {
      {" SESSDATA = s ; bili_jct=j;DedeUserID=d;junk\n", "SESSDATA = s ; bili_jct=j;DedeUserID=d;junk"},
      {"SESSDATA=s;bili_jct=j;DedeUserID=", std::nullopt},
      {"SESSDATA=s;DedeUserID=d", std::nullopt},
      {"SESSDATA=s;bili_jct=j;DedeUserID=d\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(path, c.content);
    EXPECT_EQ(fb::saved_bbdown_cookie(path), c.saved) << c.content;
  }
}

TEST(BilibiliLoginData, SaveIsOwnerOnlyAtomicAndLeavesNoTemporaryFile) {
  auto dir = kelvaro_test::fresh_dir("bbdown-save");
  auto path = dir / "BBDown.data";
  // The existing file gets the wider mode 0644 first, to show that a save sets 0600 itself and
  // doesn't take over the mode of the file it replaces.
  write_file(path, "old");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(fb::save_bbdown_data(path, "SESSDATA=s;bili_jct=j;DedeUserID=d"));
  EXPECT_EQ(read_file(path), "SESSDATA=s;bili_jct=j;DedeUserID=d");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"BBDown.data"});

  // A directory that cannot be written: the old file stays, nothing is added.
  ::chmod(dir.c_str(), 0500);
  auto failed = fb::save_bbdown_data(path, "SESSDATA=new;bili_jct=j;DedeUserID=d");
  ::chmod(dir.c_str(), 0700);
  // Root may write despite mode 0500, so the failure is expected only from other users. The
  // directory is writable again by now, so a failed check can't leave it locked.
  if (::geteuid() != 0) {
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), HasSubstr("Failed to write login data: "));
    EXPECT_EQ(read_file(path), "SESSDATA=s;bili_jct=j;DedeUserID=d");
  }
  // A rename onto a directory fails; the temporary file goes away again.
  auto blocked = dir / "blocked";
  fs::create_directories(blocked / "BBDown.data" / "inside");
  auto st = fb::save_bbdown_data(blocked / "BBDown.data", "x");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error(), HasSubstr("Failed to save complete BBDown.data: "));
  EXPECT_EQ(names_in(blocked), std::vector<std::string>{"BBDown.data"});
}

TEST(BilibiliLoginData, LogoutAndDirectory) {
  auto dir = kelvaro_test::fresh_dir("bbdown-logout");
  write_file(dir / "BBDown.data", "x");
  EXPECT_TRUE(fb::bbdown_logout(dir));
  EXPECT_FALSE(fs::exists(dir / "BBDown.data"));
  // Logging out without a data file is a success, so the call can be repeated.
  EXPECT_TRUE(fb::bbdown_logout(dir));
  // Something that is no file cannot be removed as one.
  fs::create_directories(dir / "BBDown.data" / "inside");
  auto st = fb::bbdown_logout(dir);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error(), HasSubstr("Failed to clear BBDown login data: "));

  EXPECT_EQ(*fb::bbdown_directory("/opt/bbdown/BBDown"), fs::path("/opt/bbdown"));
  // None of these names a directory that holds a program: the root has no file name, the empty
  // path has nothing, and a bare name has no directory part.
  for (auto bad : {"/", "", "BBDown"}) {
    auto r = fb::bbdown_directory(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Unable to determine the BBDown directory");
  }
}

TEST(BilibiliLoginOrigins, SettersCheckTheirValue) {
  // These are the built-in origins. The sign-in fixture further down replaces them without putting
  // them back, so in a shared process this test has to run before the tests using that fixture.
  auto before = fb::login_origins();
  EXPECT_EQ(before.login, "https://passport.bilibili.com");
  EXPECT_EQ(before.api, "https://api.bilibili.com");
  EXPECT_EQ(before.site, "https://www.bilibili.com/");
  // An origin is an http or https scheme with host and optional port and nothing more: a trailing
  // slash, another scheme, a missing scheme, a path and a user name are each refused. The site
  // address is different and ends in a slash.
  for (auto bad : {"http://127.0.0.1:1/", "ftp://127.0.0.1", "127.0.0.1:80", "http://127.0.0.1/x", "http://u@h"})
    EXPECT_FALSE(fb::set_login_origin(bad)) << bad;
  EXPECT_FALSE(fb::set_site_url("not a url"));
  // A refused value leaves the earlier one in force.
  EXPECT_EQ(fb::login_origins().login, before.login);
}

// ---------------------------------------------------------------- QR code

TEST(BilibiliQr, DataUrlDecodesBackToTheLoginUrlAtLevelM) {
  // The second text leaves room in its size for level Q: it stays at M.
  for (const std::string url :
       {"https://account.bilibili.com/h5/account-h5/auth/scan-web?navhide=1&callback=close&qrcode_key=8a6d4fd2&from=",
        "https://x.test/qr?k=1"}) {
    // The code is checked by a full round trip: the SVG is taken out of the data URL, drawn to a
    // PNG and read by an independent decoder. This tests what a scanner would see rather than how
    // the SVG is written.
    auto data_url = fb::bbdown_qr_data_url(url);
    ASSERT_TRUE(data_url) << data_url.error();
    const std::string prefix = "data:image/svg+xml;base64,";
    ASSERT_EQ(data_url->rfind(prefix, 0), 0u);
    // Standard base64, padded.
    auto svg_bytes = base::base64_decode(data_url->substr(prefix.size()));
    ASSERT_TRUE(svg_bytes);
    const std::string& svg = *svg_bytes;
    EXPECT_THAT(svg, HasSubstr("<svg"));
    EXPECT_THAT(svg, HasSubstr("#000"));
    EXPECT_THAT(svg, HasSubstr("#fff"));

    auto dir = kelvaro_test::fresh_dir("qr");
    write_file(dir / "qr.svg", svg);
    run("rsvg-convert -o '" + (dir / "qr.png").string() + "' '" + (dir / "qr.svg").string() + "'");
    // The exit status of the converter isn't available, so its output file is the sign that it
    // ran.
    ASSERT_TRUE(fs::exists(dir / "qr.png")) << "rsvg-convert (librsvg2-bin) is needed";
    auto size = run("identify -format '%w %h' '" + (dir / "qr.png").string() + "'");
    int w = 0, h = 0;
    ASSERT_EQ(std::sscanf(size.c_str(), "%d %d", &w, &h), 2) << size;
    // The picture must be square and at least 320 pixels wide when drawn at its own size.
    EXPECT_GE(w, 320);
    EXPECT_EQ(w, h);
    auto decoded = run("ZXingReader -format QRCode '" + (dir / "qr.png").string() + "'");
    EXPECT_THAT(decoded, HasSubstr("Text:       \"" + url + "\"")) << decoded;
    EXPECT_THAT(decoded, HasSubstr("EC Level:   M")) << url << "\n" << decoded;
  }

  // Even the largest QR code holds under 3,000 bytes, so 8,000 can't fit and must come back as an
  // error.
  auto too_long = fb::bbdown_qr_data_url(std::string(8000, 'x'));
  EXPECT_FALSE(too_long);
}

// ---------------------------------------------------------------- sign-in

namespace {

// Builds one poll answer. The outer `code` 0 says that the call itself worked; the scan state is
// the `code` inside `data`, and `extra` adds further fields beside it.
Json poll(std::int64_t code, Json extra = Json::object()) {
  Json data = {{"code", code}};
  for (auto& [k, v] : extra.items()) data[k] = v;
  return {{"body", {{"code", 0}, {"data", data}}}};
}

// The answer that ends the scan: inner code 0, the address that may carry cookies in its query,
// and the Set-Cookie lines. The login can take its cookies from both places.
Json done(std::vector<std::string> set_cookies, std::string url = "") {
  Json answer = poll(0, {{"url", url}});
  answer["setCookies"] = set_cookies;
  return answer;
}

// Holds the three required cookies plus an entry without "=", which must be passed over without
// failing the login.
const std::vector<std::string> kFullCookies = {"SESSDATA=s%2Cs; Path=/; HttpOnly", "bili_jct=j; Path=/",
                                               "DedeUserID=42; Path=/", "broken-cookie"};

class BilibiliQrLogin : public testing::Test {
 protected:
  // The origins are global to the login code, and each test has its own server on its own port, so
  // they are pointed at the new one before every test. A failed ASSERT here keeps the test body
  // from running, so no request can go to the real service.
  void SetUp() override {
    core::language::set_message_locale("en");
    ASSERT_TRUE(fb::set_login_origin(fake_.origin()));
    ASSERT_TRUE(fb::set_api_origin(fake_.origin()));
    ASSERT_TRUE(fb::set_site_url(fake_.origin() + "/"));
    host_ = std::make_shared<RecordingHost>();
    app_.host = host_;
    dir_ = kelvaro_test::fresh_dir("bbdown-login");
  }

  // Polls come 5 ms apart to keep the tests fast, and `polls` is the most that one login may send.
  base::Status login(Json scenario, unsigned polls = 180) {
    fake_.set_scenario(scenario);
    return run_on_runtime(fb::run_bbdown_login(app_, "job-1", dir_ / "BBDown.data",
                                               fb::LoginPacing{std::chrono::milliseconds(5), polls}));
  }

  // A login that unexpectedly works gives "(success)", which fails the caller's comparison with a
  // readable text.
  std::string failure(Json scenario, unsigned polls = 180) {
    auto st = login(std::move(scenario), polls);
    return st ? std::string("(success)") : st.error();
  }

  // Built before `SetUp` runs, which already needs its port.
  bilibili_test::FakeBilibili fake_;
  std::shared_ptr<RecordingHost> host_;
  // Shares the recording host with `host_`, so the events the login sends through `app_` can be
  // read by the test.
  core::AppHandle app_;
  fs::path dir_;
};

}  // namespace

TEST_F(BilibiliQrLogin, ScanConfirmAndSaveMergesHeaderAndUrlCookies) {
  // Codes 86101 and 86090 keep the login polling; the third answer ends it. `sid` comes both from
  // a header and from the address, and DedeUserID only from the address.
  auto st = login({{"polls", {poll(86101), poll(86090),
                              done({"SESSDATA=s%2Cs; Path=/", "bili_jct=j", "sid=fromheader"},
                                   "https://x.test/cross?DedeUserID=42&sid=fromurl&DedeUserID__ckMd5=m")}}});
  ASSERT_TRUE(st) << st.error();
  // The address is merged after the headers, so `sid` is "fromurl". Cookie attributes such as Path
  // are gone, and the comma in SESSDATA is encoded again after decoding.
  EXPECT_EQ(read_file(dir_ / "BBDown.data"), "SESSDATA=s%2Cs;bili_jct=j;DedeUserID=42;DedeUserID__ckMd5=m;sid=fromurl");
  EXPECT_EQ(mode_of(dir_ / "BBDown.data"), 0600u);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"BBDown.data"});

  auto events = host_->events();
  // The code is sent to the window once, not again at each of the three polls.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "bbdown-login-qr");
  EXPECT_EQ(events[0].second["jobId"], "job-1");
  EXPECT_EQ(events[0].second["dataUrl"].get<std::string>().rfind("data:image/svg+xml;base64,", 0), 0u);

  // Every request carries the site as Referer and the browser user agent;
  // the poll sends the key and the source, the check the built cookie.
  auto polls = fake_.requests_to("/x/passport-login/web/qrcode/poll");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0]["query"], Json::parse(R"([["qrcode_key","KEY1"],["source","main-fe-header"]])"));
  EXPECT_EQ(polls[0]["headers"]["Referer"], fake_.origin() + "/");
  EXPECT_THAT(polls[0]["headers"]["User-Agent"].get<std::string>(), HasSubstr("Chrome/131.0.0.0 Safari/537.36"));
  auto generate = fake_.requests_to("/x/passport-login/web/qrcode/generate");
  ASSERT_EQ(generate.size(), 1u);
  EXPECT_EQ(generate[0]["query"], Json::parse(R"([["source","main-fe-header"]])"));
  auto nav = fake_.requests_to("/x/web-interface/nav");
  ASSERT_EQ(nav.size(), 1u);
  // The cookie that was checked is exactly the text that was saved.
  EXPECT_EQ(nav[0]["headers"]["Cookie"], read_file(dir_ / "BBDown.data"));
}

TEST_F(BilibiliQrLogin, FailuresEndTheLoginWithTheirMessage) {
  const Json ok_generate = {{"body", {{"code", 0}, {"data", {{"url", "https://x.test/qr"}, {"qrcode_key", "K"}}}}}};
  struct Case {
    std::string name;
    Json scenario;
    std::string message;
  };
  // Each message is compared as a prefix, because some go on with a parser's text. A status of 0.0
  // is not taken as the integer 0. In the two injection cases DedeUserID decodes to a value with a
  // line break or a semicolon, which would add a header line or a second cookie, and the login
  // ends with the "incomplete" message. The cap of 1048576 bytes is 1 MiB and holds at all three
  // steps.
  const std::vector<Case> cases = {
      {"api error", {{"generate", {{"body", {{"code", -1}, {"message", "busy"}}}}}}, "Bilibili login URL API error: busy"},
      {"api error without message", {{"generate", {{"body", {{"code", 86000}}}}}},
       "Bilibili login URL API error: Unknown error"},
      {"empty url", {{"generate", {{"body", {{"code", 0}, {"data", {{"url", ""}, {"qrcode_key", "K"}}}}}}}},
       "Bilibili login API did not return a QR code URL"},
      {"no key", {{"generate", {{"body", {{"code", 0}, {"data", {{"url", "https://x.test/qr"}}}}}}}},
       "Bilibili login API did not return a QR code key"},
      {"generate HTTP error", {{"generate", {{"status", 503}, {"body", Json::object()}}}},
       "Failed to fetch Bilibili login URL: HTTP 503 Service Unavailable"},
      {"generate not JSON", {{"generate", {{"raw", true}, {"body", "<html>"}}}}, "Failed to parse Bilibili login URL: "},
      {"expired", {{"generate", ok_generate}, {"polls", {poll(86101), poll(86038)}}}, "QR code expired, please scan again"},
      {"unknown code", {{"polls", {poll(12345)}}}, "Bilibili login failed with QR code status 12345"},
      {"poll HTTP 412", {{"polls", {{{"status", 412}, {"body", Json::object()}}}}},
       "Failed to poll Bilibili login status: HTTP 412 Precondition Failed"},
      {"float code", {{"polls", {{{"body", Json::parse(R"({"code":0,"data":{"code":0.0}})")}}}}},
       "Bilibili login status response is missing data.code"},
      {"poll not JSON", {{"polls", {{{"raw", true}, {"body", "x"}}}}}, "Failed to parse Bilibili login status: "},
      {"incomplete cookies", {{"polls", {done({"SESSDATA=s", "bili_jct=j"})}}},
       "Bilibili QR code polling did not return complete cookies (SESSDATA, bili_jct, DedeUserID)"},
      {"account check false", {{"polls", {done(kFullCookies)}}, {"nav", {{"body", {{"data", {{"isLogin", false}}}}}}}},
       "BBDown Cookie data is incomplete or account verification failed"},
      {"account check HTTP error", {{"polls", {done(kFullCookies)}}, {"nav", {{"status", 500}, {"body", Json::object()}}}},
       "Failed to verify BBDown Cookie: HTTP 500 Internal Server Error"},
      {"account check not JSON", {{"polls", {done(kFullCookies)}}, {"nav", {{"raw", true}, {"body", ""}}}},
       "Failed to parse account verification result: "},
      {"header injection", {{"polls", {done({"SESSDATA=s", "bili_jct=j"}, "https://x.test/?DedeUserID=1%0D%0AX-Evil:%201")}}},
       "BBDown Cookie data is incomplete or account verification failed"},
      {"pair injection", {{"polls", {done({"SESSDATA=s", "bili_jct=j"}, "https://x.test/?DedeUserID=1%3Bsid%3Devil")}}},
       "BBDown Cookie data is incomplete or account verification failed"},
      // Answers without end are refused at their cap, never held whole.
      {"generate endless", {{"generate", {{"endless", true}, {"body", "{"}}}},
       "Failed to fetch Bilibili login URL: the answer is larger than 1048576 bytes"},
      {"poll endless", {{"polls", {{{"endless", true}, {"body", "{"}}}}},
       "Failed to poll Bilibili login status: the answer is larger than 1048576 bytes"},
      {"account check endless", {{"polls", {done(kFullCookies)}}, {"nav", {{"endless", true}, {"body", "{"}}}},
       "Failed to verify BBDown Cookie: the answer is larger than 1048576 bytes"},
  };
  // An earlier login is in place so that each case can show that a failed one neither replaces it
  // nor leaves a temporary file beside it.
  write_file(dir_ / "BBDown.data", "earlier");
  for (const auto& c : cases) {
    // The host collects events over all cases, so only the growth during this case counts.
    auto events_before = host_->events().size();
    auto text = failure(c.scenario);
    EXPECT_EQ(text.rfind(c.message, 0), 0u) << c.name << ": " << text;
    EXPECT_EQ(read_file(dir_ / "BBDown.data"), "earlier") << c.name;
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"BBDown.data"}) << c.name;
    // When the first step fails there is no code to show, so no event is sent. "expired" is the
    // one case that sets `generate` to a good answer; like the later failures it happens after the
    // code was shown.
    bool generate_failed = c.scenario.contains("generate") && c.name != "expired";
    EXPECT_EQ(host_->events().size() - events_before, generate_failed ? 0u : 1u) << c.name;
  }
  // The injected values never reached the account check.
  for (const auto& r : fake_.requests_to("/x/web-interface/nav"))
    EXPECT_EQ(r["headers"]["Cookie"].get<std::string>().find("evil"), std::string::npos);
  // A status without a known reason phrase still gives a complete text.
  EXPECT_EQ(fb::http_status_text(299), "HTTP 299 <unknown status code>");
}

TEST_F(BilibiliQrLogin, ServerTextsAreShownAtMost2000CharactersLong) {
  // A message of 600,000 characters, and a body that is no JSON but a long
  // string (the parser's error quotes what it read).
  const std::string long_message(600000, 'm');
  // 600,000 characters stay below the 1 MiB cap on an answer, so the body is accepted and the
  // shortening of the text is what gets tested.
  auto api = failure({{"generate", {{"body", {{"code", -1}, {"message", long_message}}}}}});
  const std::string api_prefix = "Bilibili login URL API error: ";
  ASSERT_EQ(api.rfind(api_prefix, 0), 0u) << api.substr(0, 100);
  // The limit applies to the server's text alone; the fixed prefix comes on top.
  EXPECT_EQ(api, api_prefix + std::string(2000, 'm'));

  auto parse = failure({{"generate", {{"raw", true}, {"body", "\"" + std::string(600000, 'p') + "x"}}}});
  EXPECT_EQ(parse.rfind("Failed to parse Bilibili login URL: ", 0), 0u) << parse.substr(0, 100);
  // The prefix has 36 characters, so with 2,000 more the whole stays under this bound.
  EXPECT_LE(parse.size(), 2100u);
}

TEST_F(BilibiliQrLogin, ThePollKeyReachesTheServerIntact) {
  // Each of these characters can change a query if it isn't escaped: "&" would start a new
  // parameter, "+" would arrive as a space, and the literal "%20" would be decoded to one.
  const std::string key = "a+b;c=d&e f%20";
  Json generate = {{"body", {{"code", 0}, {"data", {{"url", "https://x.test/qr"}, {"qrcode_key", key}}}}}};
  // Code 86038 ends the login at the first poll, so exactly one request is there to look at.
  EXPECT_EQ(failure({{"generate", generate}, {"polls", {poll(86038)}}}), "QR code expired, please scan again");
  auto polls = fake_.requests_to("/x/passport-login/web/qrcode/poll");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0]["query"], Json::array({Json::array({"qrcode_key", key}), Json::array({"source", "main-fe-header"})}));
}

TEST_F(BilibiliQrLogin, EachRequestEndsAtItsTimeLimit) {
  // A service that accepts and never answers, at each of the three steps;
  // the limit here is 1 s instead of 20 s.
  const Json silent = {{"silent", true}};
  struct Case {
    std::string name;
    Json scenario;
    std::string message;
  };
  const Case cases[] = {
      {"login URL", {{"generate", silent}}, "Failed to fetch Bilibili login URL: "},
      {"poll", {{"polls", {silent}}}, "Failed to poll Bilibili login status: "},
      {"account check", {{"polls", {done(kFullCookies)}}, {"nav", silent}}, "Failed to verify BBDown Cookie: "},
  };
  // The helper `login` has no argument for the request limit, so the pacing is built here with its
  // third value set to one second.
  for (const auto& c : cases) {
    fake_.set_scenario(c.scenario);
    fb::LoginPacing pacing{std::chrono::milliseconds(5), 180, std::chrono::seconds(1)};
    auto st = run_on_runtime(fb::run_bbdown_login(app_, "job-1", dir_ / "BBDown.data", pacing));
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().rfind(c.message, 0), 0u) << c.name << ": " << st.error();
    // The prefix tells which step failed; this part shows that it failed by time and not through a
    // refused connection.
    EXPECT_THAT(st.error(), HasSubstr("timed out")) << c.name;
  }
  // The real limit is read from the policy, so the test needn't wait 20 seconds.
  EXPECT_EQ(fb::login_policy(fb::kLoginRequestLimit).time_limit, std::chrono::seconds(20));
}

TEST_F(BilibiliQrLogin, PollLimitEndsWithATimeout) {
  // The one scripted answer serves every poll and never ends the scan, so only the limit of 4 can
  // stop the login. The request count shows that there is neither a fifth poll nor one too few.
  EXPECT_EQ(failure({{"polls", {poll(86101)}}}, 4), "QR login timed out");
  EXPECT_EQ(fake_.requests_to("/x/passport-login/web/qrcode/poll").size(), 4u);
}

TEST_F(BilibiliQrLogin, UnreachableServiceFailsTheFetch) {
  // Replaces the origin set in `SetUp` with a port where no service is expected, so the connection
  // itself fails. The next test's `SetUp` sets a working origin again.
  ASSERT_TRUE(fb::set_login_origin("http://127.0.0.1:1"));
  EXPECT_THAT(failure(Json::object()), HasSubstr("Failed to fetch Bilibili login URL: "));
}

TEST_F(BilibiliQrLogin, StatusAsksOnlyWithACompleteSavedLogin) {
  auto status = [&] { return run_on_runtime(fb::bbdown_login_status(dir_)); };
  auto nav_requests = [&] { return fake_.requests_to("/x/web-interface/nav").size(); };
  fake_.set_scenario({{"acceptCookie", "SESSDATA=s;bili_jct=j;DedeUserID=d"}});

  // No data file is an ordinary "not logged in": the call succeeds and its value is false.
  auto none = status();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  write_file(dir_ / "BBDown.data", "SESSDATA=s;bili_jct=j");
  EXPECT_FALSE(*status());
  // All three cookies are present, but the line break inside would start a second header, so this
  // file is turned down before a request is made.
  write_file(dir_ / "BBDown.data", "SESSDATA=s;bili_jct=j\r\nX: y;DedeUserID=d");
  EXPECT_FALSE(*status());
  // The three files so far were judged locally, without asking the service.
  EXPECT_EQ(nav_requests(), 0u);

  // The newline at the end is cut before sending, so the header equals the accepted cookie.
  write_file(dir_ / "BBDown.data", "SESSDATA=s;bili_jct=j;DedeUserID=d\n");
  EXPECT_TRUE(*status());
  // Complete but not accepted: here the service is asked and its answer makes the result false.
  write_file(dir_ / "BBDown.data", "SESSDATA=s;bili_jct=j;DedeUserID=other");
  EXPECT_FALSE(*status());
  EXPECT_EQ(nav_requests(), 2u);

  // A service that can't be reached also counts as "not logged in" and not as an error, even with
  // a cookie that was accepted before.
  ASSERT_TRUE(fb::set_api_origin("http://127.0.0.1:1"));
  write_file(dir_ / "BBDown.data", "SESSDATA=s;bili_jct=j;DedeUserID=d");
  auto down = status();
  ASSERT_TRUE(down);
  EXPECT_FALSE(*down);
}

// ---------------------------------------------------------------- start command

namespace {

using EventList = std::vector<std::pair<std::string, Json>>;

// The events of one login job, in order, as "name:state".
std::vector<std::string> job_trace(const EventList& all, const std::string& job) {
  std::vector<std::string> out;
  // The code event has no `state`, so it shows up as "bbdown-login-qr:" with nothing after the
  // colon.
  for (const auto& [name, p] : all)
    if (p.value("jobId", "") == job) out.push_back(name + ":" + p.value("state", ""));
  return out;
}

bool job_ended(const EventList& all, const std::string& job) {
  // Any state other than "running" counts as the end, so a failed job also stops the wait and then
  // shows in its trace.
  for (const auto& [name, p] : all)
    if (name == "job-state" && p.value("jobId", "") == job && p["state"] != "running") return true;
  return false;
}

std::size_t qr_events(const EventList& all, const std::string& job) {
  std::size_t n = 0;
  for (const auto& [name, p] : all)
    if (name == "bbdown-login-qr" && p.value("jobId", "") == job) ++n;
  return n;
}

// BBDown as the tool manager would find it: the stand-in script at `exe`.
core::adapter::ToolLookup bbdown_at(const fs::path& exe) {
  // Copying over an existing file is allowed because two starts may use the same path. The copy is
  // given owner permissions so that it can be executed.
  std::error_code ec;
  fs::create_directories(exe.parent_path(), ec);
  fs::copy_file(kelvaro_test::source_dir() / "tests/features/bilibili/fake_bbdown.sh", exe,
                fs::copy_options::overwrite_existing, ec);
  fs::permissions(exe, fs::perms::owner_all, ec);
  core::adapter::ToolLookup lookup;
  // The requested tool name is ignored. `exe` is captured by value because the lookup is used
  // after this function has returned.
  lookup.resolve = [exe](core::deps::ToolName) -> std::optional<fs::path> { return exe; };
  lookup.execution_path = [] { return std::string("/usr/bin:/bin"); };
  return lookup;
}

}  // namespace

class BilibiliLoginStart : public BilibiliQrLogin {
 protected:
  // Returns as soon as the command answers with the job id; the login itself goes on in the
  // background. On an error the test is marked as failed and an empty id returned, which callers
  // check before they wait.
  std::string start(const fs::path& exe) {
    auto answer = run_on_runtime(fb::bilibili_login_start(app_, bbdown_at(exe), fb::LoginPacing{std::chrono::milliseconds(5), 180}));
    if (!answer) {
      ADD_FAILURE() << answer.error();
      return {};
    }
    return (*answer)["jobId"].get<std::string>();
  }
  // The result holds the events of all jobs so far, so callers filter by id. The outcome of the
  // wait isn't checked here: a job that didn't end lacks its last state in the trace.
  EventList wait_end(const std::string& job) {
    host_->wait_until([&](const EventList& all) { return job_ended(all, job); });
    return host_->events();
  }
};

TEST_F(BilibiliLoginStart, StaleQrPictureIsRemovedOrLeftAndTheLoginStartsAnyway) {
  fake_.set_scenario({{"polls", {done(kFullCookies)}}});
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> prepare;
    bool picture_left;
  };
  // A missing picture and a removable one both end without a picture. A directory with content
  // can't be removed as a file, so it stays, and that must not stop the login.
  const std::vector<Case> cases = {
      {"no picture", [](const fs::path&) {}, false},
      {"stale picture", [](const fs::path& d) { write_file(d / "qrcode.png", "old picture"); }, false},
      {"picture that is a directory with content",
       [](const fs::path& d) {
         fs::create_directories(d / "qrcode.png");
         write_file(d / "qrcode.png" / "inside", "x");
       },
       true},
  };
  for (const auto& c : cases) {
    // Every case gets an empty directory, so a BBDown.data found at the end was written by this
    // login. The host is shared, which is why the trace is filtered by job.
    auto dir = kelvaro_test::fresh_dir("bbdown-start");
    c.prepare(dir);
    auto exe = dir / "BBDown";
    auto job = start(exe);
    ASSERT_FALSE(job.empty()) << c.name;
    // The picture is dealt with before the command answers.
    EXPECT_EQ(fs::exists(dir / "qrcode.png"), c.picture_left) << c.name;
    auto events = wait_end(job);
    EXPECT_EQ(job_trace(events, job),
              (std::vector<std::string>{"job-state:running", "bbdown-login-qr:", "job-state:completed"}))
        << c.name;
    EXPECT_TRUE(fs::is_regular_file(dir / "BBDown.data")) << c.name;
  }

  // A BBDown directory that does not exist yet is made for the login.
  auto missing = kelvaro_test::fresh_dir("bbdown-start") / "not" / "yet";
  auto job = start(missing / "BBDown");
  ASSERT_FALSE(job.empty());
  wait_end(job);
  EXPECT_TRUE(fs::is_regular_file(missing / "BBDown.data"));
}

TEST_F(BilibiliLoginStart, TwoStartsRunAsTwoJobsEachWithItsOwnCode) {
  // The service keeps both waiting until both have shown their code.
  fake_.set_scenario({{"polls", {poll(86101)}}});
  // Both jobs use the same program path and so the same data file.
  auto exe = dir_ / "BBDown";
  auto first = start(exe);
  auto second = start(exe);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  // The second code must appear while the first job is still polling, which shows that a start
  // neither waits for nor replaces a login under way.
  ASSERT_TRUE(host_->wait_until([&](const EventList& all) { return qr_events(all, first) && qr_events(all, second); }));
  // One request per job: the code isn't shared between them.
  EXPECT_EQ(fake_.requests_to("/x/passport-login/web/qrcode/generate").size(), 2u);

  // From here on the next poll of either job gets the final answer.
  fake_.set_scenario({{"polls", {done(kFullCookies)}}});
  wait_end(first);
  // Read after both jobs have ended, so this one list holds the full trace of each.
  auto events = wait_end(second);
  for (const auto& job : {first, second}) {
    EXPECT_EQ(job_trace(events, job),
              (std::vector<std::string>{"job-state:running", "bbdown-login-qr:", "job-state:completed"}))
        << job;
  }
  EXPECT_TRUE(fs::is_regular_file(dir_ / "BBDown.data"));
}
