// The MediaInfo summary, inspection with Debian's mediainfo and ffprobe,
// and the stream probe.

#include "features/media/inspect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/language.hpp"
#include "comma_locale.hpp"
#include "media_fixture.hpp"
#include "support/run_on_runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace mi = features::media::inspect;
using base::Json;
using kelvaro_test::run_on_runtime;
using namespace media_test;
using Paths = std::vector<std::string>;

// One byte is enough where a test needs a file to exist or be counted; a real tool could not read
// it as media.
void touch(const fs::path& p) { write_file(p, "x"); }

// ---------------------------------------------------------------- summary

class Summary : public testing::Test {
 protected:
  // The expected texts are English, and another test in this program switches the message locale
  // to zh-CN, so the locale is set before each case and not assumed.
  void SetUp() override { core::language::set_message_locale("en"); }
  // Wraps the tracks in the media/track nesting that the summary expects, so a case spells out
  // only the tracks themselves.
  static Json doc(Json tracks) { return Json{{"media", {{"track", std::move(tracks)}}}}; }
};

// Sizes count in 1024s and bitrates in 1000s: 1048576 bytes give 1.00 MiB, 128000 gives 128 kb/s.
// The duration 3725 is 1 × 3600 + 2 × 60 + 5 seconds, hence 01:02:05. Numbers arrive both as JSON
// text and as JSON numbers, and only the first General track is used.
TEST_F(Summary, GeneralSectionAndNumbers) {
  auto text = mi::media_info_summary(
      doc(Json::array({{{"@type", "General"},
                        {"Format", "MPEG-4"},
                        {"Format_Profile", "Base Media"},
                        {"FileSize", "1048576"},
                        {"Duration", 3725},
                        {"OverallBitRate", "128000"},
                        {"Title", "T"},
                        {"Performer", "P"}},
                       {{"@type", "General"}, {"Format", "ignored"}}})),
      "/v/a.mp4");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "File Info\nPath: /v/a.mp4\nContainer: MPEG-4\nFormat profile: Base Media\nFile size: 1.00 MiB\n"
            "Duration: 01:02:05\nOverall bitrate: 128 kb/s\nTitle: T\nArtist: P");

  // An empty track list is valid and leaves just the heading and path. A track value that is not
  // an array, or no usable media object, is an error instead.
  EXPECT_EQ(*mi::media_info_summary(doc(Json::array()), "p"), "File Info\nPath: p");
  for (const Json& bad : {Json{{"media", {{"track", Json::object()}}}}, Json::object(), Json{{"media", nullptr}}}) {
    auto r = mi::media_info_summary(bad, "p");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "MediaInfo JSON is missing track information");
  }
}

// Seconds are rounded before they are split into fields, so 59.5 becomes 60 and shows as 01:00,
// not 00:60. The hour field appears only from 3600 seconds on, which 3599.5 reaches by rounding,
// and it may outgrow two digits: 360000 / 3600 = 100. Negative values are held at zero.
TEST_F(Summary, Durations) {
  const std::pair<Json, const char*> cases[] = {
      {59.4, "00:59"}, {59.5, "01:00"}, {3599.5, "01:00:00"}, {"3725", "01:02:05"}, {-3, "00:00"},
      {360000, "100:00:00"},
  };
  for (const auto& [value, shown] : cases) {
    auto r = mi::media_info_summary(doc(Json::array({{{"@type", "General"}, {"Duration", value}}})), "p");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::string("File Info\nPath: p\nDuration: ") + shown) << value.dump();
  }
}

// Each kind has its own counter, so the last entry is "Video track 2" although eight tracks
// precede it. A track without "@type" counts as Other and shares that counter.
TEST_F(Summary, TracksTheirCountsAndFieldRules) {
  Json video{{"@type", "Video"},   {"Format", "AVC"},       {"Format_Profile", "High"},
             {"CodecID", "avc1"},  {"Width", "640"},        {"Height", 480},
             {"FrameRate", "23.976"}, {"BitRate", 1500000.0}, {"BitDepth", "8"},
             {"ColorSpace", "YUV"}, {"ChromaSubsampling", "4:2:0"}, {"Title", "Main"}};
  // The unreadable bitrate must drop its own line only; the other audio fields still appear, with
  // 44100 Hz shown as 44.1 kHz.
  Json audio{{"@type", "Audio"}, {"Format", "AAC"}, {"Channels", "2"}, {"ChannelLayout", "L R"},
             {"SamplingRate", 44100}, {"Language", "en"}, {"BitRate", "not a number"}};
  // Every field here is unusable in its own way: a width without a height, an empty format, a
  // boolean frame rate. The track keeps its heading and shows no lines below it.
  Json half{{"@type", "Video"}, {"Width", 640}, {"Format", ""}, {"FrameRate", true}};
  auto r = mi::media_info_summary(
      doc(Json::array({video, audio, {{"@type", "Audio"}, {"Format", "MP3"}}, {{"@type", "Other"}},
                       {{"Format", "x"}}, {{"@type", "Text"}}, {{"@type", "Image"}}, {{"@type", "Menu"}}, half})),
      "f");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r,
            "File Info\nPath: f\n"
            "\nVideo track 1\nCodec: AVC / High\nCodec ID: avc1\nResolution: 640 × 480\nFrame rate: 23.976 fps\n"
            "Bitrate: 1500 kb/s\nBit depth: 8 bit\nColor: YUV / 4:2:0\nTrack title: Main\n"
            "\nAudio track 1\nCodec: AAC\nChannels: 2\nChannel layout: L R\nSample rate: 44.1 kHz\nLanguage: en\n"
            "\nAudio track 2\nCodec: MP3\n"
            "\nOther track 1\n"
            "\nOther track 2\nCodec: x\n"
            "\nSubtitle track 1\n"
            "\nImage/cover track 1\n"
            "\nChapter track 1\n"
            "\nVideo track 2");
}

TEST_F(Summary, DecimalsUseAPointWhateverTheLocale) {
  // Declared outside the block so that the result outlives the comma locale and is checked after
  // that object is gone.
  base::Result<std::string> r;
  {
    CommaLocale comma;
    // Both directions matter here: "29.97" is read from text and then written with three decimals.
    // A reader that followed a comma locale could stop at the point and end up with 29.000.
    r = mi::media_info_summary(
        doc(Json::array({{{"@type", "General"}, {"FileSize", 1572864}},
                         {{"@type", "Audio"}, {"SamplingRate", "48000"}, {"FrameRate", "29.97"}}})),
        "p");
  }
  ASSERT_TRUE(r);
  // 1572864 / 1048576 is exactly 1.5, so a wrong separator is the only thing likely to change this
  // text.
  EXPECT_NE(r->find("File size: 1.50 MiB"), std::string::npos) << *r;
  EXPECT_NE(r->find("Frame rate: 29.970 fps"), std::string::npos) << *r;
  EXPECT_NE(r->find("Sample rate: 48.0 kHz"), std::string::npos) << *r;
}

// A picture flagged with the number 1 is kept out of the video list. An audio stream without a
// codec name still counts, as an empty string, so the list keeps one entry per audio stream. The
// data stream lands in none of the three lists.
TEST(StreamsFromProbe, CoverPicturesAndKinds) {
  Json doc{{"streams", Json::array({
                           {{"codec_type", "video"}, {"codec_name", "mjpeg"}, {"disposition", {{"attached_pic", 1}}}},
                           {{"codec_type", "video"}, {"codec_name", "h264"}, {"disposition", {{"attached_pic", 0}}}},
                           {{"codec_type", "video"}, {"codec_name", "hevc"}},
                           {{"codec_type", "audio"}, {"codec_name", "aac"}},
                           {{"codec_type", "audio"}},
                           {{"codec_type", "subtitle"}, {"codec_name", "subrip"}},
                           {{"codec_type", "data"}, {"codec_name", "bin_data"}},
                       })}};
  auto p = mi::streams_from_probe(doc);
  EXPECT_EQ(p.video, (Paths{"h264"}));
  EXPECT_EQ(p.audio, (Paths{"aac", ""}));
  EXPECT_EQ(p.subtitles, (Paths{"subrip"}));
  // A "streams" value that is not an array is read as no streams at all: the result equals a
  // default probe, and no error is raised.
  EXPECT_EQ(mi::streams_from_probe(Json{{"streams", Json::object()}}), features::media::adapter::PrProbe{});
  // A cover marked with "1" as text is not an attached picture for this rule.
  auto text_flag = mi::streams_from_probe(
      Json{{"streams", Json::array({{{"codec_type", "video"}, {"codec_name", "png"}, {"disposition", {{"attached_pic", "1"}}}}})}});
  EXPECT_EQ(text_flag.video, Paths{"png"});
}

// ---------------------------------------------------------------- with the real tools

class Inspection : public MediaEnv {
 protected:
  // The base setup has to be called by hand because this override replaces it; it builds the
  // folders and the search path that decide which tools can be found.
  void SetUp() override {
    MediaEnv::SetUp();
    core::language::set_message_locale("en");
  }
  // The tools are looked up anew for each call, so a test can link or rewrite a tool between two
  // inspections and the next one sees the change.
  base::Result<Json> inspect(const std::string& path) {
    return run_on_runtime(mi::inspect_media(path, core::adapter::system_tools(app)));
  }
};

// With both tools linked the answer is MediaInfo's labelled summary; the ffprobe fallback would
// give JSON, so the opening text also shows which tool answered.
TEST_F(Inspection, MediaInfoSummaryOfARealClip) {
  link_tools({"mediainfo", "ffprobe"});
  auto clip = make_clip(root / "in" / "clip.mp4");
  auto r = inspect(clip.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["path"], clip.string());
  auto summary = (*r)["summary"].get<std::string>();
  EXPECT_TRUE(summary.starts_with("File Info\nPath: " + clip.string() + "\nContainer: MPEG-4\n")) << summary;
  // Only lines fixed by the clip's recipe are searched for: 2 seconds, 320 × 240, 25 fps. Others,
  // such as bitrates, depend on the encoder and would make an exact comparison brittle.
  for (const char* line : {"Duration: 00:02", "\nVideo track 1\nCodec: AVC", "Resolution: 320 × 240",
                           "Frame rate: 25.000 fps", "\nAudio track 1\nCodec: AAC", "Sample rate: 44.1 kHz"})
    EXPECT_NE(summary.find(line), std::string::npos) << line << "\n" << summary;

  auto mp3 = make_mp3_with_cover(root / "in" / "song.mp3");
  auto song = inspect(mp3.string());
  ASSERT_TRUE(song) << song.error();
  auto s = (*song)["summary"].get<std::string>();
  EXPECT_NE(s.find("Artist: Kelvaro"), std::string::npos) << s;
  EXPECT_NE(s.find("Audio track 1\nCodec: MPEG Audio"), std::string::npos) << s;

  // The same file is inspected again, so only the labels can differ. The locale is not restored
  // here; the fixtures that compare English text set it themselves.
  core::language::set_message_locale("zh-CN");
  auto zh = inspect(clip.string());
  ASSERT_TRUE(zh);
  EXPECT_TRUE((*zh)["summary"].get<std::string>().starts_with("文件信息\n路径："));
}

// Without mediainfo the summary is ffprobe's own JSON as text, which is why it is parsed here
// instead of searched for labels. The two streams are the clip's picture and tone.
TEST_F(Inspection, FfprobeAnswersWhenMediaInfoIsMissing) {
  link_tool("ffprobe");
  auto clip = make_clip(root / "in" / "clip.mkv");
  auto r = inspect(clip.string());
  ASSERT_TRUE(r) << r.error();
  Json doc;
  ASSERT_TRUE(base::parse_json((*r)["summary"].get<std::string>(), doc));
  EXPECT_EQ(doc["format"]["format_name"], "matroska,webm");
  EXPECT_EQ(doc["streams"].size(), 2u);
}

// No tool is linked in this test, so the folder count must come from file names alone. The
// subtitle file counts as processable and the hidden .d.mp4 does not, which makes 3 of the 4
// files.
TEST_F(Inspection, DirectoriesMissingPathsAndMissingTools) {
  auto dir = root / "folder";
  touch(dir / "a.mp4");
  touch(dir / "b.mkv");
  touch(dir / "c.srt");
  touch(dir / ".d.mp4");
  auto r = inspect(dir.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["summary"],
            "Directory\nProcessable media files: 3\nSubdirectories are scanned recursively and hidden files are ignored.");

  // The path is checked before the tools: with none linked, the other order would report a missing
  // tool here.
  auto missing = inspect((root / "nope.mp4").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "File does not exist");

  auto tool = inspect((dir / "a.mp4").string());
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error(), "MediaInfo or ffprobe not found");
}

// Scripts stand in for mediainfo and ignore their arguments, so the file's content plays no part.
// On a failing exit, stderr becomes the reason, with its surrounding blanks trimmed.
TEST_F(Inspection, ToolFailuresAndEmptyOutput) {
  auto file = root / "x.mp4";
  touch(file);
  write_script(bin / "mediainfo", "#!/bin/sh\necho '  broken file  ' >&2\nexit 1\n");
  auto failed = inspect(file.string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to read media info: broken file");

  // The script succeeds but prints only blanks, so stderr is taken as the summary. It is passed on
  // untrimmed, unlike the error text above, and is not parsed as JSON.
  write_script(bin / "mediainfo", "#!/bin/sh\necho ' ' \nprintf ' only stderr \\n' >&2\n");
  auto quiet = inspect(file.string());
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ((*quiet)["summary"], " only stderr \n");

  // Output that is not blank must parse, even after a clean exit. Only the prefix is compared, as
  // the rest is the parser's wording.
  write_script(bin / "mediainfo", "#!/bin/sh\necho '{not json'\n");
  auto bad = inspect(file.string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to parse MediaInfo output: ")) << bad.error();
}

TEST_F(Inspection, StreamProbeOfRealFiles) {
  auto mp3 = make_mp3_with_cover(root / "in" / "song.mp3");
  auto srt = make_srt(root / "in" / "subs.srt");
  auto mkv = make_clip_with_subtitles(root / "in" / "movie.mkv", srt);
  // The absolute path bypasses the test's search path, so ffprobe needs no link here.
  auto probe = [&](const fs::path& f) { return run_on_runtime(mi::probe_streams("/usr/bin/ffprobe", f)); };

  auto song = probe(mp3);
  ASSERT_TRUE(song) << song.error();
  // The cover is a video stream to ffprobe, but it is marked as an attached picture, so the song
  // must not look like a video.
  EXPECT_EQ(song->video, Paths{});
  EXPECT_EQ(song->audio, Paths{"mp3"});

  auto movie = probe(mkv);
  ASSERT_TRUE(movie) << movie.error();
  EXPECT_EQ(movie->video, Paths{"h264"});
  EXPECT_EQ(movie->audio, Paths{"aac"});
  EXPECT_EQ(movie->subtitles, Paths{"subrip"});

  // The name promises MP4 but the bytes are plain text, so the failure has to come from reading
  // the content. The message names the file before the tool's reason.
  auto broken = root / "in" / "broken.mp4";
  write_file(broken, "not media at all");
  auto failed = probe(broken);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to identify media file " + broken.string() + ": ")) << failed.error();
}

}  // namespace
