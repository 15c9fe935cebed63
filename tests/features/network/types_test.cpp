// Reading the web-video form from the page's JSON.

#include <gtest/gtest.h>

#include "features/network/types.hpp"

#include <string>
#include <vector>

namespace fn = features::network;
using base::Json;

namespace {

Json parse(const char* text) { return Json::parse(text); }

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

std::vector<std::string> table_keys() {
  std::vector<std::string> out;
  for (const auto& row : fn::network_form().table().params()) out.emplace_back(row.key);
  return out;
}

}  // namespace

TEST(NetworkIntentRead, EmptyObjectGivesTheDefaultForm) {
  auto r = fn::read_network_intent(Json::object());
  ASSERT_TRUE(r) << r.error();
  const auto& f = *r;
  EXPECT_EQ(f.url, "");
  EXPECT_EQ(f.mode, fn::NetworkMode::video);
  EXPECT_EQ(f.output_template, "%(title)s [%(id)s].%(ext)s");
  EXPECT_EQ(f.output_directory, "");
  EXPECT_EQ(f.proxy, "");
  EXPECT_EQ(f.format, "");
  EXPECT_EQ(f.audio_format, "best");
  EXPECT_EQ(f.subtitle_languages, "zh.*,en.*");
  EXPECT_EQ(f.cookies_file, "");
  EXPECT_EQ(f.playlist_items, "");
  EXPECT_EQ(f.retries, 10u);
  EXPECT_EQ(f.concurrent_fragments, 4u);
  EXPECT_TRUE(f.embed_metadata);
  EXPECT_FALSE(f.embed_thumbnail || f.embed_subtitles || f.write_info_json || f.no_playlist || f.verbose);
}

TEST(NetworkIntentRead, EveryFieldIsReadFromItsKeyAndTextsAreKeptAsSent) {
  auto r = fn::read_network_intent(parse(R"({
    "verbose": true, "url": "  http://h/v  ", "mode": "subtitles", "outputTemplate": "",
    "outputDirectory": " /o ", "proxy": "http://p", "format": "bv", "audioFormat": "mp3",
    "subtitleLanguages": "en", "cookiesFile": "c.txt", "playlistItems": "1-3", "retries": 0,
    "concurrentFragments": 4294967295, "embedMetadata": false, "embedThumbnail": true,
    "embedSubtitles": true, "writeInfoJson": true, "noPlaylist": true})"));
  ASSERT_TRUE(r) << r.error();
  const auto& f = *r;
  EXPECT_EQ(f.url, "  http://h/v  ");
  EXPECT_EQ(f.mode, fn::NetworkMode::subtitles);
  EXPECT_EQ(f.output_template, "");  // an empty template stays empty
  EXPECT_EQ(f.output_directory, " /o ");
  EXPECT_EQ(f.proxy, "http://p");
  EXPECT_EQ(f.format, "bv");
  EXPECT_EQ(f.audio_format, "mp3");
  EXPECT_EQ(f.subtitle_languages, "en");
  EXPECT_EQ(f.cookies_file, "c.txt");
  EXPECT_EQ(f.playlist_items, "1-3");
  EXPECT_EQ(f.retries, 0u);
  EXPECT_EQ(f.concurrent_fragments, 4294967295u);
  EXPECT_FALSE(f.embed_metadata);
  EXPECT_TRUE(f.embed_thumbnail && f.embed_subtitles && f.write_info_json && f.no_playlist && f.verbose);
}

TEST(NetworkIntentRead, AcceptedShapes) {
  struct Case {
    const char* json;
    fn::NetworkMode mode;
    const char* url;
  };
  const Case cases[] = {
      {R"({"mode":{"audio":null}})", fn::NetworkMode::audio, ""},
      {R"({"url":"u","extra":[1,2,{"x":null}],"more":null})", fn::NetworkMode::video, "u"},
      {R"(["http://a","audio"])", fn::NetworkMode::audio, "http://a"},
      {R"([])", fn::NetworkMode::video, ""},
      {R"({"mode":"thumbnail"})", fn::NetworkMode::thumbnail, ""},
  };
  for (const auto& c : cases) {
    auto r = fn::read_network_intent(parse(c.json));
    ASSERT_TRUE(r) << c.json << ": " << r.error();
    EXPECT_EQ(r->mode, c.mode) << c.json;
    EXPECT_EQ(r->url, c.url) << c.json;
    EXPECT_EQ(r->retries, 10u) << c.json;
  }
}

TEST(NetworkIntentRead, RefusedShapesAreErrorsWithADescription) {
  const char* cases[] = {
      R"({"retries":null})",
      R"({"url":null})",
      R"({"embedMetadata":null})",
      R"({"url":5})",
      R"({"verbose":1})",
      R"({"verbose":"true"})",
      R"({"retries":-1})",
      R"({"retries":3.0})",
      R"({"retries":1e1})",
      R"({"retries":"3"})",
      R"({"concurrentFragments":4294967296})",
      R"({"mode":"Video"})",
      R"({"mode":"best"})",
      R"({"mode":null})",
      R"({"mode":{"audio":1}})",
      R"({"mode":{"audio":null,"video":null}})",
      R"(["u","Audio"])",
      R"(null)",
      R"(true)",
      R"(3)",
      R"("http://a")",
  };
  for (const char* c : cases) {
    auto r = fn::read_network_intent(parse(c));
    EXPECT_FALSE(r) << c;
    if (!r) {
      EXPECT_FALSE(r.error().empty()) << c;
    }
  }
  auto whole = fn::read_network_intent(parse("null"));
  EXPECT_NE(whole.error().find("struct NetworkIntent"), std::string::npos) << whole.error();
  auto mode = fn::read_network_intent(parse(R"({"mode":"Audio"})"));
  EXPECT_NE(mode.error().find("Audio"), std::string::npos) << mode.error();
}

TEST(NetworkIntentRead, NineteenElementArrayFailsEighteenReadsEveryPosition) {
  Json full = parse(R"(["u","audio","t","d","p","f","a","s","c","i",1,2,false,true,true,true,true,true])");
  auto r = fn::read_network_intent(full);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->cookies_file, "c");
  EXPECT_EQ(r->retries, 1u);
  EXPECT_EQ(r->concurrent_fragments, 2u);
  EXPECT_FALSE(r->embed_metadata);
  EXPECT_TRUE(r->verbose);
  full.push_back(true);
  EXPECT_FALSE(fn::read_network_intent(full));
}

TEST(NetworkFormDefaults, HoldTheTableKeysInOrderAndReadBackAsTheDefaultForm) {
  const Json defaults = fn::network_form_defaults();
  ASSERT_TRUE(defaults.is_object());
  EXPECT_EQ(keys_of(defaults), table_keys());
  EXPECT_EQ(defaults.at("mode"), "video");
  EXPECT_EQ(defaults.at("retries"), 10);
  auto back = fn::read_network_intent(defaults);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == fn::NetworkIntent{}) << fn::write_network_intent(*back).dump();
  // Every sensitive key is a text field of the form: the page blanks it to "".
  EXPECT_EQ(fn::network_form().table().sensitive_keys(), (std::vector<std::string_view>{"proxy"}));
  for (auto key : fn::network_form().table().sensitive_keys()) {
    ASSERT_TRUE(defaults.contains(std::string(key))) << key;
    EXPECT_TRUE(defaults.at(std::string(key)).is_string()) << key;
  }
}

TEST(NetworkFormDefaults, AnyFormWrittenOutReadsBackUnchanged) {
  std::vector<fn::NetworkIntent> cases;
  for (auto mode : {fn::NetworkMode::video, fn::NetworkMode::audio, fn::NetworkMode::thumbnail,
                    fn::NetworkMode::subtitles}) {
    fn::NetworkIntent f;
    f.mode = mode;
    cases.push_back(f);
  }
  fn::NetworkIntent every;  // each field away from its default, the texts each different
  every.url = " http://h/v?a=1&b=\"2\" ";
  every.output_template = "";
  every.output_directory = "/o/\u97f3\u4e50";
  every.proxy = "socks5://u:p@127.0.0.1:1080";
  every.format = "bv*+ba";
  every.audio_format = "opus";
  every.subtitle_languages = "ja";
  every.cookies_file = "c.txt";
  every.playlist_items = "1:3";
  every.retries = 0;
  every.concurrent_fragments = 4294967295u;
  every.embed_metadata = false;
  every.embed_thumbnail = true;
  every.embed_subtitles = true;
  every.write_info_json = true;
  every.no_playlist = true;
  every.verbose = true;
  cases.push_back(every);
  for (const auto& f : cases) {
    const Json written = fn::write_network_intent(f);
    EXPECT_EQ(keys_of(written), table_keys()) << written.dump();
    auto back = fn::read_network_intent(written);
    ASSERT_TRUE(back) << written.dump() << ": " << back.error();
    EXPECT_TRUE(*back == f) << written.dump() << " read back as " << fn::write_network_intent(*back).dump();
  }
}
