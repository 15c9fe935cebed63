// The music page's request records and the adapter's result line.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "features/music/types.hpp"

namespace fm = features::music;
using base::Json;

namespace {

Json search_object() {
  return Json::parse(R"({"keyword":"k","musicSources":[],"initMusicClientsCfg":{},"requestsOverrides":{},
                         "clientsThreadings":{},"searchRules":{},"searchSizePerSource":5})");
}

Json hit(int index) {
  return Json::parse(R"({"index":)" + std::to_string(index) +
                     R"(,"songName":"s","singers":"a","album":"b","extension":"flac","fileSize":"3 MB",
                        "fileSizeBytes":1048576,"duration":"00:03:00","bitrate":320000,"codec":"flac",
                        "sampleRate":44100,"channels":2,"source":"QQMusicClient","rootSource":"QQMusicClient",
                        "coverUrl":"http://c","lossless":true})");
}

std::string line_of(const Json& results) { return base::dump_json(Json{{"results", results}}); }

}  // namespace

TEST(MusicRequests, SearchObjectReadsWithOptionalTextsAbsent) {
  auto r = fm::read_search_request(search_object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->keyword, "k");
  EXPECT_EQ(r->search_size_per_source, 5u);
  EXPECT_FALSE(r->output_directory);
  EXPECT_FALSE(r->cookies_file);
}

// The fields every request shares are one record in C++ but stand beside
// the request's own in the JSON: read by key and by position alike, and
// written back flat, every key in its place.
TEST(MusicRequests, SharedFieldsStandFlatInEachRequest) {
  const char* shared = R"("musicSources":["QQMusicClient","KugouMusicClient"],"initMusicClientsCfg":{"i":1},)"
                       R"("requestsOverrides":{"r":2},"clientsThreadings":{"c":3},"searchRules":{"s":4})";
  auto object = [&](const std::string& before, const std::string& after) {
    return Json::parse("{" + before + shared + after + "}");
  };
  auto positions = [](const Json& by_key) {
    Json out = Json::array();
    for (const auto& [key, value] : by_key.items()) out.push_back(value);
    return out;
  };
  struct Case {
    const char* what;
    Json value;
  };
  const Case cases[] = {
      {"search", object(R"("keyword":"k",)", R"(,"outputDirectory":"/o","cookiesFile":"c","searchSizePerSource":5)")},
      {"playlist", object(R"("playlistUrl":"u",)", R"(,"outputDirectory":"/o","cookiesFile":"c","downsample":true)")},
      {"preview", object(R"("keyword":"k","playlistUrl":"u",)", "")},
  };
  for (const auto& c : cases) {
    for (const Json& form : {c.value, positions(c.value)}) {
      const std::string what = std::string(c.what) + (form.is_array() ? " by position" : " by key");
      const std::string kind = c.what;
      std::optional<fm::MusicdlClients> clients;
      std::optional<Json> written;
      if (kind == "search") {
        auto r = fm::read_search_request(form);
        ASSERT_TRUE(r) << what << ": " << r.error();
        clients = r->clients;
        written = fm::to_json(*r);
      } else if (kind == "playlist") {
        auto r = fm::read_playlist_request(form);
        ASSERT_TRUE(r) << what << ": " << r.error();
        clients = r->clients;
        written = fm::to_json(*r);
      } else {
        auto r = fm::read_preview_request(form);
        ASSERT_TRUE(r) << what << ": " << r.error();
        clients = r->clients;
      }
      EXPECT_EQ(clients->music_sources, (std::vector<std::string>{"QQMusicClient", "KugouMusicClient"})) << what;
      EXPECT_EQ(clients->init_music_clients_cfg, Json::parse(R"({"i":1})")) << what;
      EXPECT_EQ(clients->requests_overrides, Json::parse(R"({"r":2})")) << what;
      EXPECT_EQ(clients->clients_threadings, Json::parse(R"({"c":3})")) << what;
      EXPECT_EQ(clients->search_rules, Json::parse(R"({"s":4})")) << what;
      if (written) {
        EXPECT_EQ(base::dump_json(*written), base::dump_json(c.value)) << what;
      }
    }
  }
}

TEST(MusicRequests, ReaderFailuresNameTheField) {
  struct Case {
    const char* what;
    std::function<Json()> value;
    int reader;  // 0 search, 1 playlist, 2 preview
    const char* expected;
  };
  auto without = [](Json j, const char* key) {
    j.erase(key);
    return j;
  };
  auto with = [](Json j, const char* key, Json v) {
    j[key] = std::move(v);
    return j;
  };
  const Case cases[] = {
      {"missing size", [&] { return without(search_object(), "searchSizePerSource"); }, 0,
       "missing field `searchSizePerSource`"},
      {"empty search", [] { return Json::object(); }, 0, "missing field `keyword`"},
      {"empty playlist", [] { return Json::object(); }, 1, "missing field `playlistUrl`"},
      {"empty preview", [] { return Json::object(); }, 2, "missing field `keyword`"},
      {"negative size", [&] { return with(search_object(), "searchSizePerSource", -1); }, 0, "unsigned integer"},
      {"fraction size", [&] { return with(search_object(), "searchSizePerSource", 2.5); }, 0, "unsigned integer"},
      {"huge size", [&] { return with(search_object(), "searchSizePerSource", Json::parse("18446744073709551616")); }, 0,
       "unsigned integer"},
      {"null keyword", [&] { return with(search_object(), "keyword", nullptr); }, 0, "expected a string"},
      {"wrong type before missing", [&] { return without(with(search_object(), "keyword", 1), "searchRules"); }, 0,
       "expected a string"},
      {"scalar", [] { return Json(3); }, 0, "expected struct MusicdlSearchRequest"},
      {"short array", [] { return Json::parse(R"(["k",["a"],{},{},{},{},null,null])"); }, 0,
       "invalid length 8, expected struct MusicdlSearchRequest with 9 elements"},
      {"long array", [] { return Json::parse(R"(["k",["a"],{},{},{},{},null,null,3,4])"); }, 0,
       "invalid length 10, expected fewer elements in array"},
      {"playlist null downsample", [] {
         return Json::parse(R"({"playlistUrl":"u","musicSources":[],"initMusicClientsCfg":{},"requestsOverrides":{},
                                "clientsThreadings":{},"searchRules":{},"downsample":null})");
       }, 1, "expected a boolean"},
      {"preview null object", [] {
         return Json::parse(R"({"keyword":"","playlistUrl":"","musicSources":[],"initMusicClientsCfg":null,
                                "requestsOverrides":{},"clientsThreadings":{},"searchRules":{}})");
       }, 2, "expected a map"},
  };
  for (const auto& c : cases) {
    std::string error;
    Json v = c.value();
    if (c.reader == 0) error = fm::read_search_request(v).error();
    if (c.reader == 1) error = fm::read_playlist_request(v).error();
    if (c.reader == 2) error = fm::read_preview_request(v).error();
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.what << ": " << error;
  }
}

TEST(MusicRequests, LenientFormsRead) {
  auto s = search_object();
  s["proxy"] = Json::array({1, 2});  // unknown keys are skipped unseen
  s["initMusicClientsCfg"] = nullptr;  // any value; the search refuses it later
  auto r = fm::read_search_request(s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->clients.init_music_clients_cfg.is_null());

  auto arr = fm::read_search_request(Json::parse(R"(["k",["a"],{},{},{},{},null,null,3])"));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->search_size_per_source, 3u);

  auto p = fm::read_playlist_request(Json::parse(R"(["u",["a"],{},{},{},{},null,"c.txt"])"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(p->downsample);
  EXPECT_EQ(p->cookies_file, "c.txt");
  auto p9 = fm::read_playlist_request(Json::parse(R"(["u",["a"],{},{},{},{},null,null,true])"));
  ASSERT_TRUE(p9);
  EXPECT_TRUE(p9->downsample);
}

TEST(MusicRequests, WriterKeepsDeclaredOrderAndReceivedKeyOrder) {
  auto s = search_object();
  s["initMusicClientsCfg"] = Json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  auto r = fm::read_search_request(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(base::dump_json(fm::to_json(*r)),
            R"({"keyword":"k","musicSources":[],"initMusicClientsCfg":{"z":1,"a":{"y":2,"b":3}},)"
            R"("requestsOverrides":{},"clientsThreadings":{},"searchRules":{},"outputDirectory":null,)"
            R"("cookiesFile":null,"searchSizePerSource":5})");
}

TEST(MusicResults, LineMatching) {
  Json no_optional = hit(1);
  for (auto key : {"coverUrl", "bitrate", "sampleRate", "channels", "fileSizeBytes"}) no_optional.erase(key);
  Json extra = hit(2);
  extra["lyrics"] = "la la";

  struct Case {
    const char* what;
    std::string line;
    std::optional<std::size_t> hits;  // nothing: unreadable
  };
  auto with = [](const char* key, Json v) {
    Json h = hit(0);
    h[key] = std::move(v);
    return h;
  };
  Json no_codec = hit(0);
  no_codec.erase("codec");
  const Case cases[] = {
      {"empty list", R"({"results":[]})", 0},
      {"spaces and CR", "  " + line_of(Json::array({hit(0)})) + " \r", 1},
      {"trailing text", line_of(Json::array({hit(0)})) + " x", std::nullopt},
      {"optional keys absent", line_of(Json::array({no_optional})), 1},
      {"missing codec", line_of(Json::array({hit(0), no_codec})), std::nullopt},
      {"rate as float", line_of(Json::array({with("sampleRate", 44100.0)})), std::nullopt},
      {"rate as text", line_of(Json::array({with("sampleRate", "44100")})), std::nullopt},
      {"size as fraction", line_of(Json::array({with("fileSizeBytes", 1048576.5)})), 1},
      {"negative index", line_of(Json::array({with("index", -1)})), std::nullopt},
      {"array forms", "[[" + base::dump_json(Json::array({3, "s", "a", "b", "mp3", "1 MB", nullptr, "d", nullptr, "c",
                                                        nullptr, nullptr, "src", "root", nullptr, false})) +
                          "]]",
       1},
      {"key twice", R"({"results":[],"results":[]})", std::nullopt},
      {"extra keys", R"({"note":1,"results":)" + base::dump_json(Json::array({extra})) + "}", 1},
      {"progress text", "searching 3 sources...", std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = fm::adapter_output_from_line(c.line);
    ASSERT_EQ(out.has_value(), c.hits.has_value()) << c.what;
    if (out) {
      EXPECT_EQ(out->results.size(), *c.hits) << c.what;
    }
  }

  auto read = fm::adapter_output_from_line(line_of(Json::array({no_optional, extra})));
  ASSERT_TRUE(read);
  Json written = fm::to_json(fm::MusicdlSearchResponse{"id", read->results});
  EXPECT_TRUE(written["results"][0]["coverUrl"].is_null());
  EXPECT_TRUE(written["results"][0]["sampleRate"].is_null());
  EXPECT_EQ(written["results"][0].size(), 16u);
  EXPECT_FALSE(written["results"][1].contains("lyrics"));
  EXPECT_EQ(written.begin().key(), "sessionId");
}
