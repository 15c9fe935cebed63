// Reading the torrent and link form.

#include <gtest/gtest.h>

#include "features/aria2/types.hpp"

using base::Json;
using features::aria2::read_aria2_intent;

// Every field has a fallback, so an object without keys reads without error; the numbers and
// switches below are the values a form gets when it leaves them out.
TEST(Aria2IntentTest, EmptyObjectGivesTheDefaults) {
  auto r = read_aria2_intent(Json::object());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->uri, "");
  EXPECT_EQ(r->torrent_file, "");
  EXPECT_EQ(r->header, "");
  EXPECT_EQ(r->split, 16u);
  EXPECT_EQ(r->max_connection_per_server, 16u);
  EXPECT_TRUE(r->inject_trackers);
  EXPECT_TRUE(r->dht);
  EXPECT_TRUE(r->peer_exchange);
  EXPECT_FALSE(r->lpd);
  EXPECT_EQ(r->bt_max_peers, 200u);
  EXPECT_FALSE(r->seed_after_download);
  EXPECT_EQ(r->seed_ratio, 1.0);
  EXPECT_EQ(r->seed_time_minutes, 0u);
}

TEST(Aria2IntentTest, ValuesAreKeptAsSentAndUnknownKeysIgnored) {
  // 4294967295 is 2^32 - 1, the largest value `split` can hold. `seedRatio` arrives as the integer
  // 2 and is still read as a floating-point number, and the blanks around `uri` are not trimmed
  // here.
  auto r = read_aria2_intent(Json::parse(R"({"uri":"  http://h/x  ","extra":[1],"seedRatio":2,"split":4294967295})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->uri, "  http://h/x  ");
  EXPECT_EQ(r->seed_ratio, 2.0);
  EXPECT_EQ(r->split, 4294967295u);
}

TEST(Aria2IntentTest, WrongTypesAndNullAreErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // 4.0 is refused for `split` although it is a whole number, and 4294967296 is one past the
  // largest u32. The expected texts are looked up as substrings, so an error may carry more around
  // them.
  for (const Case& c : {
           Case{R"({"uri":null})", "invalid type: null, expected a string at field `uri`"},
           Case{R"({"split":4.0})", "expected u32 at field `split`"},
           Case{R"({"split":-1})", "invalid value: integer `-1`, expected u32 at field `split`"},
           Case{R"({"btMaxPeers":4294967296})", "expected u32 at field `btMaxPeers`"},
           Case{R"({"dht":"true"})", "expected a boolean at field `dht`"},
           Case{R"({"seedRatio":"1"})", "expected f64 at field `seedRatio`"},
           Case{R"("http://h")", "expected struct Aria2Intent"},
           Case{R"(null)", "expected struct Aria2Intent"},
       }) {
    auto r = read_aria2_intent(Json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.json << " -> " << r.error();
  }
}

TEST(Aria2IntentTest, ArrayIsReadByPosition) {
  // A short array is allowed: positions it doesn't reach keep their defaults.
  auto one = read_aria2_intent(Json::parse(R"(["magnet:?xt=urn:btih:abc"])"));
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->uri, "magnet:?xt=urn:btih:abc");
  EXPECT_EQ(one->split, 16u);
  EXPECT_TRUE(one->dht);

  // Eleven strings fill positions 0 to 10, which puts "t10" in `cookies_file`. The ten values
  // after them take positions 11 to 20, so `split` gets 1, the connection limit 2 and `lpd` the
  // first true.
  Json full = Json::array();
  for (int i = 0; i < 11; ++i) full.push_back("t" + std::to_string(i));
  for (Json v : {Json(1), Json(2), Json(false), Json(false), Json(false), Json(true), Json(3), Json(true),
                 Json(0.5), Json(7)})
    full.push_back(v);
  auto r = read_aria2_intent(full);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->cookies_file, "t10");
  EXPECT_EQ(r->max_connection_per_server, 2u);
  EXPECT_TRUE(r->lpd);
  EXPECT_EQ(r->seed_ratio, 0.5);
  EXPECT_EQ(r->seed_time_minutes, 7u);

  // The array now has 22 elements, one more than there are fields, and is refused rather than cut
  // short.
  full.push_back(1);
  auto too_long = read_aria2_intent(full);
  ASSERT_FALSE(too_long.ok());
  EXPECT_NE(too_long.error().find("invalid length 22"), std::string::npos);
}
