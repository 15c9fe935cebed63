// Reading the web-video form from the page's JSON.

#include <gtest/gtest.h>

#include "features/network/types.hpp"

namespace fn = features::network;
using base::Json;

namespace {

Json parse(const char* text) { return Json::parse(text); }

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
