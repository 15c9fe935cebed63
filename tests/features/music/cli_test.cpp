// The musicdl command line shown on the music page.

#include <gtest/gtest.h>

#include "features/music/cli.hpp"
#include "features/music/commands.hpp"

namespace fm = features::music;
using base::Json;

namespace {

fm::MusicdlPreviewRequest request(std::string keyword = "", std::string playlist = "",
                                  std::vector<std::string> sources = {}) {
  fm::MusicdlPreviewRequest r;
  r.keyword = std::move(keyword);
  r.playlist_url = std::move(playlist);
  r.clients.music_sources = std::move(sources);
  return r;
}

}  // namespace

TEST(MusicPreview, CommandLines) {
  struct Case {
    const char* what;
    fm::MusicdlPreviewRequest req;
    std::string expected;
  };
  auto with = [](fm::MusicdlPreviewRequest r, Json fm::MusicdlClients::*member, const char* json) {
    r.clients.*member = Json::parse(json);
    return r;
  };
  using R = fm::MusicdlClients;
  const Case cases[] = {
      {"nothing", request(), "musicdl"},
      {"trimmed keyword", request("  hello world \t"), "musicdl -k 'hello world'"},
      {"byte-order marks trimmed", request("\xEF\xBB\xBFhi\xEF\xBB\xBF"), "musicdl -k hi"},
      {"next line kept", request("hi\xC2\x85"), "musicdl -k 'hi\xC2\x85'"},
      {"keyword before playlist", request("a", " http://x/p "), "musicdl -k a -p http://x/p"},
      {"sources", request("", "", {"a", "b"}), "musicdl -m a,b"},
      {"empty source", request("", "", {"a", ""}), "musicdl -m a,"},
      {"blank source", request("", "", {"a", " "}), "musicdl -m 'a, '"},
      {"requests masked", with(request(), &R::requests_overrides, R"({"a":{"proxies":"x"}})"), "musicdl -r '***'"},
      {"threadings shown", with(request(), &R::clients_threadings, R"({"a":5, "b": 2})"),
       R"(musicdl -c '{"a":5,"b":2}')"},
      {"empty init left out", with(request(), &R::init_music_clients_cfg, "{}"), "musicdl"},
      {"rules only", with(request(), &R::search_rules, R"({"x":[1]})"), R"(musicdl -s '{"x":[1]}')"},
      {"keyword -r masks the next", request("-r", "p"), "musicdl -k -r '***' p"},
      {"proxy credentials", request("--proxy=http://u:p@h:1"), "musicdl -k '--proxy=http://***:***@h:1/'"},
      {"proxy without credentials", request("--proxy=http://h:1"), "musicdl -k --proxy=http://h:1"},
      {"proxy that does not parse", request("--proxy=:: x"), "musicdl -k '--proxy=:: x'"},
  };
  for (const auto& c : cases) {
    auto out = fm::cli::equivalent_preview(c.req);
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ(*out, c.expected) << c.what;
  }
}

TEST(MusicPreview, CommandAnswersText) {
  auto out = fm::commands::musicdl_preview(request("x"));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, Json("musicdl -k x"));
}
