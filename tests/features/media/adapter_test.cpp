// FFmpeg argument lists, media plans and the editing-compatible plan.

#include "features/media/adapter.hpp"

#include <gtest/gtest.h>

#include "comma_locale.hpp"
#include "core/language.hpp"

namespace {

using base::Json;
using core::task::TaskIntent;
using features::media::adapter::PlanError;
using features::media::adapter::build_argv;
using features::media::adapter::plan;
using features::media::adapter::pr_plan;
using features::media::adapter::PrProbe;
using features::media::types::MediaIntent;
using features::media::types::Operation;
using features::media::types::read_media_intent;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// Checks the argument lists and plans made for FFmpeg without ever starting it. The BuildArgv
// tests go from JSON through form and argv_of to build_argv, with IN and OUT standing for the
// paths, so they see only the choice and order of options. The MediaPlan tests start from a
// TaskIntent and add output names, titles, errors and removable outputs. The PrPlan tests start
// from lists of stream codecs and check which container and codecs are chosen.
MediaIntent form(const Json& j) {
  auto r = read_media_intent(j);
  EXPECT_TRUE(r) << r.error();
  // ASSERT cannot be used in a function that returns a value, so a failed read is recorded by
  // EXPECT and the test goes on with a default form.
  return r ? *r : MediaIntent{};
}

// `fallback` is the video encoder to use when a filter rules out copying; without one the tests
// expect h264_videotoolbox.
Args argv_of(const Json& j, std::optional<std::string> fallback = std::nullopt) {
  return build_argv(form(j), "IN", "OUT", fallback);
}

// True when `part` appears in `all` as consecutive items.
bool has_run(const Args& all, const Args& part) {
  // Order and adjacency both count, which ties an option to its value. An empty `part` is found in
  // any list, so an empty expectation would prove nothing.
  return std::search(all.begin(), all.end(), part.begin(), part.end()) != all.end();
}

bool has(const Args& all, const std::string& item) { return std::find(all.begin(), all.end(), item) != all.end(); }

class LocaleEnglish : public testing::Test {
 protected:
  // Runs before each test of the derived fixtures, so the switch to Chinese in FormErrors cannot
  // reach the next test that compares English text.
  void SetUp() override { core::language::set_message_locale("en"); }
};

TEST(BuildArgv, DefaultFormExactly) {
  // The whole list is compared because position has meaning to FFmpeg: options before -i apply to
  // the input, those after it to the output. The default container is mov, which brings mov_text
  // subtitles and +faststart; the mkv row in OperationOptions has neither.
  EXPECT_EQ(argv_of(Json::object()),
            (Args{"-hide_banner", "-nostats", "-loglevel", "warning", "-n", "-i", "IN", "-map", "0", "-map_metadata",
                  "0", "-map_chapters", "0", "-c:v", "copy", "-c:a", "copy", "-c:s", "mov_text", "-movflags",
                  "+faststart", "OUT"}));
}

TEST(BuildArgv, FilterForcesTheFallbackEncoder) {
  // A filter needs decoded frames, so the crop turns -c:v copy into an encoder even for a remux.
  // The audio has no filter and stays copied.
  auto no_fallback = argv_of({{"operation", "remux"}, {"crop", "100:100:0:0"}});
  EXPECT_EQ(no_fallback,
            (Args{"-hide_banner", "-nostats", "-loglevel", "warning", "-n", "-i", "IN", "-map", "0", "-map_metadata",
                  "0", "-map_chapters", "0", "-c:v", "h264_videotoolbox", "-c:a", "copy", "-c:s", "mov_text", "-c:d",
                  "copy", "-vf", "crop=100:100:0:0", "-allow_sw", "1", "-movflags", "+faststart", "OUT"}));
  EXPECT_FALSE(has(no_fallback, "-crf"));

  // The quality options follow the encoder: libx264 gets -crf 20 and -preset medium, while
  // -allow_sw belongs to VideoToolbox and must go.
  auto x264 = argv_of({{"operation", "remux"}, {"crop", "100:100:0:0"}}, "libx264");
  EXPECT_TRUE(has_run(x264, {"-c:v", "libx264"}));
  EXPECT_TRUE(has_run(x264, {"-crf", "20", "-preset", "medium"}));
  EXPECT_FALSE(has(x264, "-allow_sw"));
}

TEST(BuildArgv, SpeedFiltersUseAPointWhateverTheLocale) {
  // A locale whose decimal separator is a comma must not leak into the filters.
  Args half, two;
  {
    // Both lists are built while the comma locale is active and checked after its destructor has
    // restored the old one. With locale-dependent formatting, 0.5 would give atempo=0,500, and
    // FFmpeg takes a comma as the start of the next filter.
    media_test::CommaLocale comma;
    half = argv_of({{"speed", 0.5}}, "libx264");
    two = argv_of({{"speed", 2}, {"operation", "audio"}});
  }

  // Timestamps are scaled by the inverse of the speed and audio tempo by the speed itself: 0.5
  // gives 1/0.5 = 2.000000 for setpts and 0.500 for atempo. Both streams are then filtered, so
  // neither can stay on copy. The audio operation at speed 2 has no video and gets only atempo.
  EXPECT_TRUE(has_run(half, {"-c:v", "libx264", "-c:a", "aac"}));
  EXPECT_TRUE(has_run(half, {"-vf", "setpts=2.000000*PTS", "-af", "atempo=0.500"}));
  EXPECT_TRUE(has_run(two, {"-vn", "-c:a", "aac", "-af", "atempo=2.000"}));
  // Speed 3: 1/3 rounded to six places; zero gives the factor "inf".
  EXPECT_TRUE(has(argv_of({{"speed", 3}}), "setpts=0.333333*PTS"));
  EXPECT_TRUE(has(argv_of({{"speed", 0}}), "setpts=inf*PTS"));
  EXPECT_TRUE(has(argv_of({{"speed", 0}}), "atempo=0.000"));
}

TEST(BuildArgv, VideoFilterOrderAndScale) {
  struct Case {
    const char* name;
    Json form;
    std::string vf;
  };
  // A side that is not given becomes -2, which makes FFmpeg keep the aspect ratio and round to an
  // even size. Sizes are trimmed, but the scaling algorithm is passed on with its blank. Filters
  // run from left to right, so the crop is in source pixels and comes before scaling. A rotation
  // by 180 is hflip,vflip, and a requested horizontal flip adds its own hflip after it instead of
  // cancelling one.
  const Case cases[] = {
      {"width only", {{"width", "1280"}}, "scale=1280:-2:flags=lanczos"},
      {"height only", {{"height", " 720 "}}, "scale=-2:720:flags=lanczos"},
      {"algorithm unchanged", {{"width", "640"}, {"scalingAlgorithm", " bicubic"}}, "scale=640:-2:flags= bicubic"},
      {"180 then flip", {{"rotation", "180"}, {"flipHorizontal", true}}, "hflip,vflip,hflip"},
      {"everything in order",
       {{"deinterlace", true},
        {"crop", "10:10"},
        {"width", "320"},
        {"frameRate", "25"},
        {"rotation", "90cw"},
        {"flipVertical", true},
        {"aspectRatio", "16:9"},
        {"speed", 2}},
       "yadif,crop=10:10,scale=320:-2:flags=lanczos,fps=25,transpose=clock,vflip,setdar=16:9,setpts=0.500000*PTS"},
      {"counter-clockwise", {{"rotation", "90ccw"}}, "transpose=cclock"},
  };
  for (const auto& c : cases) {
    auto args = argv_of(c.form, "libx264");
    // The full value after -vf is compared, so an extra, missing or moved filter fails the row.
    EXPECT_TRUE(has_run(args, {"-vf", c.vf})) << c.name;
  }
  // A rotation with a blank in front is not recognised.
  EXPECT_FALSE(has(argv_of({{"rotation", " 90cw"}}), "-vf"));
}

TEST(BuildArgv, OperationOptions) {
  struct Case {
    const char* name;
    Json form;
    // One unbroken run, so a row also fixes the order and shows that nothing stands between these
    // items.
    Args expected_run;
    // Compared with whole arguments. "crop=1:1" would not be found inside a longer filter string;
    // in the gif row it is the exact -vf value in the expected run that rules that out.
    std::vector<std::string> absent;
  };
  // The start time stands before -i, so FFmpeg seeks in the input; the duration stands after it
  // and limits the output. FFmpeg's own opus encoder is experimental and is refused without
  // -strict -2. Changing the sample rate or loudness needs decoded audio, so copy gives way to an
  // encoder. The gif filter splits the frames in two: one copy yields the palette, the other is
  // drawn with it. Subtitle extraction takes stream 0 when the index is blank, and a given index
  // is trimmed, as " 1 " becomes 0:v:1.
  const Case cases[] = {
      {"audio wav copy", {{"operation", "audio"}, {"container", "wav"}}, {"-map", "0:a:0", "-map_metadata", "0", "-map_chapters", "0", "-vn", "-c:a", "pcm_s24le", "-b:a", "192k", "OUT"}, {"-af"}},
      {"audio wav volume", {{"operation", "audio"}, {"container", "wav"}, {"volume", "2"}}, {"-vn", "-c:a", "aac", "-af", "volume=2", "-b:a", "192k"}, {}},
      {"audio wav keeps 16-bit", {{"operation", "audio"}, {"container", "aiff"}, {"audioCodec", "pcm_s16le"}}, {"-c:a", "pcm_s16le"}, {}},
      {"audio ogg opus", {{"operation", "audio"}, {"container", "ogg"}}, {"-c:a", "opus", "-strict", "-2"}, {}},
      {"audio mp3 copy", {{"operation", "audio"}, {"container", "mp3"}}, {"-vn", "-c:a", "copy", "OUT"}, {"-b:a"}},
      {"video-extract", {{"operation", "video-extract"}, {"sampleRate", "48000"}, {"videoStreamIndex", " 1 "}, {"speed", 2}},
       {"-i", "IN", "-map", "0:v:1", "-c:v", "copy", "-an", "-sn", "-ar", "48000", "OUT"}, {"-b:a", "-map_metadata", "-vf"}},
      {"subtitle ass", {{"operation", "subtitle-extract"}, {"container", "ass"}, {"subtitleStreamIndex", ""}}, {"-map", "0:s:0", "-vn", "-an", "-c:s", "ass", "OUT"}, {"-map_metadata"}},
      {"subtitle other", {{"operation", "subtitle-extract"}, {"container", "mkv"}}, {"-c:s", "copy"}, {}},
      {"thumbnail", {{"operation", "thumbnail"}, {"width", "320"}}, {"-map", "0:v:0", "-map_metadata", "0", "-map_chapters", "0", "-vf", "scale=320:-2:flags=lanczos", "-frames:v", "1", "-q:v", "2", "OUT"}, {"-c:v"}},
      {"gif ignores filters", {{"operation", "gif"}, {"gifFps", 10}, {"gifWidth", 480}, {"crop", "1:1"}},
       {"-vf", "fps=10,scale=480:-2:flags=lanczos,split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse", "-loop", "0", "-an", "OUT"}, {"crop=1:1"}},
      {"frames", {{"operation", "frames"}, {"mapAll", false}, {"sampleRate", "44100"}}, {"-fps_mode", "passthrough", "-an", "OUT"}, {"-map", "-ar"}},
      {"start and duration trimmed", {{"startTime", " 00:00:01 "}, {"duration", "2 "}}, {"-n", "-ss", "00:00:01", "-i", "IN", "-t", "2", "-map"}, {}},
      {"overwrite", {{"overwrite", true}}, {"warning", "-y", "-i"}, {"-n"}},
      {"transcode mkv no mov_text", {{"container", "mkv"}, {"videoCodec", "libx265"}, {"videoProfile", "main"}, {"pixelFormat", "yuv420p"}, {"videoBitrate", "8M"}},
       {"-c:v", "libx265", "-c:a", "copy", "-b:v", "8M", "-crf", "20", "-preset", "medium", "-profile:v", "main", "-pix_fmt", "yuv420p", "OUT"}, {"-c:s", "-movflags"}},
      {"prores profile", {{"videoCodec", "prores_ks"}, {"audioCodec", "pcm_s16le"}}, {"-c:s", "mov_text", "-profile:v", "2", "-movflags", "+faststart", "-b:a", "192k", "OUT"}, {"-crf"}},
      {"opus strict", {{"audioCodec", "opus"}, {"container", "webm"}}, {"-c:a", "opus", "-strict", "-2"}, {}},
      {"sample rate forces aac", {{"sampleRate", "48000"}, {"channels", "2"}}, {"-c:a", "aac"}, {}},
      {"loudnorm", {{"loudnessNormalization", true}, {"operation", "remux"}, {"container", "mkv"}}, {"-c:s", "copy", "-c:d", "copy", "-af", "loudnorm=I=-16:LRA=11:TP=-1.5"}, {}},
  };
  for (const auto& c : cases) {
    // No fallback is passed, so a video encoder in these rows comes from the form itself.
    auto args = argv_of(c.form);
    EXPECT_TRUE(has_run(args, c.expected_run)) << c.name << ": " << testing::PrintToString(args);
    for (const auto& a : c.absent) EXPECT_FALSE(has(args, a)) << c.name << " has " << a;
  }
  // The form of the "sample rate forces aac" row again: the subtitle and -movflags options
  // separate the codec from the audio settings, so one run cannot cover both.
  auto channels = argv_of({{"sampleRate", "48000"}, {"channels", "2"}});
  EXPECT_TRUE(has_run(channels, {"-b:a", "192k", "-ar", "48000", "-ac", "2", "OUT"}));
}

class MediaPlan : public LocaleEnglish {};

TEST_F(MediaPlan, ManualIntents) {
  // A command made only of blank arguments counts as empty, just like one with no arguments.
  auto blank = plan(TaskIntent::make_manual({" "}), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<PlanError>(blank));
  EXPECT_EQ(std::get<PlanError>(blank).display(), "Command cannot be empty");
  EXPECT_TRUE(std::holds_alternative<PlanError>(plan(TaskIntent::make_manual({}), std::nullopt)));

  // One argument that is not blank is enough. The arguments then pass through unchanged, blanks
  // included, and the fallback encoder adds nothing. No output path is worked out from a manual
  // command, so the list stays empty.
  auto ok = plan(TaskIntent::make_manual({" ", "-i", " x "}), "libx264");
  ASSERT_TRUE(std::holds_alternative<core::adapter::AdapterPlan>(ok));
  const auto& p = std::get<core::adapter::AdapterPlan>(ok);
  EXPECT_EQ(p.argv, (Args{" ", "-i", " x "}));
  EXPECT_EQ(p.argv_redacted, p.argv);
  EXPECT_EQ(p.title, "FFmpeg manual command");
  EXPECT_TRUE(p.output_paths.empty());
  EXPECT_EQ(p.program, "ffmpeg");
  EXPECT_EQ(p.pool, core::task::Pool::Local);
}

TEST_F(MediaPlan, FormErrors) {
  // The input is judged after trimming, so blanks alone count as no file.
  auto missing = plan(TaskIntent::make_form({{"input", "  "}}), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<PlanError>(missing));
  EXPECT_EQ(std::get<PlanError>(missing).display(), "Please select an input file");

  // A form that fails to read is reported before the missing input.
  auto invalid = plan(TaskIntent::make_form({{"gifFps", 1.5}}), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<PlanError>(invalid));
  // The error carries a message key, which stays the same in every language; only display() turns
  // it into text.
  EXPECT_EQ(std::get<PlanError>(invalid).key, "backend.media.adapter.invalidIntent");
  EXPECT_TRUE(std::get<PlanError>(invalid).display().starts_with("Invalid form data: ")) ;

  core::language::set_message_locale("zh-CN");
  // `missing` was made while the locale was English, yet it now shows Chinese: the text is looked
  // up when display() is called, not when the error is created.
  EXPECT_EQ(std::get<PlanError>(missing).display(), "请选择输入文件");
}

TEST_F(MediaPlan, OutputNamesAndTitles) {
  struct Case {
    const char* name;
    Json form;
    // The last argument handed to FFmpeg, in the form FFmpeg must see.
    std::string output;
    std::string title;
    // The path the plan records. It differs from `output` in two ways: a folder such as -out is
    // recorded without the "./" put in front for FFmpeg, and a frame sequence is recorded as its
    // folder, not as the numbered pattern.
    std::string output_path;
  };
  // Only the last extension is replaced, so a.tar.gz becomes a.tar.kelvaro.m4a, and the leading
  // dot of .hidden does not start an extension. Thumbnails, frames and GIFs have their own
  // extension whatever the container. Without an output directory the file goes beside the input;
  // a directory is trimmed but otherwise joined as given, so "/out/" leads to a double slash. For
  // /a.mp4 the folder of the frames is "/", not an empty string.
  const Case cases[] = {
      {"defaults", {{"input", "/v/a.mp4"}}, "/v/a.kelvaro.mov", "Transcode a.mp4", "/v/a.kelvaro.mov"},
      {"bare name", {{"input", " clip.mov "}}, "./clip.kelvaro.mov", "Transcode clip.mov", "./clip.kelvaro.mov"},
      // Only "/" separates: a backslash is part of the name.
      {"backslashes", {{"input", "C:\\media\\clip.mp4"}}, "./C:\\media\\clip.kelvaro.mov",
       "Transcode C:\\media\\clip.mp4", "./C:\\media\\clip.kelvaro.mov"},
      {"backslash in a name", {{"input", "/v/a\\b.mp4"}, {"outputDirectory", "/o"}}, "/o/a\\b.kelvaro.mov",
       "Transcode a\\b.mp4", "/o/a\\b.kelvaro.mov"},
      // Relative paths reach FFmpeg as files, never as a protocol or an option.
      {"protocol-like name", {{"input", "concat:x.mp4|y.mp4"}}, "./concat:x.mp4|y.kelvaro.mov",
       "Transcode concat:x.mp4|y.mp4", "./concat:x.mp4|y.kelvaro.mov"},
      {"option-like folder", {{"input", "/v/a.mp4"}, {"outputDirectory", "-out"}}, "./-out/a.kelvaro.mov",
       "Transcode a.mp4", "-out/a.kelvaro.mov"},
      {"frame pattern in a name", {{"input", "/v/a%03d.mp4"}, {"operation", "thumbnail"}}, "/v/a%03d.kelvaro.jpg",
       "Grab cover image a%03d.mp4", "/v/a%03d.kelvaro.jpg"},
      {"hidden gif", {{"input", "/v/.hidden"}, {"operation", "gif"}}, "/v/.hidden.kelvaro.gif", "Generate GIF .hidden",
       "/v/.hidden.kelvaro.gif"},
      {"double extension", {{"input", "/v/a.tar.gz"}, {"operation", "audio"}, {"container", "m4a"}},
       "/v/a.tar.kelvaro.m4a", "Extract audio a.tar.gz", "/v/a.tar.kelvaro.m4a"},
      {"frames", {{"input", "/v/a.mp4"}, {"operation", "frames"}, {"outputDirectory", " /out "}},
       "/out/a.kelvaro.%06d.png", "Extract frames a.mp4", "/out"},
      {"frames beside", {{"input", "/v/a.mp4"}, {"operation", "frames"}}, "/v/a.kelvaro.%06d.png", "Extract frames a.mp4",
       "/v"},
      {"frames under the root", {{"input", "/a.mp4"}, {"operation", "frames"}}, "/a.kelvaro.%06d.png",
       "Extract frames a.mp4", "/"},
      {"blank output directory", {{"input", "/v/a.mp4"}, {"outputDirectory", "   "}, {"operation", "thumbnail"}},
       "/v/a.kelvaro.jpg", "Grab cover image a.mp4", "/v/a.kelvaro.jpg"},
      {"trailing slash doubles", {{"input", "/v/a.mp4"}, {"outputDirectory", "/out/"}, {"operation", "remux"}},
       "/out//a.kelvaro.mov", "Remux a.mp4", "/out//a.kelvaro.mov"},
      {"input ending in ..", {{"input", "/v/.."}, {"operation", "video-extract"}, {"container", "mp4"}},
       "/v/..kelvaro.mp4", "Extract video stream /v/..", "/v/..kelvaro.mp4"},
      {"subtitle", {{"input", "/s/m.srt"}, {"operation", "subtitle-extract"}, {"container", "srt"}},
       "/s/m.kelvaro.srt", "Extract subtitles m.srt", "/s/m.kelvaro.srt"},
  };
  for (const auto& c : cases) {
    auto r = plan(TaskIntent::make_form(c.form), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<core::adapter::AdapterPlan>(r)) << c.name;
    const auto& p = std::get<core::adapter::AdapterPlan>(r);
    EXPECT_EQ(p.argv.back(), c.output) << c.name;
    EXPECT_EQ(p.title, c.title) << c.name;
    EXPECT_EQ(p.output_paths, Args{c.output_path}) << c.name;
    EXPECT_EQ(p.argv_redacted, p.argv) << c.name;
    EXPECT_EQ(p.working_dir, core::adapter::PlanWorkingDir::inherit());
    // What a failed run leaves is removed, except a sequence FFmpeg numbers;
    // FFmpeg's refusal of a file already there names the output as given.
    const bool numbered = c.output.find('%') != std::string::npos;
    // The path is the recorded one, but the message quotes the argument. For the folder -out the
    // pair is "-out/a.kelvaro.mov" and "File './-out/a.kelvaro.mov' already exists. Exiting.", so
    // the two must not be built from the same string.
    const std::vector<core::task::RemovableOutput> removable{
        {c.output_path, "File '" + c.output + "' already exists. Exiting."}};
    // A "%" in the output decides it, so the thumbnail of a%03d.mp4 expects an empty list just
    // like the frames rows.
    EXPECT_EQ(p.removable_outputs, numbered ? std::vector<core::task::RemovableOutput>{} : removable) << c.name;
  }
  // Told to overwrite, FFmpeg never refuses a file that is there.
  auto overwriting = std::get<core::adapter::AdapterPlan>(
      plan(TaskIntent::make_form({{"input", "/v/a.mp4"}, {"overwrite", true}}), std::nullopt));
  EXPECT_EQ(overwriting.removable_outputs,
            (std::vector<core::task::RemovableOutput>{{overwriting.output_paths.at(0), ""}}));
  // The input is passed trimmed.
  auto p = std::get<core::adapter::AdapterPlan>(plan(TaskIntent::make_form({{"input", " /v/a.mp4\t"}}), std::nullopt));
  EXPECT_TRUE(has_run(p.argv, {"-i", "/v/a.mp4"}));
  auto relative = std::get<core::adapter::AdapterPlan>(plan(TaskIntent::make_form({{"input", "-i.mp4"}}), std::nullopt));
  // Without the "./" FFmpeg would read -i.mp4 as an option. The output name inherits the leading
  // dash and needs the same prefix.
  EXPECT_TRUE(has_run(relative.argv, {"-i", "./-i.mp4"}));
  EXPECT_EQ(relative.argv.back(), "./-i.kelvaro.mov");
}

class PrPlan : public LocaleEnglish {};

struct PrCase {
  const char* name;
  // Codec names of the video, audio and subtitle streams, in that order; an empty list means there
  // is no such stream.
  PrProbe probe;
  std::string output;
  Args options;  // between the input and the output
};

TEST_F(PrPlan, RowsOfTheDecision) {
  // The capital V leaves out attached pictures such as cover art, which a plain v would match. The
  // "?" makes a map optional, so a file without audio does not fail. Rows without video use their
  // own maps and carry no metadata options.
  const Args video_maps{"-map", "0:V:0?", "-map", "0:a?", "-map_metadata", "0", "-map_chapters", "0"};
  // Appends to a copy, so the shared start stays the same for the next row.
  auto with_maps = [&](Args rest) {
    Args all = video_maps;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  // Video decides first. H.264 and HEVC are copied into mp4 with AAC audio, and HEVC is tagged
  // hvc1, as Apple software expects. The editing codecs are copied into mov with 24-bit PCM, and
  // VP9 is converted to 10-bit ProRes. Without video, audio comes before subtitles, so the subrip
  // track in the pcm16 row is ignored. Audio is copied only if all tracks suit the container: two
  // aac tracks are, but mp3 with aac is encoded to aac. Subtitles alone give an srt of the first
  // track.
  const PrCase cases[] = {
      {"h264 aac", {{"h264"}, {"aac"}, {}}, "/v/clip.pr.mp4",
       with_maps({"-c:v", "copy", "-c:a", "copy", "-movflags", "+faststart"})},
      {"hevc ac3", {{"hevc"}, {"ac3"}, {}}, "/v/clip.pr.mp4",
       with_maps({"-c:v", "copy", "-c:a", "aac", "-b:a", "320k", "-tag:v", "hvc1", "-movflags", "+faststart"})},
      {"dnxhd flac", {{"dnxhd"}, {"flac"}, {}}, "/v/clip.pr.mov", with_maps({"-c:v", "copy", "-c:a", "pcm_s24le"})},
      {"prores pcm24", {{"prores"}, {"pcm_s24le"}, {}}, "/v/clip.pr.mov", with_maps({"-c:v", "copy", "-c:a", "copy"})},
      {"vp9", {{"vp9"}, {"aac"}, {}}, "/v/clip.pr.mov",
       with_maps({"-c:v", "prores_ks", "-profile:v", "2", "-pix_fmt", "yuv422p10le", "-c:a", "pcm_s24le"})},
      {"video without audio", {{"mpeg2video"}, {}, {}}, "/v/clip.pr.mov", with_maps({"-c:v", "copy", "-c:a", "copy"})},
      {"mp3 with cover", {{}, {"mp3"}, {}}, "/v/clip.pr.mp3", {"-map", "0:a", "-vn", "-c:a", "copy"}},
      {"pcm16", {{}, {"pcm_s16le"}, {"subrip"}}, "/v/clip.pr.wav", {"-map", "0:a", "-vn", "-c:a", "pcm_s24le"}},
      {"mp3 and aac", {{}, {"mp3", "aac"}, {}}, "/v/clip.pr.m4a", {"-map", "0:a", "-vn", "-c:a", "aac", "-b:a", "320k"}},
      {"aac only", {{}, {"aac", "aac"}, {}}, "/v/clip.pr.m4a", {"-map", "0:a", "-vn", "-c:a", "copy"}},
      {"subtitles", {{}, {}, {"ass", "subrip"}}, "/v/clip.pr.srt", {"-map", "0:s:0", "-c:s", "srt"}},
  };
  for (const auto& c : cases) {
    // The input is an mkv in every row, so the extension of the output can only come from the
    // probe.
    auto r = pr_plan("/v/clip.mkv", c.probe, std::nullopt);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    Args expected{"-hide_banner", "-nostats", "-loglevel", "warning", "-n", "-i", "/v/clip.mkv"};
    expected.insert(expected.end(), c.options.begin(), c.options.end());
    expected.push_back(c.output);
    // The full list is compared, so an option added for one kind of stream cannot slip into the
    // other rows unnoticed. The -n in the fixed start means an existing file is never overwritten.
    EXPECT_EQ(r->plan.argv, expected) << c.name;
    EXPECT_EQ(r->plan.argv_redacted, expected) << c.name;
    EXPECT_EQ(r->output, c.output) << c.name;
    EXPECT_EQ(r->plan.output_paths, Args{c.output}) << c.name;
    EXPECT_EQ(r->plan.title, "PR Compat Transcode clip.mkv") << c.name;
    EXPECT_EQ(r->plan.pool, core::task::Pool::Local);
  }
}

TEST_F(PrPlan, FailuresAndOutputPlaces) {
  // An empty probe has nothing to convert. Errors here are ready text, not the PlanError that plan
  // returns, so they are compared directly.
  auto none = pr_plan("/v/x.bin", {}, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No convertible media streams in file: /v/x.bin");
  // One image-based track fails the request even behind a text track, although only the first
  // subtitle stream would be mapped.
  auto pgs = pr_plan("/v/x.sup", {{}, {}, {"subrip", "hdmv_pgs_subtitle"}}, std::nullopt);
  ASSERT_FALSE(pgs);
  EXPECT_EQ(pgs.error(), "/v/x.sup is an image-based subtitle track; OCR is required before converting to SRT");

  // The same probe for every row gives a wav each time, so only the path handling varies.
  const PrProbe audio{{}, {"flac"}, {}};
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> dir;
    std::string output;
  };
  // A directory of blanks counts as not given, but one with other characters is used exactly as it
  // stands: "/out " keeps its blank here, whereas plan trims it. The result for a bare name has no
  // "./", which is added only in the argument list. A stem that is not valid UTF-8 is replaced as
  // a whole by "output".
  const Case cases[] = {
      {"blank directory is absent", "/v/a.flac", "  ", "/v/a.pr.wav"},
      {"trailing blank kept", "/v/a.flac", "/out ", "/out /a.pr.wav"},
      {"bare name", "clip", std::nullopt, "clip.pr.wav"},
      {"hidden name keeps its dot", "/v/.hidden", std::nullopt, "/v/.hidden.pr.wav"},
      {"not UTF-8 stem", "/v/\xff\xfe.flac", std::nullopt, "/v/output.pr.wav"},
  };
  for (const auto& c : cases) {
    auto r = pr_plan(c.input, audio, c.dir);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->output.string(), c.output) << c.name;
  }
  // FFmpeg opens the real name; what is shown and stored is lossy text.
  auto lossy = pr_plan("/v/\xff\xfe.flac", audio, std::nullopt);
  EXPECT_TRUE(has(lossy->plan.argv, "/v/\xff\xfe.flac"));
  // Each invalid byte becomes one U+FFFD, which is the three bytes EF BF BD, so \xff\xfe turns
  // into two of them.
  EXPECT_TRUE(has(lossy->plan.argv_redacted, "/v/\xEF\xBF\xBD\xEF\xBF\xBD.flac"));
  EXPECT_FALSE(has(lossy->plan.argv_redacted, "/v/\xff\xfe.flac"));
  // The stem was already replaced by "output", so the path and the message are valid text and
  // match what FFmpeg prints.
  const core::task::RemovableOutput pr_output{"/v/output.pr.wav", "File '/v/output.pr.wav' already exists. Exiting."};
  EXPECT_EQ(lossy->plan.removable_outputs, std::vector{pr_output});
  // Relative paths reach FFmpeg as files.
  auto bare = pr_plan("-clip", audio, std::string("-out"));
  EXPECT_TRUE(has_run(bare->plan.argv, {"-i", "./-clip"}));
  // The "./" goes in front of the whole path, because only a dash at the very start would be read
  // as an option; the one in "/-clip" is harmless. The recorded path below stays without the
  // prefix.
  EXPECT_EQ(bare->plan.argv.back(), "./-out/-clip.pr.wav");
  EXPECT_EQ(bare->plan.output_paths, Args{"-out/-clip.pr.wav"});
}

}  // namespace
