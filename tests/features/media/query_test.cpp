// Scanning inputs, the media query gate, the MediaInfo summary, inspection
// with Debian's mediainfo and ffprobe, and the stream probe.

#include "features/media/query.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/language.hpp"
#include "core/runtime.hpp"
#include "comma_locale.hpp"
#include "media_fixture.hpp"
#include "support/process_group.hpp"
#include "support/run_on_runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace mq = features::media::query;
using base::Json;
using kelvaro_test::run_on_runtime;
using namespace media_test;
using Paths = std::vector<std::string>;

void touch(const fs::path& p) { write_file(p, "x"); }

class Scanning : public testing::Test {
 protected:
  void SetUp() override {
    core::language::set_message_locale("en");
    dir = kelvaro_test::fresh_dir("scan");
  }
  fs::path dir;
};

TEST_F(Scanning, FolderWalkKeepsMediaAndSkipsHiddenAndLinks) {
  touch(dir / "b.mp4");
  touch(dir / "clip.MP4");
  touch(dir / "notes.txt");
  touch(dir / "movie.srt");
  touch(dir / ".hidden.mp4");
  touch(dir / ".secret" / "inside.mkv");
  touch(dir / "sub" / "deep" / "song.flac");
  touch(dir / "sub" / "noext");
  touch(dir / "sub" / ".mp3");  // a name whose only dot is its first character has no extension
  touch(dir / "elsewhere" / "target.mov");
  fs::create_symlink(dir / "b.mp4", dir / "link.mp4");
  fs::create_symlink(dir / "elsewhere", dir / "linked-folder");

  auto found = mq::media_files_in(dir);
  ASSERT_TRUE(found) << found.error();
  Paths names;
  for (const auto& p : *found) names.push_back(fs::relative(p, dir).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Paths{"b.mp4", "clip.MP4", "elsewhere/target.mov", "movie.srt", "sub/deep/song.flac"}));

  // Without subtitles the folder's srt is dropped silently; sorted, no repeats.
  auto no_subs = mq::expand_media_inputs({dir.string(), (dir / "b.mp4").string()}, false);
  ASSERT_TRUE(no_subs) << no_subs.error();
  EXPECT_EQ(*no_subs, (Paths{(dir / "b.mp4").string(), (dir / "clip.MP4").string(),
                             (dir / "elsewhere/target.mov").string(), (dir / "sub/deep/song.flac").string()}));
  auto with_subs = mq::expand_media_inputs({dir.string()}, true);
  ASSERT_TRUE(with_subs);
  EXPECT_EQ(with_subs->size(), 5u);

  // A named hidden folder and a named link to a folder are walked.
  auto named = mq::expand_media_inputs({(dir / ".secret").string(), (dir / "linked-folder").string()}, std::nullopt);
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(*named, (Paths{(dir / ".secret/inside.mkv").string(), (dir / "linked-folder/target.mov").string()}));
}

TEST_F(Scanning, NamedFilesAndErrors) {
  touch(dir / "clip.txt");
  touch(dir / "movie.SRT");
  EXPECT_EQ(*mq::expand_media_inputs({}, false), Paths{});
  // A file named directly stays whatever its extension.
  EXPECT_EQ(*mq::expand_media_inputs({(dir / "clip.txt").string()}, false), Paths{(dir / "clip.txt").string()});

  auto hint = mq::expand_media_inputs({(dir / "movie.SRT").string()}, false);
  ASSERT_FALSE(hint);
  EXPECT_EQ(hint.error(),
            "Please convert subtitle files to SRT in \"PR Smart Compat\", or handle them in \"Remux & Stream Extract\".");
  EXPECT_TRUE(mq::expand_media_inputs({(dir / "movie.SRT").string()}, true));

  auto missing = mq::expand_media_inputs({(dir / "clip.txt").string(), (dir / "nope.mp4").string()}, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Input does not exist: " + (dir / "nope.mp4").string());

  auto answer = mq::media_scan_inputs({(dir / "clip.txt").string()}, false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Json::array({(dir / "clip.txt").string()}));

  EXPECT_TRUE(mq::is_text_subtitle_file("a/b.WebVTT"));
  EXPECT_FALSE(mq::is_text_subtitle_file("a/b.mp4"));
  EXPECT_FALSE(mq::is_text_subtitle_file("a/.srt"));
}

TEST_F(Scanning, UnreadableSubfolderFailsTheWholeWalk) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  touch(dir / "a.mp4");
  touch(dir / "locked" / "b.mp4");
  fs::permissions(dir / "locked", fs::perms::none);
  auto r = mq::expand_media_inputs({dir.string()}, false);
  fs::permissions(dir / "locked", fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to read media directory " + (dir / "locked").string() + ": "))
      << r.error();
}

// The soft limit on open descriptors lowered for a scope, then restored.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

rlim_t open_descriptors() {
  rlim_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// A folder tree far deeper than the descriptors the process may hold is
// walked to its bottom: each level's listing is closed before the next one
// is opened.
TEST_F(Scanning, ATreeDeeperThanTheDescriptorLimitIsWalkedToItsBottom) {
  constexpr int kLevels = 2000;
  std::string bottom = dir.string();
  ASSERT_LT(bottom.size() + 2 * kLevels + sizeof "/.hidden.mp4", std::size_t{PATH_MAX})
      << "the test folder's path is too long";
  // Each level made inside the one above, by descriptor.
  int level = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < kLevels && level >= 0; ++i) {
    bottom += "/d";
    int below = ::mkdirat(level, "d", 0755) == 0 ? ::openat(level, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(level);
    level = below;
  }
  ASSERT_GE(level, 0) << bottom;
  ::close(level);
  for (const char* name : {"/deep.mp4", "/.hidden.mp4"}) std::ofstream(bottom + name) << "x";
  touch(dir / "top.mp4");
  fs::create_symlink(dir / "d", fs::path(bottom) / "loop");

  base::Result<Json> scanned;
  {
    DescriptorLimit limit(open_descriptors() + 64);
    ASSERT_TRUE(limit.ok());
    scanned = mq::media_scan_inputs({dir.string()}, false);
  }
  // rm walks by descriptor too, where a recursive remove_all would hold one
  // per level.
  ASSERT_EQ(std::system(("rm -rf '" + (dir / "d").string() + "'").c_str()), 0);

  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_EQ(*scanned, Json::array({bottom + "/deep.mp4", (dir / "top.mp4").string()}));
}

TEST(FifoSemaphore, WaitersAreServedInArrivalOrder) {
  mq::FifoSemaphore gate(1);
  std::vector<int> order;
  // One thread: the holder takes the only permit, five waiters start in
  // turn and queue up, then the holder lets go.
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto held = co_await gate.acquire();
        for (int i = 0; i < 5; ++i)
          asio::co_spawn(
              ctx,
              [&, i]() -> asio::awaitable<void> {
                auto permit = co_await gate.acquire();
                order.push_back(i);
              },
              asio::detached);
        co_await asio::post(ctx, asio::use_awaitable);
        EXPECT_TRUE(order.empty());
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(gate.in_use(), 0u);

  gate.close();
  auto closed = run_on_runtime(mq::run_external_query({"/bin/true", {}, "/usr/bin:/bin"}, "x", gate));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "Media query concurrency control has been shut down");
}

TEST(ExternalQuery, ResultsLaunchFailuresAndTheTimeLimit) {
  core::language::set_message_locale("en");
  auto ok = run_on_runtime(
      mq::run_external_query({"/bin/sh", {"-c", "printf out; printf err >&2; exit 3"}, "/usr/bin:/bin"}, "test run"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->out, "out");
  EXPECT_EQ(ok->err, "err");
  EXPECT_EQ(ok->exit_code, 3);
  EXPECT_FALSE(ok->success());

  auto missing = run_on_runtime(mq::run_external_query({"/nonexistent/tool", {}, ""}, "media info read"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to launch media info read: ")) << missing.error();

  // A short limit in place of the 30 seconds: the whole group is killed.
  auto dir = kelvaro_test::fresh_dir("query-limit");
  auto pidfile = dir / "pid";
  auto timed = run_on_runtime(mq::run_external_query(
      {"/bin/sh", {"-c", "echo $$ > '" + pidfile.string() + "'; sleep 60 & wait"}, "/usr/bin:/bin"}, "slow read",
      mq::query_gate(), std::chrono::milliseconds(300)));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error(), "slow read timed out (0 s)");
  auto pid = std::stoi(read_file(pidfile));
  EXPECT_TRUE(kelvaro_test::group_gone(pid));
  EXPECT_EQ(mq::query_gate().in_use(), 0u);
}

// ---------------------------------------------------------------- summary

class Summary : public testing::Test {
 protected:
  void SetUp() override { core::language::set_message_locale("en"); }
  static Json doc(Json tracks) { return Json{{"media", {{"track", std::move(tracks)}}}}; }
};

TEST_F(Summary, GeneralSectionAndNumbers) {
  auto text = mq::media_info_summary(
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

  EXPECT_EQ(*mq::media_info_summary(doc(Json::array()), "p"), "File Info\nPath: p");
  for (const Json& bad : {Json{{"media", {{"track", Json::object()}}}}, Json::object(), Json{{"media", nullptr}}}) {
    auto r = mq::media_info_summary(bad, "p");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "MediaInfo JSON is missing track information");
  }
}

TEST_F(Summary, Durations) {
  const std::pair<Json, const char*> cases[] = {
      {59.4, "00:59"}, {59.5, "01:00"}, {3599.5, "01:00:00"}, {"3725", "01:02:05"}, {-3, "00:00"},
      {360000, "100:00:00"},
  };
  for (const auto& [value, shown] : cases) {
    auto r = mq::media_info_summary(doc(Json::array({{{"@type", "General"}, {"Duration", value}}})), "p");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::string("File Info\nPath: p\nDuration: ") + shown) << value.dump();
  }
}

TEST_F(Summary, TracksTheirCountsAndFieldRules) {
  Json video{{"@type", "Video"},   {"Format", "AVC"},       {"Format_Profile", "High"},
             {"CodecID", "avc1"},  {"Width", "640"},        {"Height", 480},
             {"FrameRate", "23.976"}, {"BitRate", 1500000.0}, {"BitDepth", "8"},
             {"ColorSpace", "YUV"}, {"ChromaSubsampling", "4:2:0"}, {"Title", "Main"}};
  Json audio{{"@type", "Audio"}, {"Format", "AAC"}, {"Channels", "2"}, {"ChannelLayout", "L R"},
             {"SamplingRate", 44100}, {"Language", "en"}, {"BitRate", "not a number"}};
  Json half{{"@type", "Video"}, {"Width", 640}, {"Format", ""}, {"FrameRate", true}};
  auto r = mq::media_info_summary(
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
  base::Result<std::string> r;
  {
    CommaLocale comma;
    r = mq::media_info_summary(
        doc(Json::array({{{"@type", "General"}, {"FileSize", 1572864}},
                         {{"@type", "Audio"}, {"SamplingRate", "48000"}, {"FrameRate", "29.97"}}})),
        "p");
  }
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("File size: 1.50 MiB"), std::string::npos) << *r;
  EXPECT_NE(r->find("Frame rate: 29.970 fps"), std::string::npos) << *r;
  EXPECT_NE(r->find("Sample rate: 48.0 kHz"), std::string::npos) << *r;
}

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
  auto p = mq::streams_from_probe(doc);
  EXPECT_EQ(p.video, (Paths{"h264"}));
  EXPECT_EQ(p.audio, (Paths{"aac", ""}));
  EXPECT_EQ(p.subtitles, (Paths{"subrip"}));
  EXPECT_EQ(mq::streams_from_probe(Json{{"streams", Json::object()}}), features::media::adapter::PrProbe{});
  // A cover marked with "1" as text is not an attached picture for this rule.
  auto text_flag = mq::streams_from_probe(
      Json{{"streams", Json::array({{{"codec_type", "video"}, {"codec_name", "png"}, {"disposition", {{"attached_pic", "1"}}}}})}});
  EXPECT_EQ(text_flag.video, Paths{"png"});
}

// ---------------------------------------------------------------- with the real tools

class Inspection : public MediaEnv {
 protected:
  void SetUp() override {
    MediaEnv::SetUp();
    core::language::set_message_locale("en");
  }
  base::Result<Json> inspect(const std::string& path) { return run_on_runtime(mq::inspect_media(app, path)); }
};

TEST_F(Inspection, MediaInfoSummaryOfARealClip) {
  link_tools({"mediainfo", "ffprobe"});
  auto clip = make_clip(root / "in" / "clip.mp4");
  auto r = inspect(clip.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["path"], clip.string());
  auto summary = (*r)["summary"].get<std::string>();
  EXPECT_TRUE(summary.starts_with("File Info\nPath: " + clip.string() + "\nContainer: MPEG-4\n")) << summary;
  for (const char* line : {"Duration: 00:02", "\nVideo track 1\nCodec: AVC", "Resolution: 320 × 240",
                           "Frame rate: 25.000 fps", "\nAudio track 1\nCodec: AAC", "Sample rate: 44.1 kHz"})
    EXPECT_NE(summary.find(line), std::string::npos) << line << "\n" << summary;

  auto mp3 = make_mp3_with_cover(root / "in" / "song.mp3");
  auto song = inspect(mp3.string());
  ASSERT_TRUE(song) << song.error();
  auto s = (*song)["summary"].get<std::string>();
  EXPECT_NE(s.find("Artist: Kelvaro"), std::string::npos) << s;
  EXPECT_NE(s.find("Audio track 1\nCodec: MPEG Audio"), std::string::npos) << s;

  core::language::set_message_locale("zh-CN");
  auto zh = inspect(clip.string());
  ASSERT_TRUE(zh);
  EXPECT_TRUE((*zh)["summary"].get<std::string>().starts_with("文件信息\n路径："));
}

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

  auto missing = inspect((root / "nope.mp4").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "File does not exist");

  auto tool = inspect((dir / "a.mp4").string());
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error(), "MediaInfo or ffprobe not found");
}

TEST_F(Inspection, ToolFailuresAndEmptyOutput) {
  auto file = root / "x.mp4";
  touch(file);
  write_script(bin / "mediainfo", "#!/bin/sh\necho '  broken file  ' >&2\nexit 1\n");
  auto failed = inspect(file.string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to read media info: broken file");

  write_script(bin / "mediainfo", "#!/bin/sh\necho ' ' \nprintf ' only stderr \\n' >&2\n");
  auto quiet = inspect(file.string());
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ((*quiet)["summary"], " only stderr \n");

  write_script(bin / "mediainfo", "#!/bin/sh\necho '{not json'\n");
  auto bad = inspect(file.string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to parse MediaInfo output: ")) << bad.error();
}

TEST_F(Inspection, StreamProbeOfRealFiles) {
  auto mp3 = make_mp3_with_cover(root / "in" / "song.mp3");
  auto srt = make_srt(root / "in" / "subs.srt");
  auto mkv = make_clip_with_subtitles(root / "in" / "movie.mkv", srt);
  auto probe = [&](const fs::path& f) { return run_on_runtime(mq::probe_streams("/usr/bin/ffprobe", f)); };

  auto song = probe(mp3);
  ASSERT_TRUE(song) << song.error();
  EXPECT_EQ(song->video, Paths{});
  EXPECT_EQ(song->audio, Paths{"mp3"});

  auto movie = probe(mkv);
  ASSERT_TRUE(movie) << movie.error();
  EXPECT_EQ(movie->video, Paths{"h264"});
  EXPECT_EQ(movie->audio, Paths{"aac"});
  EXPECT_EQ(movie->subtitles, Paths{"subrip"});

  auto broken = root / "in" / "broken.mp4";
  write_file(broken, "not media at all");
  auto failed = probe(broken);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to identify media file " + broken.string() + ": ")) << failed.error();
}

}  // namespace
