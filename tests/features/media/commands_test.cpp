// The media commands against Debian's ffmpeg and ffprobe, on clips made in
// the test, through a real task hub over a real SQLite file; every output is
// checked with ffprobe.

#include "features/media/commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "core/language.hpp"
#include "core/task/diagnostics.hpp"
#include "features/media/inspect.hpp"
#include "features/media/query.hpp"
#include "features/media/scan.hpp"
#include "media_fixture.hpp"
#include "support/run_on_runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace mc = features::media::commands;
namespace query = features::media::query;
using base::Json;
using core::task::TaskIntent;
using kelvaro_test::run_on_runtime;
using namespace media_test;
using Paths = std::vector<std::string>;

// Drives the real media commands end to end: a test builds clips under `root`, submits through one
// of the wrappers here, waits for the hub to finish each task, then checks the task's envelope,
// its log and the files it wrote. A wrapper blocks until the command has answered, but the FFmpeg
// run behind a task goes on after that, so outputs may be looked at only once `wait_finished` has
// returned. The ids of accepted tasks are collected on the way.
class MediaCommands : public MediaEnv {
 protected:
  // The locale is fixed to English because the tests compare error messages and task titles word
  // for word. Linking the tools into `bin` is what lets a test take FFmpeg or FFprobe away again
  // by removing `bin / "ffmpeg"` or `bin / "ffprobe"`.
  void SetUp() override {
    MediaEnv::SetUp();
    core::language::set_message_locale("en");
    link_tools({"ffmpeg", "ffprobe"});
    start_hub();
  }

  // A success means only that the tasks were accepted; whether FFmpeg succeeded is known from
  // `wait_finished`. The tool lookup is built anew for each call, so a tool removed from `bin`
  // between two calls is missed by the second.
  base::Result<Json> submit(const Json& form, Paths inputs) {
    auto r = run_on_runtime(
        mc::media_submit(app, *hub, std::move(inputs), TaskIntent::make_form(form), core::adapter::system_tools(app)));
    remember(r);
    return r;
  }
  // `argv` holds FFmpeg's arguments without the program name, for example just `-version`. Manual
  // commands carry their own `-i`, which is why `inputs` may stay empty.
  base::Result<Json> submit_manual(Paths argv, Paths inputs = {}) {
    auto r = run_on_runtime(mc::media_submit(app, *hub, std::move(inputs), TaskIntent::make_manual(std::move(argv)),
                                             core::adapter::system_tools(app)));
    remember(r);
    return r;
  }
  // With `out` left at nullopt the results go beside their sources and the task's form shows a
  // null output directory.
  base::Result<Json> pr_submit(Paths inputs, std::optional<std::string> out = std::nullopt) {
    auto r =
        run_on_runtime(mc::media_pr_submit(*hub, std::move(inputs), std::move(out), core::adapter::system_tools(app)));
    remember(r);
    return r;
  }
  base::Result<Json> preview(const TaskIntent& intent) {
    return run_on_runtime(mc::media_preview(app, intent, core::adapter::system_tools(app)));
  }

  // A refused submission has no `taskIds` to read, so it is passed over; reading the value of a
  // failed result would be an error.
  void remember(const base::Result<Json>& r) {
    if (!r) return;
    for (const auto& id : (*r)["taskIds"]) submitted.push_back(id.get<std::string>());
  }

  // Keeps the order the command returned, which the ordering tests rely on when they match
  // `ids[0]` to the first input. A failed result gives an empty list, so callers assert on the
  // size before they index.
  Paths ids_of(const base::Result<Json>& r) {
    Paths ids;
    if (r)
      for (const auto& id : (*r)["taskIds"]) ids.push_back(id.get<std::string>());
    return ids;
  }

  // Submits one form for one input and waits for its one task.
  Json run_one(const Json& form, const fs::path& input, const std::string& expected = "success") {
    // The helper returns a value, so it can use only the EXPECT macros; a fatal ASSERT needs a
    // function returning void. It therefore records the failure and goes on until the id count is
    // checked.
    auto r = submit(form, {input.string()});
    EXPECT_TRUE(r) << r.error();
    auto ids = ids_of(r);
    EXPECT_EQ(ids.size(), 1u);
    // Without exactly one id there is nothing to wait for. The null result lets the caller's own
    // checks fail instead of indexing past the end of `ids`.
    if (ids.size() != 1) return nullptr;
    // The final state is compared with what the caller expects, so the same helper serves runs
    // that are meant to fail. The task's log is printed only on a mismatch.
    EXPECT_EQ(wait_finished(ids[0]), expected) << log_of(ids[0]);
    return envelope(ids[0]);
  }

  // Snapshot of every task the hub holds.
  std::vector<core::task::TaskEnvelope> tasks() { return run_on_runtime(hub->snapshot()); }
};

// Table-driven: each row gives a form, an input, the file name expected and a check on what
// ffprobe reads from the result. The movie with a subtitle track is used where subtitles matter,
// the plain clip everywhere else.
TEST_F(MediaCommands, EveryOperationProducesWhatTheFormAsked) {
  auto clip = make_clip(root / "in" / "clip.mp4", 2);
  auto srt = make_srt(root / "in" / "subs.srt");
  auto movie = make_clip_with_subtitles(root / "in" / "movie.mkv", srt);
  auto out = root / "out";

  // `output` is only the file name; the loop puts the case's own folder in front. `check` gets
  // both the probe and the path, because the subtitle case also reads the text of the file.
  struct Case {
    const char* name;
    Json form;
    fs::path input;
    std::string output;
    std::function<void(const Json& probe, const fs::path& output)> check;
  };
  // The expected numbers follow from the 2 second clip: speed 2 gives 2 / 2 = 1 second, speed 0.5
  // gives 2 / 0.5 = 4 seconds. The tolerances leave room for frame and audio packet boundaries,
  // which seldom end exactly on the second.
  const Case cases[] = {
      {"transcode defaults", Json::object(), clip, "clip.kelvaro.mov",
       [](const Json& p, const fs::path&) {
         // ffprobe names the whole demuxer family in one comma-separated string, so the test looks
         // for "mov" inside it instead of comparing the full text.
         EXPECT_NE(p["format"]["format_name"].get<std::string>().find("mov"), std::string::npos);
         EXPECT_EQ(streams_of(p, "video")[0]["codec_name"], "h264");
         EXPECT_EQ(streams_of(p, "audio")[0]["codec_name"], "aac");
         EXPECT_NEAR(duration_of(p), 2.0, 0.1);
       }},
      {"transcode scaled mp4", {{"container", "mp4"}, {"videoCodec", "libx264"}, {"audioCodec", "aac"}, {"width", "160"}},
       clip, "clip.kelvaro.mp4",
       [](const Json& p, const fs::path&) {
         auto v = streams_of(p, "video");
         ASSERT_EQ(v.size(), 1u);
         EXPECT_EQ(v[0]["width"], 160);
         // The form sets only the width. The height has to follow from the picture's shape: 160
         // wide at 4:3 gives 120.
         EXPECT_EQ(v[0]["height"], 120);
       }},
      {"frame rate", {{"container", "mkv"}, {"frameRate", "10"}}, clip, "clip.kelvaro.mkv",
       [](const Json& p, const fs::path&) {
         auto v = streams_of(p, "video");
         ASSERT_EQ(v.size(), 1u);
         // ffprobe writes a rate as a fraction in a string, so 10 frames per second reads "10/1".
         EXPECT_EQ(v[0]["r_frame_rate"], "10/1");
         // Copy plus a filter: the fallback encoder (libx264 in Debian's ffmpeg).
         EXPECT_EQ(v[0]["codec_name"], "h264");
       }},
      {"double speed", {{"container", "mp4"}, {"speed", 2}}, clip, "clip.kelvaro.mp4",
       [](const Json& p, const fs::path&) { EXPECT_NEAR(duration_of(p), 1.0, 0.15); }},
      {"half speed", {{"container", "mkv"}, {"speed", 0.5}}, clip, "clip.kelvaro.mkv",
       [](const Json& p, const fs::path&) { EXPECT_NEAR(duration_of(p), 4.0, 0.2); }},
      {"remux to matroska", {{"operation", "remux"}, {"container", "mkv"}}, movie, "movie.kelvaro.mkv",
       [](const Json& p, const fs::path&) {
         EXPECT_EQ(streams_of(p, "video")[0]["codec_name"], "h264");
         // The remux has to carry the subtitle track along with picture and sound; a default
         // stream selection that dropped it would still produce a playable file, so the track is
         // counted.
         EXPECT_EQ(streams_of(p, "subtitle").size(), 1u);
       }},
      {"video stream", {{"operation", "video-extract"}, {"container", "mp4"}}, clip, "clip.kelvaro.mp4",
       [](const Json& p, const fs::path&) {
         EXPECT_EQ(streams_of(p, "video").size(), 1u);
         EXPECT_TRUE(streams_of(p, "audio").empty());
       }},
      {"audio to wav", {{"operation", "audio"}, {"container", "wav"}}, clip, "clip.kelvaro.wav",
       [](const Json& p, const fs::path&) {
         EXPECT_TRUE(streams_of(p, "video").empty());
         EXPECT_EQ(streams_of(p, "audio")[0]["codec_name"], "pcm_s24le");
       }},
      {"audio to m4a at 48 kHz", {{"operation", "audio"}, {"container", "m4a"}, {"sampleRate", "48000"}}, clip,
       "clip.kelvaro.m4a",
       [](const Json& p, const fs::path&) {
         auto a = streams_of(p, "audio");
         ASSERT_EQ(a.size(), 1u);
         EXPECT_EQ(a[0]["codec_name"], "aac");
         // ffprobe's JSON gives the sample rate as a string, unlike the width, which is a number.
         // Comparing with the number 48000 would fail.
         EXPECT_EQ(a[0]["sample_rate"], "48000");
       }},
      {"subtitles to srt", {{"operation", "subtitle-extract"}, {"container", "srt"}}, movie, "movie.kelvaro.srt",
       [](const Json& p, const fs::path& o) {
         EXPECT_EQ(streams_of(p, "subtitle")[0]["codec_name"], "subrip");
         auto text = read_file(o);
         EXPECT_NE(text.find("Hello"), std::string::npos) << text;
         EXPECT_NE(text.find("World"), std::string::npos) << text;
       }},
      {"cover picture", {{"operation", "thumbnail"}, {"startTime", "1"}}, clip, "clip.kelvaro.jpg",
       [](const Json& p, const fs::path&) {
         auto v = streams_of(p, "video");
         ASSERT_EQ(v.size(), 1u);
         EXPECT_EQ(v[0]["codec_name"], "mjpeg");
         EXPECT_EQ(v[0]["width"], 320);
       }},
      {"gif", {{"operation", "gif"}, {"gifFps", 10}, {"gifWidth", 160}, {"duration", "1"}}, clip, "clip.kelvaro.gif",
       [](const Json& p, const fs::path&) {
         auto v = streams_of(p, "video");
         ASSERT_EQ(v.size(), 1u);
         EXPECT_EQ(v[0]["codec_name"], "gif");
         EXPECT_EQ(v[0]["width"], 160);
         // 1 second at 10 frames per second gives 10 frames. The field is present only when
         // ffprobe was told to read and count the frames, and it is a string too.
         EXPECT_EQ(v[0]["nb_read_frames"], "10");
       }},
  };
  // An ASSERT that fails here, or a missing output, ends the whole test, so later rows are not
  // run; the trace names the row that stopped it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json form = c.form;
    // Several rows write the same file name, for example `clip.kelvaro.mp4` for the scaled, double
    // speed and video stream rows. A folder per row keeps them from meeting an existing file,
    // which would make a run without `overwrite` fail.
    form["outputDirectory"] = (out / c.name).string();
    auto env = run_one(form, c.input);
    auto output = out / c.name / c.output;
    ASSERT_TRUE(fs::exists(output)) << output;
    // Exactly one path is expected, and it must be the full path of the file just found, so the
    // envelope and the disk agree.
    EXPECT_EQ(env["outputPaths"], Json::array({output.string()}));
    EXPECT_EQ(env["feature"], "media");
    EXPECT_EQ(env["pool"], "local");
    EXPECT_EQ(env["tool"], "ffmpeg");
    auto p = probe(output);
    ASSERT_FALSE(p.is_null()) << output;
    c.check(p, output);
  }
}

TEST_F(MediaCommands, FramesBecomeANumberedImageSequence) {
  auto clip = make_clip(root / "in" / "clip.mp4", 2);
  auto out = root / "frames";
  auto env = run_one({{"operation", "frames"}, {"outputDirectory", out.string()}, {"duration", "0.4"}}, clip);
  // For an image sequence the envelope names the folder, not the ten files in it.
  EXPECT_EQ(env["outputPaths"], Json::array({out.string()}));
  Paths names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  // Directory iteration comes in no particular order. After sorting, text order is also frame
  // order because the numbers are padded to six digits.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 10u);  // 0.4 s at 25 fps
  EXPECT_EQ(names.front(), "clip.kelvaro.000001.png");
  EXPECT_EQ(names.back(), "clip.kelvaro.000010.png");
  auto p = probe(out / names.front());
  EXPECT_EQ(streams_of(p, "video")[0]["codec_name"], "png");
}

TEST_F(MediaCommands, ARerunWithoutOverwriteFails) {
  auto clip = make_clip(root / "in" / "clip.mp4", 1);
  auto out = root / "out";
  Json form{{"outputDirectory", out.string()}, {"container", "mkv"}};
  run_one(form, clip);
  // The modification time is taken between the two runs, so the comparison after the refused run
  // shows that the first file was left as it was.
  auto before = fs::last_write_time(out / "clip.kelvaro.mkv");
  auto again = run_one(form, clip, "failed");
  EXPECT_NE(again["exitCode"], 0);
  EXPECT_EQ(fs::last_write_time(out / "clip.kelvaro.mkv"), before);
  // The same form with only `overwrite` added has to succeed on the same existing file, which ties
  // the failure above to that one setting.
  form["overwrite"] = true;
  run_one(form, clip);
}

TEST_F(MediaCommands, AFolderOfThreeClipsGivesThreeTasksInPathOrder) {
  auto dir = root / "folder";
  // The clips are made in the order c, a, b so that creation order cannot pass for path order.
  for (auto name : {"c.mp4", "a.mp4", "b.mp4"}) make_clip(dir / name, 1);
  make_srt(dir / "a.srt");  // dropped: not a subtitle operation
  // The form's own `input` is a placeholder: each task must carry its own file there instead. Were
  // it kept, all three tasks would ask for a file called "ignored".
  Json form{{"container", "mkv"}, {"outputDirectory", (root / "out").string()}, {"input", "ignored"}};
  auto r = submit(form, {dir.string()});
  ASSERT_TRUE(r) << r.error();
  auto ids = ids_of(r);
  ASSERT_EQ(ids.size(), 3u);
  std::vector<std::string> inputs;
  for (const auto& id : ids) {
    EXPECT_EQ(wait_finished(id), "success") << log_of(id);
    auto env = envelope(id);
    Json data = env["intent"]["data"];
    inputs.push_back(data["input"].get<std::string>());
    // Only the input differs, and it keeps its place among the keys.
    Json expected = form;
    // The expected form is the submitted one with just the input exchanged, so a key added, lost
    // or changed by the command makes the comparison fail.
    expected["input"] = data["input"];
    EXPECT_EQ(data, expected);
    EXPECT_EQ(data.begin().key(), "container");
  }
  EXPECT_EQ(inputs, (Paths{(dir / "a.mp4").string(), (dir / "b.mp4").string(), (dir / "c.mp4").string()}));
  for (auto name : {"a", "b", "c"}) EXPECT_TRUE(fs::exists(root / "out" / (std::string(name) + ".kelvaro.mkv")));
}

// Walks through the ways a form submission can be refused and looks at the hub once at the end. No
// task may be left by any of them, so a single empty snapshot covers the lot.
TEST_F(MediaCommands, FormSubmissionErrorsQueueNothing) {
  auto clip = make_clip(root / "in" / "clip.mp4", 1);
  auto srt = make_srt(root / "in" / "subs.srt");

  // Naming a subtitle file directly for an operation that is not about subtitles gets a hint,
  // whereas a subtitle file found inside a folder is just left out.
  auto hint = submit({{"operation", "audio"}}, {srt.string()});
  ASSERT_FALSE(hint);
  EXPECT_TRUE(hint.error().starts_with("Please convert subtitle files to SRT")) << hint.error();

  // The good clip comes first, yet the one missing path refuses the whole submission, and the
  // message names that path.
  auto missing = submit(Json::object(), {clip.string(), (root / "nope.mp4").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Input does not exist: " + (root / "nope.mp4").string());

  fs::create_directories(root / "empty");
  auto none = submit(Json::object(), {(root / "empty").string()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No processable media files");

  // A plan that fails queues nothing.
  auto invalid = submit({{"gifFps", -1}}, {clip.string()});
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().starts_with("Invalid form data: ")) << invalid.error();

  // A blank output directory creates nothing; one with blanks around it is
  // created trimmed even when a later step fails.
  auto blocked = root / "blocked";
  write_file(blocked, "a file in the way");
  // `blocked` is a regular file, so no folder can be created below it and the directory step has
  // to fail.
  auto dir_error = submit({{"outputDirectory", (blocked / "sub").string()}}, {clip.string()});
  ASSERT_FALSE(dir_error);
  EXPECT_FALSE(dir_error.error().empty());
  // Message keys begin with "backend.", as in `backend.task.controlCharacter`. Finding that prefix
  // in the error would mean the key was shown in place of its translated text.
  EXPECT_EQ(dir_error.error().find("backend."), std::string::npos);
  // The fractional `gifFps` makes the plan fail after the directory step, so the folder exists
  // although the submission is refused. The blanks on both sides must not become part of the
  // folder's name.
  auto made = submit({{"outputDirectory", "  " + (root / "made" / "deep").string() + " "}, {"gifFps", 1.5}},
                     {clip.string()});
  ASSERT_FALSE(made);
  EXPECT_TRUE(fs::is_directory(root / "made" / "deep"));

  EXPECT_TRUE(tasks().empty());
}

// The commands find their tools only through the lookup they are given:
// with FFmpeg and FFprobe on the PATH, a lookup that lacks one of them is
// answered as that tool missing, and nothing is queued.
TEST_F(MediaCommands, ToolsAreFoundThroughTheLookupGiven) {
  using core::deps::ToolName;
  auto clip = root / "in" / "x.mp4";
  // One byte is enough content: every row is to stop at the tool lookup, before any tool would
  // read the file.
  write_file(clip, "x");
  auto lacking = [&](std::vector<ToolName> gone) {
    auto tools = core::adapter::system_tools(app);
    // The original lookup is captured by value under the name `all`, so the replacement can still
    // call it after `tools.resolve` has been overwritten. Tools in `gone` answer nullopt; the rest
    // resolve as usual.
    tools.resolve = [all = tools.resolve, gone](ToolName tool) -> std::optional<fs::path> {
      if (std::find(gone.begin(), gone.end(), tool) != gone.end()) return std::nullopt;
      return all(tool);
    };
    return tools;
  };
  const std::string no_ffmpeg = "FFmpeg not found. Please install it on the Dependencies page first.";
  const std::string no_ffprobe = "ffprobe not found. Please install it on the Dependencies page first.";
  struct Case {
    const char* command;
    std::vector<ToolName> gone;
    std::string error;
  };
  // The inspect row takes away both MediaInfo and FFprobe, since the message is about having
  // neither. The other rows take away one tool each.
  const Case cases[] = {
      {"form", {ToolName::Ffmpeg}, no_ffmpeg},
      {"manual", {ToolName::Ffmpeg}, no_ffmpeg},
      {"pr", {ToolName::Ffmpeg}, no_ffmpeg},
      {"pr", {ToolName::Ffprobe}, no_ffprobe},
      {"inspect", {ToolName::Mediainfo, ToolName::Ffprobe}, "MediaInfo or ffprobe not found"},
  };
  for (const auto& c : cases) {
    const std::string command = c.command;
    auto tools = lacking(c.gone);
    base::Result<Json> r;
    if (command == "form") {
      r = run_on_runtime(mc::media_submit(app, *hub, {clip.string()}, TaskIntent::make_form(Json::object()), tools));
    } else if (command == "manual") {
      // The manual command names no input and would need only FFmpeg to run, so the missing tool
      // is all that can refuse it.
      r = run_on_runtime(mc::media_submit(app, *hub, {}, TaskIntent::make_manual({"-version"}), tools));
    } else if (command == "pr") {
      r = run_on_runtime(mc::media_pr_submit(*hub, {clip.string()}, std::nullopt, tools));
    } else {
      r = run_on_runtime(features::media::inspect::inspect_media(clip.string(), tools));
    }
    // The dump of `*r` is evaluated only when the assertion fails, which is exactly when `r` holds
    // a value.
    ASSERT_FALSE(r) << command << ": " << base::dump_json(*r);
    EXPECT_EQ(r.error(), c.error) << command;
  }
  EXPECT_TRUE(tasks().empty());
}

TEST_F(MediaCommands, SubtitleExtractAcceptsASubtitleFileNamedDirectly) {
  // The operation in either spelling the form reads.
  const Json spellings[] = {"subtitle-extract", Json{{"subtitle-extract", nullptr}}};
  for (std::size_t i = 0; i < std::size(spellings); ++i) {
    SCOPED_TRACE(spellings[i].dump());
    // Without an output directory the result lands beside its source. A folder for each spelling
    // keeps the second run from meeting the first one's `subs.kelvaro.ass`.
    const auto dir = root / ("in" + std::to_string(i));
    auto srt = make_srt(dir / "subs.srt");
    auto env = run_one({{"operation", spellings[i]}, {"container", "ass"}}, srt);
    auto p = probe(dir / "subs.kelvaro.ass");
    EXPECT_EQ(streams_of(p, "subtitle")[0]["codec_name"], "ass");
  }
}

TEST_F(MediaCommands, ManualSubmissionMakesOneTask) {
  auto clip = make_clip(root / "in" / "clip.mp4", 1);
  auto out = root / "manual.mkv";
  // The arguments are passed as written, including the output path at the end, so the name has no
  // `.kelvaro` part and the file appears exactly where the command says.
  auto r = submit_manual({"-hide_banner", "-i", clip.string(), "-c", "copy", out.string()});
  ASSERT_TRUE(r) << r.error();
  auto ids = ids_of(r);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(wait_finished(ids[0]), "success") << log_of(ids[0]);
  auto env = envelope(ids[0]);
  EXPECT_EQ(env["title"], "FFmpeg manual command");
  EXPECT_EQ(env["intent"]["type"], "manual");
  EXPECT_TRUE(fs::exists(out));

  // An argument made only of blanks counts as no command, and the input passed beside it does not
  // change that.
  auto empty = submit_manual({"  "}, {clip.string()});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Command cannot be empty");
}

TEST_F(MediaCommands, InputsAreHandledInTextOrder) {
  // "/a/b c" sorts before "/a/b/c" as text (a blank before a slash).
  auto a = root / "a";
  // The clip is made under a name with an extension and then copied, because FFmpeg chooses an
  // output format by the file name and neither "b c" nor "c" has an extension.
  make_clip(root / "tmp.mkv", 1);
  fs::create_directories(a / "b");
  fs::copy_file(root / "tmp.mkv", a / "b c");
  fs::copy_file(root / "tmp.mkv", a / "b" / "c");
  // The inputs are given in the reverse of the expected order, so the command must sort them
  // itself. The outputs take their stems from the inputs, "b c" and "c", and so do not collide.
  auto r = submit({{"container", "mkv"}, {"outputDirectory", (root / "o").string()}, {"overwrite", true}},
                  {(a / "b" / "c").string(), (a / "b c").string()});
  ASSERT_TRUE(r) << r.error();
  auto ids = ids_of(r);
  ASSERT_EQ(ids.size(), 2u);
  wait_finished(ids[0]);
  wait_finished(ids[1]);
  EXPECT_EQ(envelope(ids[0])["intent"]["data"]["input"], (a / "b c").string());
  EXPECT_EQ(envelope(ids[1])["intent"]["data"]["input"], (a / "b" / "c").string());
}

TEST_F(MediaCommands, PreviewWithAndWithoutFfmpeg) {
  // The input need not exist for a preview. The crop is a filter, which rules out copying the
  // video stream and forces the command to name an encoder; that makes the fallback encoder
  // visible in the arguments.
  auto intent = TaskIntent::make_form({{"input", "/v/a.mp4"}, {"crop", "10:10"}});
  auto with = preview(intent);
  ASSERT_TRUE(with) << with.error();
  EXPECT_TRUE((*with)["display"].get<std::string>().starts_with("ffmpeg -hide_banner")) << *with;
  auto argv = (*with)["argv"].get<Paths>();
  EXPECT_NE(std::find(argv.begin(), argv.end(), "libx264"), argv.end());
  // Nothing in this command needs hiding, so the redacted arguments equal the plain ones.
  EXPECT_EQ((*with)["argvRedacted"], (*with)["argv"]);

  // With FFmpeg gone there is no encoder listing to choose from, yet the preview still answers,
  // now with the built-in default `h264_videotoolbox` in place of `libx264`.
  fs::remove(bin / "ffmpeg");
  auto without = preview(intent);
  ASSERT_TRUE(without) << without.error();
  argv = (*without)["argv"].get<Paths>();
  EXPECT_NE(std::find(argv.begin(), argv.end(), "h264_videotoolbox"), argv.end());

  auto err = preview(TaskIntent::make_form({{"input", ""}}));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "Please select an input file");

  // The input checks come first, then the missing FFmpeg.
  auto clip = root / "in" / "x.mp4";
  write_file(clip, "x");
  // FFmpeg is already gone at this point, so getting the input error here shows which check runs
  // first. The next submission has a file that exists and reaches the tool check.
  auto missing_input = submit(Json::object(), {(root / "nope").string()});
  ASSERT_FALSE(missing_input);
  EXPECT_TRUE(missing_input.error().starts_with("Input does not exist"));
  auto missing_ffmpeg = submit(Json::object(), {clip.string()});
  ASSERT_FALSE(missing_ffmpeg);
  EXPECT_EQ(missing_ffmpeg.error(), "FFmpeg not found. Please install it on the Dependencies page first.");
  auto manual = submit_manual({"-version"});
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error(), "FFmpeg not found. Please install it on the Dependencies page first.");
  auto pr = pr_submit({clip.string()});
  ASSERT_FALSE(pr);
  EXPECT_EQ(pr.error(), "FFmpeg not found. Please install it on the Dependencies page first.");
}

// ---------------------------------------------------------------- fallback encoder cache

class EncoderCache : public MediaEnv {
 protected:
  // No hub and no real tools are set up: `media_ctx` takes only the app and a lookup, and each
  // test writes its own `bin / "ffmpeg"`.
  void SetUp() override {
    MediaEnv::SetUp();
    counter = root / "listings";
  }
  // A stand-in FFmpeg whose encoder listing names `encoders` and counts
  // how often it was asked.
  void fake_ffmpeg(const Paths& encoders) {
    // Each run appends one line to the counter file before printing, so the number of lines is the
    // number of listings. The heading and the dashed line imitate what FFmpeg prints ahead of its
    // encoders.
    std::string script = "#!/bin/sh\necho x >> '" + counter.string() + "'\necho 'Encoders:'\necho ' ------'\n";
    // The layout follows FFmpeg's own: a flags column beginning with V for video, then the name,
    // then a description.
    for (const auto& e : encoders) script += "echo ' V....D " + e + "              some encoder'\n";
    write_script(bin / "ffmpeg", script);
  }
  int listings() {
    auto text = read_file(counter);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  std::optional<std::string> ctx() { return run_on_runtime(mc::media_ctx(app, core::adapter::system_tools(app))); }
  fs::path counter;
};

TEST_F(EncoderCache, PriorityAndCaching) {
  fake_ffmpeg({"h264_videotoolbox", "libx264"});
  // `libx264` wins although the listing names `h264_videotoolbox` first, so the choice follows the
  // command's own priority and not the order of the listing. The second call must be answered
  // without running the script again.
  EXPECT_EQ(ctx(), "libx264");
  EXPECT_EQ(ctx(), "libx264");
  EXPECT_EQ(listings(), 1);

  // A new modification time lists again.
  fake_ffmpeg({"mpeg4"});
  // The time is moved by hand because two writes close together could carry the same timestamp on
  // a coarse file system clock, and the cache would then rightly see no change.
  fs::last_write_time(bin / "ffmpeg", fs::last_write_time(bin / "ffmpeg") + std::chrono::seconds(5));
  EXPECT_EQ(ctx(), "mpeg4");
  EXPECT_EQ(listings(), 2);
  EXPECT_EQ(ctx(), "mpeg4");
  EXPECT_EQ(listings(), 2);

  // No candidate: nothing cached, listed at every call.
  fake_ffmpeg({"rawvideo"});
  fs::last_write_time(bin / "ffmpeg", fs::last_write_time(bin / "ffmpeg") + std::chrono::seconds(10));
  EXPECT_EQ(ctx(), std::nullopt);
  EXPECT_EQ(ctx(), std::nullopt);
  // Running total: one listing for the first script, one for the second, and two for this one,
  // since an empty answer is asked for again: 1 + 1 + 2 = 4.
  EXPECT_EQ(listings(), 4);

  // Without FFmpeg there is no fallback.
  fs::remove(bin / "ffmpeg");
  EXPECT_EQ(ctx(), std::nullopt);
}

TEST_F(EncoderCache, ConcurrentCallersListOnce) {
  fake_ffmpeg({"libopenh264"});
  // Set before any thread starts, so all eight callers see the same file with the same
  // modification time.
  fs::last_write_time(bin / "ffmpeg", fs::file_time_type::clock::now() - std::chrono::hours(1));
  std::vector<std::future<std::optional<std::string>>> calls;
  // `std::launch::async` gives each call its own thread; the default policy could defer the calls
  // and run them one after another inside `get`, and nothing would overlap.
  for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, [&] { return ctx(); }));
  // `get` waits for each caller, so the count below is read only after the last of them has
  // finished.
  for (auto& c : calls) EXPECT_EQ(c.get(), "libopenh264");
  EXPECT_EQ(listings(), 1);
}

// ---------------------------------------------------------------- editing-compatible batch

TEST_F(MediaCommands, EditingBatchConvertsOnlyWhatNeedsIt) {
  // The folder mixes one file of each kind: an H.264 clip, an MPEG-4 AVI with MP3 sound, an MP3
  // with a cover picture, a 16-bit WAV and a subtitle file. Unlike a form batch for video, this
  // one takes the subtitle file from the folder as well.
  auto dir = root / "batch";
  make_clip(dir / "h264.mp4", 1);
  make_clip(dir / "mpeg4.avi", 1, "mpeg4", "libmp3lame");
  make_mp3_with_cover(dir / "song.mp3");
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "pcm_s16le", (dir / "tone.wav").string()}));
  make_srt(dir / "subs.srt");
  auto out = root / "pr-out";

  // `song.mp3` is reached twice, through the folder and by its own name, but must give one task:
  // five files, five ids.
  auto r = pr_submit({dir.string(), (dir / "song.mp3").string()}, out.string());
  ASSERT_TRUE(r) << r.error();
  auto ids = ids_of(r);
  ASSERT_EQ(ids.size(), 5u);
  Paths titles;
  for (const auto& id : ids) {
    EXPECT_EQ(wait_finished(id), "success") << log_of(id);
    auto env = envelope(id);
    titles.push_back(env["title"]);
    auto data = env["intent"]["data"];
    // Keys keep the order in which the command put them in. A map sorted by key would put `input`
    // before `prCompatible`.
    EXPECT_EQ(data.begin().key(), "prCompatible");
    EXPECT_EQ(data["prCompatible"], true);
    EXPECT_EQ(data["outputDirectory"], out.string());
  }
  EXPECT_EQ(titles, (Paths{"PR Compat Transcode h264.mp4", "PR Compat Transcode mpeg4.avi",
                           "PR Compat Transcode song.mp3", "PR Compat Transcode subs.srt",
                           "PR Compat Transcode tone.wav"}));

  // The H.264 clip stays an MP4 with H.264 and AAC, while the MPEG-4 one moves to ProRes in a MOV
  // with 24-bit sound.
  auto h264 = probe(out / "h264.pr.mp4");
  EXPECT_EQ(streams_of(h264, "video")[0]["codec_name"], "h264");
  EXPECT_EQ(streams_of(h264, "audio")[0]["codec_name"], "aac");
  auto prores = probe(out / "mpeg4.pr.mov");
  EXPECT_EQ(streams_of(prores, "video")[0]["codec_name"], "prores");
  EXPECT_EQ(streams_of(prores, "video")[0]["pix_fmt"], "yuv422p10le");
  EXPECT_EQ(streams_of(prores, "audio")[0]["codec_name"], "pcm_s24le");
  auto song = probe(out / "song.pr.mp3");
  EXPECT_EQ(streams_of(song, "audio")[0]["codec_name"], "mp3");
  auto tone = probe(out / "tone.pr.wav");
  // The source was written as 16-bit PCM, so this codec shows that the WAV was converted and not
  // just copied.
  EXPECT_EQ(streams_of(tone, "audio")[0]["codec_name"], "pcm_s24le");
  auto subs = read_file(out / "subs.pr.srt");
  EXPECT_NE(subs.find("Hello"), std::string::npos);
}

TEST_F(MediaCommands, EditingBatchBesideTheSourceAndInComponentOrder) {
  auto a = root / "a";
  make_clip(root / "tmp.mkv", 1);
  fs::create_directories(a / "b");
  fs::copy_file(root / "tmp.mkv", a / "b c");
  fs::copy_file(root / "tmp.mkv", a / "b" / "c");
  // The second file is named twice and queued once. Here paths compare part by part: "b" is a
  // prefix of "b c" and sorts first, so `b/c` comes before `b c`, the reverse of the text order
  // used for forms.
  auto r = pr_submit({(a / "b c").string(), (a / "b" / "c").string(), (a / "b" / "c").string()});
  ASSERT_TRUE(r) << r.error();
  auto ids = ids_of(r);
  ASSERT_EQ(ids.size(), 2u);
  for (const auto& id : ids) EXPECT_EQ(wait_finished(id), "success") << log_of(id);
  EXPECT_EQ(envelope(ids[0])["intent"]["data"]["input"], (a / "b" / "c").string());
  EXPECT_EQ(envelope(ids[1])["intent"]["data"]["input"], (a / "b c").string());
  EXPECT_EQ(envelope(ids[0])["intent"]["data"]["outputDirectory"], nullptr);
  EXPECT_TRUE(fs::exists(a / "b" / "c.pr.mp4"));
  EXPECT_TRUE(fs::exists(a / "b c.pr.mp4"));
}

TEST_F(MediaCommands, EditingBatchFailuresQueueNothing) {
  auto dir = root / "batch";
  make_clip(dir / "a.mp4", 1);
  write_file(dir / "b.mp4", "this is not a video");
  auto broken = pr_submit({dir.string()}, "");
  ASSERT_FALSE(broken);
  // The message names the file and then adds the reason, which comes from the tool, so only the
  // part up to the colon is compared. The good `a.mp4` beside it is not queued either.
  EXPECT_TRUE(broken.error().starts_with("Failed to identify media file " + (dir / "b.mp4").string() + ": "))
      << broken.error();

  auto missing = pr_submit({(dir / "a.mp4").string(), (root / "nope").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Input file or directory does not exist");

  fs::create_directories(root / "empty");
  auto none = pr_submit({(root / "empty").string()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No processable media files");

  // FFprobe missing is reported before any input is looked at.
  fs::remove(bin / "ffprobe");
  auto no_probe = pr_submit({(root / "nope").string()});
  ASSERT_FALSE(no_probe);
  EXPECT_EQ(no_probe.error(), "ffprobe not found. Please install it on the Dependencies page first.");

  EXPECT_TRUE(tasks().empty());
}


// Until the path exists (a bound, not a timing target).
bool appears(const fs::path& p) {
  // 1200 rounds of 50 ms give a limit of about 60 seconds; the function returns as soon as the
  // path is there.
  for (int i = 0; i < 1200; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(MediaCommands, ACanceledOrFailedConversionLeavesNoFileBehind) {
  auto out = root / "out";
  const std::string removed = "Removed the unfinished output file ";

  // Canceled while FFmpeg still waits for input: the file it began goes.
  // (Longer than FFmpeg's stream analysis, so that it opens its output.)
  auto source = make_clip(root / "src" / "clip.ts", 10);
  auto live = root / "in" / "live.ts";
  fs::create_directories(live.parent_path());
  Json form{{"container", "mkv"}, {"outputDirectory", out.string()}};
  std::string canceled_id;
  {
    // The FIFO must stay alive until the task has ended. If its writing end closed earlier, FFmpeg
    // would see the end of its input and finish normally instead of being canceled.
    HeldFifo fifo(live, read_file(source));
    auto r = submit(form, {live.string()});
    ASSERT_TRUE(r) << r.error();
    canceled_id = ids_of(r).at(0);
    // Canceling before the output exists would leave nothing to remove, and the test would pass
    // without trying the cleanup.
    ASSERT_TRUE(appears(out / "live.kelvaro.mkv")) << log_of(canceled_id);
    hub->cancel(canceled_id);
    EXPECT_EQ(wait_finished(canceled_id), "canceled");
  }
  EXPECT_FALSE(fs::exists(out / "live.kelvaro.mkv"));
  auto log = log_of(canceled_id);
  // The record is matched with its "[system] " tag and closing line break, so the path in it has
  // to be complete and end the line.
  EXPECT_NE(log.find("[system] " + removed + (out / "live.kelvaro.mkv").string() + "\n"), std::string::npos) << log;

  // The same job runs again without "already exists".
  fs::remove(live);
  fs::copy_file(source, live);
  auto again = run_one(form, live);
  EXPECT_EQ(streams_of(probe(out / "live.kelvaro.mkv"), "video").size(), 1u);

  // Failed after FFmpeg had opened its output (the encoder refuses the
  // profile): no empty file stays.
  auto clip = make_clip(root / "in" / "clip.mp4", 1);
  // The profile is read by the encoder, not by the form, so the submission is accepted and the run
  // fails later, inside FFmpeg.
  Json failing{{"container", "mkv"}, {"outputDirectory", out.string()}, {"videoCodec", "libx264"},
               {"videoProfile", "nonsense"}};
  auto failed = run_one(failing, clip, "failed");
  EXPECT_FALSE(fs::exists(out / "clip.kelvaro.mkv"));
  auto failed_log = log_of(failed["id"].get<std::string>());
  EXPECT_NE(failed_log.find(removed + (out / "clip.kelvaro.mkv").string()), std::string::npos) << failed_log;

  // A file that was there before is not the task's while FFmpeg refuses to
  // overwrite it, nor while FFmpeg, told to overwrite, fails before it
  // reaches its output (the input cannot be read).
  write_file(out / "clip.kelvaro.mkv", "the user's own file");
  auto kept = run_one(failing, clip, "failed");
  EXPECT_EQ(read_file(out / "clip.kelvaro.mkv"), "the user's own file");
  failing["overwrite"] = true;
  // The broken input has the same stem as the good clip, so its task aims at the same
  // `clip.kelvaro.mkv` that holds the user's text.
  write_file(root / "broken" / "clip.mp4", "not a video");
  auto unread = run_one(failing, root / "broken" / "clip.mp4", "failed");
  EXPECT_EQ(read_file(out / "clip.kelvaro.mkv"), "the user's own file");
  // Neither log may claim a removal, in addition to the file itself being intact.
  for (const auto& env : {kept, unread})
    EXPECT_EQ(log_of(env["id"].get<std::string>()).find(removed), std::string::npos);
  // Once FFmpeg has truncated it, what a failure leaves under the finished
  // name is the run's own: no empty file stays.
  auto overwritten = run_one(failing, clip, "failed");
  EXPECT_FALSE(fs::exists(out / "clip.kelvaro.mkv"));
  auto overwritten_log = log_of(overwritten["id"].get<std::string>());
  EXPECT_NE(overwritten_log.find(removed + (out / "clip.kelvaro.mkv").string()), std::string::npos)
      << overwritten_log;
}

TEST_F(MediaCommands, EditingBatchConvertsAFileWhoseNameIsNotUtf8BesideAGoodOne) {
  auto dir = root / "mixed";
  make_clip(dir / "good.mp4", 1);
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, so this name cannot be decoded as text.
  const std::string odd = std::string("b\xff\xfe") + ".mp4";
  fs::copy_file(dir / "good.mp4", dir / odd);
  auto r = pr_submit({dir.string()});
  ASSERT_TRUE(r) << r.error();
  auto ids = ids_of(r);
  ASSERT_EQ(ids.size(), 2u);
  for (const auto& id : ids) EXPECT_EQ(wait_finished(id), "success") << log_of(id);
  // Each undecodable byte becomes one replacement character, hence two of them. The odd name
  // begins with "b" and sorts ahead of "good".
  EXPECT_EQ(envelope(ids[0])["title"], "PR Compat Transcode b\uFFFD\uFFFD.mp4");
  // A stem that is not text is named "output"; the folder is the file's own.
  EXPECT_EQ(streams_of(probe(dir / "output.pr.mp4"), "video").size(), 1u);
  EXPECT_EQ(streams_of(probe(dir / "good.pr.mp4"), "video").size(), 1u);
}

TEST_F(MediaCommands, FormBatchOfAFolderConvertsAFileWhoseNameIsNotUtf8BesideAGoodOne) {
  auto dir = root / "mixed-form";
  make_clip(dir / "good.mp4", 1);
  const std::string odd_stem = "b\xff\xfe";
  fs::copy_file(dir / "good.mp4", dir / (odd_stem + ".mp4"));
  auto r = submit({{"container", "mkv"}}, {dir.string()});
  ASSERT_TRUE(r) << r.error();
  auto ids = ids_of(r);
  ASSERT_EQ(ids.size(), 2u);
  for (const auto& id : ids) EXPECT_EQ(wait_finished(id), "success") << log_of(id);
  // FFmpeg reads and writes the real names; the task shows their text.
  EXPECT_EQ(streams_of(probe(dir / (odd_stem + ".kelvaro.mkv")), "video").size(), 1u);
  EXPECT_EQ(streams_of(probe(dir / "good.kelvaro.mkv"), "video").size(), 1u);
  auto shown = envelope(ids[0]);
  EXPECT_NE(shown["title"].get<std::string>().find("b\uFFFD\uFFFD.mp4"), std::string::npos) << shown.dump();
}

TEST_F(MediaCommands, ScannedNamesThatAreNotUtf8ComeBackAsTheirOwnBytesAndConvertOneByOne) {
  auto dir = root / "latin1";
  make_clip(dir / "good.mp4", 1);
  // "café.mp4" written in Latin-1, and a twin that differs only in that byte.
  const std::string cafe = "caf\xe9", twin = "caf\xea";
  fs::copy_file(dir / "good.mp4", dir / (cafe + ".mp4"));
  fs::copy_file(dir / "good.mp4", dir / (twin + ".mp4"));

  // The second argument asks for subtitle files when true; here only media files are wanted.
  auto scanned = features::media::scan::media_scan_inputs({dir.string()}, false);
  ASSERT_TRUE(scanned) << scanned.error();
  ASSERT_EQ(scanned->size(), 3u) << scanned->dump();
  // Both read as "caf\uFFFD.mp4"; each carries its own bytes. A UTF-8 name
  // is the plain text it always was.
  for (int i : {0, 1}) {
    EXPECT_EQ((*scanned)[i]["path"], (dir / "caf\uFFFD.mp4").string());
    EXPECT_TRUE((*scanned)[i]["bytes"].is_string());
  }
  EXPECT_NE((*scanned)[0]["bytes"], (*scanned)[1]["bytes"]);
  EXPECT_EQ((*scanned)[2], (dir / "good.mp4").string());

  // What the page sends back is read to the real names, which FFmpeg opens.
  auto inputs = query::read_media_path_list(*scanned);
  ASSERT_TRUE(inputs) << inputs.error();
  // The order of the scan is kept, and each entry yields the name as it is on disk, so the two
  // twins are two different files again.
  EXPECT_EQ(*inputs, (Paths{(dir / (cafe + ".mp4")).string(), (dir / (twin + ".mp4")).string(),
                            (dir / "good.mp4").string()}));
  auto r = submit({{"container", "mkv"}}, *inputs);
  ASSERT_TRUE(r) << r.error();
  auto ids = ids_of(r);
  ASSERT_EQ(ids.size(), 3u);
  for (const auto& id : ids) EXPECT_EQ(wait_finished(id), "success") << log_of(id);
  for (const auto& stem : {cafe, twin, std::string("good")})
    EXPECT_EQ(streams_of(probe(dir / (stem + ".kelvaro.mkv")), "video").size(), 1u) << stem;
  // The envelope holds the readable text, not the bytes. The run still used the real name, as the
  // output files checked above show.
  EXPECT_EQ(envelope(ids[0])["intent"]["data"]["input"], (dir / "caf\uFFFD.mp4").string());
}

TEST(MediaPathForms, EveryFormReadsBackToItsBytesAndAnythingElseIsRefused) {
  // A value is either a plain string, taken as the path itself, or an object whose `bytes` field
  // holds the path in base64. In the object form `path` is only for display and does not influence
  // the result.
  struct Case {
    const char* name;
    Json value;
    std::optional<std::string> bytes;  // none: refused
  } cases[] = {
      {"text", "/v/caf\u00e9.mp4", "/v/caf\xc3\xa9.mp4"},
      {"bytes, no padding", {{"path", "x"}, {"bytes", "L3YvYWI="}}, "/v/ab"},
      {"bytes, one pad", {{"path", "x"}, {"bytes", "L3YvYQ=="}}, "/v/a"},
      {"bytes of Latin-1", {{"path", "caf\uFFFD"}, {"bytes", "Y2Fm6Q=="}}, "caf\xe9"},
      {"not base64", {{"path", "x"}, {"bytes", "L3Yv*Q=="}}, std::nullopt},
      {"bad length", {{"path", "x"}, {"bytes", "L3Y"}}, std::nullopt},
      {"pad inside", {{"path", "x"}, {"bytes", "L3=vYQ=="}}, std::nullopt},
      {"no bytes", {{"path", "x"}}, std::nullopt},
      {"a number", 3, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = query::read_media_path(c.value);
    if (c.bytes) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.bytes) << c.name;
    } else {
      // A value that cannot be read must be refused outright; falling back to `path` would open a
      // file other than the one meant.
      EXPECT_FALSE(r) << c.name;
    }
  }
  // Every byte value survives the round trip; UTF-8 names stay plain text.
  std::string all;
  // Starts at 1 because a NUL byte cannot be part of a file name.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  // The lengths vary the end of the base64 text: 255 and 201 bytes divide evenly by 3, while 200
  // leaves 2 bytes over and needs padding. From 0x80 on, the three long strings stop being valid
  // UTF-8, so only the last name takes the plain string form.
  for (const auto& bytes : {all, all.substr(0, 200), all.substr(0, 201), std::string("/v/ok.mp4")}) {
    auto form = query::path_json(fs::path(bytes));
    EXPECT_EQ(form.is_string(), bytes == "/v/ok.mp4");
    EXPECT_EQ(query::read_media_path(form).value(), bytes);
  }
}

TEST_F(MediaCommands, APathHoldingNulIsRefusedByEveryMediaCommand) {
  auto clip = make_clip(root / "in" / "clip.mp4", 1);
  // The length 5 is given explicitly because a string built from a bare literal would stop at the
  // NUL. A system call handed this path would also stop there and open the real `clip.mp4`, which
  // is why the clip exists.
  const std::string cut = clip.string() + std::string("\0.txt", 5);
  const std::string refused = core::translate_message("backend.task.controlCharacter");
  auto inspected = run_on_runtime(features::media::inspect::inspect_media(cut, core::adapter::system_tools(app)));
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error(), refused);
  // Scanning is tried with and without subtitle files, so that both modes refuse the path.
  for (bool subtitles : {false, true}) {
    auto scanned = features::media::scan::media_scan_inputs({cut}, subtitles);
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error(), refused);
  }
  auto planned = pr_submit({cut});
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error(), refused);
  auto formed = submit(Json::object(), {cut});
  ASSERT_FALSE(formed);
  EXPECT_EQ(formed.error(), refused);
  EXPECT_TRUE(tasks().empty());
}

TEST_F(MediaCommands, EveryPathReachesFfmpegAsAFile) {
  // Relative names are the application's working directory's.
  auto cwd = fs::current_path();
  // The working directory belongs to the whole process, so leaving it changed would affect
  // whatever runs after this test.
  fs::current_path(root);
  struct Back {
    fs::path dir;
    // Being a destructor, this also runs when an ASSERT returns early from the test.
    ~Back() { fs::current_path(dir); }
  } back{cwd};

  // A backslash is part of the name: the output stays in the chosen folder.
  auto slash = make_clip(root / "v" / "a\\b.mp4", 1);
  run_one({{"container", "mkv"}, {"outputDirectory", (root / "o").string()}}, slash);
  EXPECT_TRUE(fs::exists(root / "o" / "a\\b.kelvaro.mkv"));
  EXPECT_FALSE(fs::exists(root / "o\\b.kelvaro.mkv"));

  // A relative name that reads as a protocol, into a folder that reads as
  // an option.
  make_clip(root / "tmp.mp4", 1);
  // The clip is made under a plain name and renamed, because FFmpeg would take a name beginning
  // with "concat:" as its concat protocol and not as a file.
  fs::rename(root / "tmp.mp4", root / "concat:x.mp4|y.mp4");
  auto env = run_one({{"container", "mkv"}, {"outputDirectory", "-out"}}, "concat:x.mp4|y.mp4");
  EXPECT_EQ(streams_of(probe(root / "-out" / "concat:x.mp4|y.kelvaro.mkv"), "video").size(), 1u);
  // The quotes are part of the search, so the argument has to be exactly this text. With "./" in
  // front, FFmpeg no longer sees a protocol name before the colon.
  EXPECT_NE(env["argvRedacted"].dump().find("\"./concat:x.mp4|y.mp4\""), std::string::npos) << env.dump();

  auto pr = pr_submit({"concat:x.mp4|y.mp4"});
  ASSERT_TRUE(pr) << pr.error();
  EXPECT_EQ(wait_finished(ids_of(pr).at(0)), "success") << log_of(ids_of(pr).at(0));
  EXPECT_TRUE(fs::exists(root / "concat:x.mp4|y.pr.mp4"));

  auto inspected =
      run_on_runtime(features::media::inspect::inspect_media("concat:x.mp4|y.mp4", core::adapter::system_tools(app)));
  ASSERT_TRUE(inspected) << inspected.error();
  EXPECT_NE((*inspected)["summary"].get<std::string>().find("\"codec_type\": \"video\""), std::string::npos);
}

// "[HH:MM:SS][stream] " and a text on every line; the real exit line once.
void expect_one_record_per_line(const std::string& text, const std::string& what) {
  // In this regex dialect the dot matches neither a line feed nor a carriage return, so a raw
  // carriage return left inside a line also fails the match.
  std::regex framed(R"(^\[\d\d:\d\d:\d\d\]\[(stdout|stderr|system)\] .*)");
  std::stringstream ss(text);
  int exits = 0;
  for (std::string l; std::getline(ss, l);) {
    EXPECT_TRUE(std::regex_match(l, framed)) << what << ": " << l;
    // The time with its brackets, "[HH:MM:SS]", is 10 characters long, so the tag begins at index
    // 10. The size check comes first because `substr` throws when the start lies past the end.
    if (l.size() > 10 && l.substr(10).starts_with("[system] Process exited")) ++exits;
  }
  // A forged exit line has the right shape and would pass the pattern above; it is the count that
  // gives it away, as there would be two.
  EXPECT_EQ(exits, 1) << what << ":\n" << text;
}

TEST_F(MediaCommands, ALineBreakInANameOrArgumentStaysInsideOneLogRecord) {
  // The line breaks at both ends would put the middle on a line of its own, looking just like the
  // hub's record of a successful exit.
  const std::string forged = "\n[00:00:00][system] Process exited (exit code 0) → success\n";
  auto input = make_clip(root / "in" / ("x" + forged + "y.mp4"), 1);
  auto form_env = run_one({{"container", "mkv"}, {"outputDirectory", (root / "out").string()}}, input);
  EXPECT_TRUE(fs::exists(root / "out" / ("x" + forged + "y.kelvaro.mkv"))) << "FFmpeg gets the real bytes";

  // The input is generated by FFmpeg itself, so the forged text enters only through the metadata
  // argument. The trailing carriage return adds the second control character to be escaped.
  auto manual = submit_manual({"-hide_banner", "-f", "lavfi", "-i", "testsrc=duration=0.2", "-metadata",
                               "title=a" + forged + "b\r", (root / "manual.mkv").string()});
  ASSERT_TRUE(manual) << manual.error();
  auto manual_id = ids_of(manual).at(0);
  EXPECT_EQ(wait_finished(manual_id), "success") << log_of(manual_id);

  core::task::diagnostics::HeaderInput header;
  for (const auto& id : {form_env["id"].get<std::string>(), manual_id}) {
    auto log = log_of(id);
    expect_one_record_per_line(log, "log");
    // In the source "\\n" is a backslash and the letter n: the log has to show the line break in
    // that written form instead of breaking the line.
    EXPECT_NE(log.find("\\n[00:00:00][system] Process exited (exit code 0) → success\\n"), std::string::npos) << log;
    for (const auto& t : tasks()) {
      if (t.id != id) continue;
      auto text = core::task::diagnostics::compose(t, header);
      auto from = text.find("===== Task Log =====\n");
      ASSERT_NE(from, std::string::npos);
      // The heading is 20 characters plus its line break, so adding 21 skips to the first record
      // of the log.
      expect_one_record_per_line(text.substr(from + 21), "diagnostics log");
      // Every header value stays on its line.
      std::stringstream ss(text.substr(0, from));
      // A header value that broke its line would leave a line starting with the forged time.
      for (std::string l; std::getline(ss, l);) EXPECT_FALSE(l.starts_with("[00:00:00]")) << l;
    }
  }
  EXPECT_NE(log_of(manual_id).find("title=a\\n[00:00:00][system] Process exited (exit code 0) → success\\nb\\r"),
            std::string::npos);
}

}  // namespace

namespace {

TEST(MediaCommandRows, NamesAndModes) {
  core::CommandTable table;
  features::media::commands::register_commands(table);
  // The list is compared in order, so adding, renaming or moving a command has to be reflected
  // here.
  EXPECT_EQ(table.names(),
            (std::vector<std::string>{"media_preview", "media_submit", "media_pr_submit", "media_scan_inputs",
                                      "inspect_media"}));
  for (const char* name : {"media_preview", "media_submit", "media_pr_submit", "inspect_media"})
    EXPECT_FALSE(table.find(name)->sync) << name;
  // Scanning is the one synchronous command, which fits the tests above calling
  // `media_scan_inputs` directly, while the others go through `run_on_runtime`.
  EXPECT_TRUE(table.find("media_scan_inputs")->sync);
}

}  // namespace
