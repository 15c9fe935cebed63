// Reading the Bilibili form and its parameter table.

#include <gtest/gtest.h>

#include "features/bilibili/types.hpp"

namespace fb = features::bilibili;
using base::Json;

// Feeds JSON to read_bilibili_intent and checks either the fields that come back or the text of
// the error. An object is read by member name and an array by position; in both, what is not given
// keeps its default, so an empty object and an empty array are valid. The tests assert success
// before they dereference the result, since a failed result holds no form to read. The last test
// looks at the form's table instead and checks which options count as sensitive.
TEST(BilibiliIntentRead, EmptyObjectGivesAllDefaults) {
  auto r = fb::read_bilibili_intent(Json::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->url, "");
  EXPECT_EQ(r->api, fb::Api::web);
  EXPECT_EQ(r->mode, fb::Mode::video);
  EXPECT_FALSE(r->use_aria2c);
  EXPECT_FALSE(r->debug);
  EXPECT_EQ(r->extra_args, "");
  EXPECT_TRUE(fb::read_bilibili_intent(Json::array()));
}

TEST(BilibiliIntentRead, ObjectMembersSetFieldsAndUnknownKeysAreSkipped) {
  // An enum can be given as a plain string, as mode is here, or as an object with one member whose
  // name is the variant and whose value is null, as api is. The blanks around "x" must survive, so
  // reading does not trim.
  auto r = fb::read_bilibili_intent(Json{{"url", " x "},
                                         {"URL", "ignored"},
                                         {"mode", "video-only"},
                                         {"api", {{"intl", nullptr}}},
                                         {"useAria2c", true},
                                         {"saveArchive", true},
                                         {"qualityPriority", "8K"},
                                         {"other", Json::array({1, 2})}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->url, " x ");
  EXPECT_EQ(r->mode, fb::Mode::video_only);
  EXPECT_EQ(r->api, fb::Api::intl);
  EXPECT_TRUE(r->use_aria2c);
  EXPECT_TRUE(r->save_archive);
  EXPECT_EQ(r->quality_priority, "8K");

  auto only_case = fb::read_bilibili_intent(Json{{"URL", "https://b23.tv/x"}});
  ASSERT_TRUE(only_case);
  EXPECT_EQ(only_case->url, "");

  auto audio = fb::read_bilibili_intent(Json{{"mode", {{"audio", nullptr}}}});
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->mode, fb::Mode::audio);
}

TEST(BilibiliIntentRead, WrongTypesAndValuesFail) {
  struct Case {
    Json value;
    std::string fragment;
  };
  // Nothing is coerced: neither "true" nor 1 passes for a boolean, and "Video" does not match
  // `video`. An enum object needs exactly one member, so both the empty one and the one with two
  // fail. An array of 41 is one longer than the longest accepted.
  const std::vector<Case> cases = {
      {Json{{"url", nullptr}}, "invalid type: null, expected a string"},
      {Json{{"useAria2c", "true"}}, "expected a boolean"},
      {Json{{"useAria2c", 1}}, "expected a boolean"},
      {Json{{"mode", "Video"}}, "unknown variant `Video`, expected one of `video`, `video-only`"},
      {Json{{"api", "web2"}}, "`web`, `tv`, `app`, `intl`"},
      {Json{{"api", Json::object()}}, "expected enum Api"},
      {Json{{"api", {{"tv", nullptr}, {"app", nullptr}}}}, "expected enum Api"},
      {Json{{"mode", 3}}, "expected enum Mode"},
      {Json("https://b23.tv/x"), "expected struct BilibiliIntent"},
      {Json(nullptr), "expected struct BilibiliIntent"},
      {Json(std::vector<Json>(41, Json(""))), "invalid length 41"},
  };
  for (const auto& c : cases) {
    auto r = fb::read_bilibili_intent(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_NE(r.error().find(c.fragment), std::string::npos) << c.value.dump() << " -> " << r.error();
  }
}

TEST(BilibiliIntentRead, ArrayIsReadByPosition) {
  auto r = fb::read_bilibili_intent(Json::array({"https://www.bilibili.com/video/BV1xx411c7mD", "tv"}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->url, "https://www.bilibili.com/video/BV1xx411c7mD");
  EXPECT_EQ(r->api, fb::Api::tv);
  EXPECT_EQ(r->mode, fb::Mode::video);

  std::vector<Json> full(40, Json(""));
  full[1] = "web";
  full[2] = "info";
  // Positions 9 to 25 hold booleans, and the filler "" is not accepted as one, just as it names no
  // variant for positions 1 and 2.
  for (int i = 9; i <= 25; ++i) full[i] = false;
  full[39] = "--debug";
  auto all = fb::read_bilibili_intent(Json(full));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->mode, fb::Mode::info);
  EXPECT_EQ(all->extra_args, "--debug");

  // One wrong item in an otherwise valid array must fail, and the error names the field, not just
  // its position.
  full[9] = "yes";
  auto bad = fb::read_bilibili_intent(Json(full));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("useMp4box"), std::string::npos) << bad.error();
}

TEST(BilibiliForm, MarksTwoCredentials) {
  // Each column's option reaching the argument list is checked over every
  // form in tests/app/forms_test.cpp.
  EXPECT_EQ(fb::bilibili_form().table().sensitive_flags(), (std::vector<std::string_view>{"--cookie", "--access-token"}));
  // Vectors compare by order too, so the keys must follow the order of the flags above.
  EXPECT_EQ(fb::bilibili_form().table().sensitive_keys(), (std::vector<std::string_view>{"cookie", "accessToken"}));
}
