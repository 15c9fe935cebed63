// Reading the media form from a form intent's data.

#include "features/media/types.hpp"

#include <gtest/gtest.h>

namespace {

using base::Json;
using features::media::types::MediaIntent;
using features::media::types::Operation;
using features::media::types::read_media_intent;
using features::media::types::read_operation;

void expect_defaults(const MediaIntent& m) {
  EXPECT_EQ(m.input, "");
  EXPECT_EQ(m.output_directory, "");
  EXPECT_EQ(m.operation, Operation::Transcode);
  EXPECT_EQ(m.container, "mov");
  EXPECT_EQ(m.video_codec, "copy");
  EXPECT_EQ(m.audio_codec, "copy");
  EXPECT_TRUE(m.map_all);
  EXPECT_TRUE(m.preserve_metadata);
  EXPECT_FALSE(m.overwrite);
  EXPECT_EQ(m.video_stream_index, "0");
  EXPECT_EQ(m.audio_stream_index, "0");
  EXPECT_EQ(m.subtitle_stream_index, "0");
  EXPECT_EQ(m.crf, "20");
  EXPECT_EQ(m.scaling_algorithm, "lanczos");
  EXPECT_EQ(m.preset, "medium");
  EXPECT_EQ(m.rotation, "none");
  EXPECT_FALSE(m.flip_horizontal);
  EXPECT_FALSE(m.flip_vertical);
  EXPECT_FALSE(m.deinterlace);
  EXPECT_TRUE(m.fast_start);
  EXPECT_EQ(m.speed, 1.0);
  EXPECT_EQ(m.audio_bitrate, "192k");
  EXPECT_FALSE(m.loudness_normalization);
  EXPECT_EQ(m.gif_fps, 12u);
  EXPECT_EQ(m.gif_width, 720u);
}

TEST(MediaIntentReader, EmptyObjectAndEmptyArrayGiveTheDefaults) {
  for (const Json& v : {Json::object(), Json::array()}) {
    auto r = read_media_intent(v);
    ASSERT_TRUE(r) << r.error();
    expect_defaults(*r);
  }
}

TEST(MediaIntentReader, ValuesByKeyAndByPosition) {
  auto r = read_media_intent(Json{{"input", "/v/a.mp4"},
                                  {"operation", "gif"},
                                  {"speed", 2},
                                  {"gifFps", 10},
                                  {"unknown", Json::array({1, 2})},
                                  {"overwrite", true}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->input, "/v/a.mp4");
  EXPECT_EQ(r->operation, Operation::Gif);
  EXPECT_EQ(r->speed, 2.0);
  EXPECT_EQ(r->gif_fps, 10u);
  EXPECT_TRUE(r->overwrite);

  // Position 2 is the operation, position 37 the GIF width.
  Json arr = Json::array({"in", "out", "audio"});
  auto a = read_media_intent(arr);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->operation, Operation::Audio);
  EXPECT_EQ(a->output_directory, "out");
  EXPECT_EQ(a->container, "mov");

  // All 38 elements; a 39th is refused.
  Json valid = Json::array({"", "", "transcode", "mov", "copy", "copy", true, true, false, "", "", "0", "0", "0",
                            "", "20", "", "", "", "lanczos", "", "medium", "", "", "", "none", false, false,
                            false, true, 1.5, "192k", "", "", "", false, 12, 480});
  ASSERT_EQ(valid.size(), 38u);
  auto f = read_media_intent(valid);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->gif_width, 480u);
  EXPECT_EQ(f->speed, 1.5);
  valid.push_back("extra");
  EXPECT_FALSE(read_media_intent(valid));
}

TEST(MediaIntentReader, WrongTypesAreErrors) {
  struct Case {
    const char* name;
    Json value;
    const char* mentions;
  };
  const Case cases[] = {
      {"null input", Json{{"input", nullptr}}, "input"},
      {"number as text", Json{{"crf", 20}}, "crf"},
      {"text as flag", Json{{"mapAll", "yes"}}, "mapAll"},
      {"fractional gifFps", Json{{"gifFps", 12.5}}, "gifFps"},
      {"negative gifWidth", Json{{"gifWidth", -1}}, "gifWidth"},
      {"gifWidth beyond 32 bits", Json{{"gifWidth", 4294967296ull}}, "gifWidth"},
      {"speed as text", Json{{"speed", "2"}}, "speed"},
      {"capitalised operation", Json{{"operation", "Gif"}}, "unknown variant `Gif`"},
      {"operation null", Json{{"operation", nullptr}}, "operation"},
      {"wrong element type", Json::array({1}), "input"},
      {"not an object", Json("transcode"), "struct MediaIntent"},
      {"null", Json(nullptr), "struct MediaIntent"},
  };
  for (const auto& c : cases) {
    auto r = read_media_intent(c.value);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.mentions), std::string::npos) << c.name << ": " << r.error();
  }
  EXPECT_TRUE(read_media_intent(Json{{"gifWidth", 4294967295ull}}));
}

TEST(MediaIntentReader, OperationForms) {
  const std::pair<const char*, Operation> texts[] = {
      {"remux", Operation::Remux},           {"transcode", Operation::Transcode},
      {"video-extract", Operation::VideoExtract}, {"audio", Operation::Audio},
      {"subtitle-extract", Operation::SubtitleExtract}, {"thumbnail", Operation::Thumbnail},
      {"gif", Operation::Gif},               {"frames", Operation::Frames},
  };
  for (const auto& [text, op] : texts) {
    auto r = read_operation(Json(text));
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, op);
    EXPECT_EQ(features::media::types::to_string(op), text);
  }
  auto obj = read_operation(Json{{"gif", nullptr}});
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(*obj, Operation::Gif);

  auto unknown = read_operation(Json("Transcode"));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("`subtitle-extract`"), std::string::npos) << unknown.error();

  for (const Json& bad : {Json::object(), Json{{"gif", nullptr}, {"audio", nullptr}}, Json{{"gif", 1}},
                          Json(nullptr), Json(3), Json::array({"gif"}), Json(true)})
    EXPECT_FALSE(read_operation(bad)) << bad.dump();
}

}  // namespace
