// yt-dlp planning: argument lists, redaction, titles, stored intents, probe
// lists and the download progress reader.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/language.hpp"
#include "base/text.hpp"
#include "features/network/adapter.hpp"
#include "features/network/commands.hpp"
#include "features/network/types.hpp"

namespace fn = features::network;
using base::Json;
using core::task::TaskIntent;
using Argv = std::vector<std::string>;
using testing::ElementsAreArray;

namespace {

const fn::NetworkCtx kNoTools{};
const fn::NetworkCtx kBothTools{"/opt/deno/bin/deno", "/usr/bin/ffmpeg"};
const fn::NetworkCtx kFfmpegOnly{std::nullopt, "/usr/bin/ffmpeg"};

TaskIntent form(const char* json) { return TaskIntent::make_form(Json::parse(json)); }

core::adapter::AdapterPlan must_plan(const TaskIntent& intent, const fn::NetworkCtx& ctx) {
  auto r = fn::plan(intent, ctx);
  if (auto* e = std::get_if<fn::PlanError>(&r)) {
    ADD_FAILURE() << "plan failed: " << e->display();
    return {};
  }
  return std::get<core::adapter::AdapterPlan>(r);
}

std::string plan_error(const TaskIntent& intent, const fn::NetworkCtx& ctx = kNoTools) {
  auto r = fn::plan(intent, ctx);
  if (auto* e = std::get_if<fn::PlanError>(&r)) return e->display();
  return "<planned>";
}

// Restores the message language after a test switches it.
struct LocaleGuard {
  std::string saved{core::language::message_locale()};
  ~LocaleGuard() { core::language::set_message_locale(saved); }
};

}  // namespace

TEST(NetworkPlan, FormToArgv) {
  struct Case {
    const char* name;
    const char* form;
    fn::NetworkCtx ctx;
    Argv argv;
  };
  const Case cases[] = {
      {"address only, trimmed",
       R"({"url":"  https://example.org/v/1  "})",
       kNoTools,
       {"-o", "%(title)s [%(id)s].%(ext)s", "--retries", "10", "--concurrent-fragments", "4", "--embed-metadata",
        "https://example.org/v/1"}},
      {"audio with both companion tools",
       R"({"url":"http://a/b","mode":"audio"})",
       kBothTools,
       {"--js-runtimes", "deno:/opt/deno/bin/deno", "-o", "%(title)s [%(id)s].%(ext)s", "--retries", "10",
        "--concurrent-fragments", "4", "--embed-metadata", "-x", "--audio-format", "best", "http://a/b",
        "--ffmpeg-location", "/usr/bin/ffmpeg"}},
      {"every pair and switch, in their fixed order",
       R"({"verbose":true,"writeInfoJson":true,"embedSubtitles":true,"embedThumbnail":true,"noPlaylist":true,
           "playlistItems":" 1:3 ","format":" bv*+ba ","outputTemplate":" %(id)s.%(ext)s ",
           "outputDirectory":" /tmp/out ","cookiesFile":" /c/k.txt ","proxy":" http://u:pw@p:8 ",
           "retries":3,"concurrentFragments":9,"url":"http://a"})",
       kNoTools,
       {"--proxy", "http://u:pw@p:8", "--cookies", "/c/k.txt", "-P", "/tmp/out", "-o", "%(id)s.%(ext)s", "-f",
        "bv*+ba", "-I", "1:3", "--retries", "3", "--concurrent-fragments", "9", "--no-playlist",
        "--embed-metadata", "--embed-thumbnail", "--embed-subs", "--write-info-json", "--verbose", "http://a"}},
      {"blank optional values add nothing; empty template gives no -o",
       R"({"url":"http://a","outputTemplate":"","format":"  ","proxy":"\t","embedMetadata":false})",
       kNoTools,
       {"--retries", "10", "--concurrent-fragments", "4", "http://a"}},
      {"audio with a format, trimmed",
       R"({"url":"http://a","mode":"audio","audioFormat":" mp3 ","embedMetadata":false,"outputTemplate":""})",
       kNoTools,
       {"--retries", "10", "--concurrent-fragments", "4", "-x", "--audio-format", "mp3", "http://a"}},
      {"audio with a blank format falls back to best",
       R"({"url":"http://a","mode":"audio","audioFormat":"  ","embedMetadata":false,"outputTemplate":""})",
       kNoTools,
       {"--retries", "10", "--concurrent-fragments", "4", "-x", "--audio-format", "best", "http://a"}},
      {"thumbnail, -f kept in every mode",
       R"({"url":"http://a","mode":"thumbnail","format":"best","embedMetadata":false,"outputTemplate":""})",
       kFfmpegOnly,
       {"-f", "best", "--retries", "10", "--concurrent-fragments", "4", "--skip-download", "--write-thumbnail",
        "http://a", "--ffmpeg-location", "/usr/bin/ffmpeg"}},
      {"subtitles with languages",
       R"({"url":"http://a","mode":"subtitles","subtitleLanguages":" en ","embedMetadata":false,"outputTemplate":""})",
       kNoTools,
       {"--retries", "10", "--concurrent-fragments", "4", "--skip-download", "--write-subs", "--sub-langs", "en",
        "http://a"}},
      {"subtitles with blank languages",
       R"({"url":"http://a","mode":"subtitles","subtitleLanguages":" ","embedMetadata":false,"outputTemplate":""})",
       kNoTools,
       {"--retries", "10", "--concurrent-fragments", "4", "--skip-download", "--write-subs", "http://a"}},
      {"empty deno path adds no runtime",
       R"({"url":"http://a","embedMetadata":false,"outputTemplate":""})",
       fn::NetworkCtx{"", ""},
       {"--retries", "10", "--concurrent-fragments", "4", "http://a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = must_plan(form(c.form), c.ctx);
    EXPECT_THAT(p.argv, ElementsAreArray(c.argv));
    EXPECT_EQ(p.argv_redacted.size(), p.argv.size());
    EXPECT_EQ(p.program, "yt-dlp");
    EXPECT_EQ(p.pool, core::task::Pool::Download);
  }
}

TEST(NetworkPlan, OutputDirectoryBecomesWorkingDirectoryAndOutputPath) {
  auto with = must_plan(form(R"({"url":"http://a","outputDirectory":"  /srv/media dl  "})"), kNoTools);
  EXPECT_THAT(with.output_paths, ElementsAreArray(Argv{"/srv/media dl"}));
  EXPECT_EQ(with.working_dir, core::adapter::PlanWorkingDir::at("/srv/media dl"));

  auto without = must_plan(form(R"({"url":"http://a","outputDirectory":"   "})"), kNoTools);
  EXPECT_TRUE(without.output_paths.empty());
  EXPECT_EQ(without.working_dir, core::adapter::PlanWorkingDir::inherit());
}

// The folder a blank one stands for is asked only for a form that reads and
// leaves its folder blank; its path becomes the working directory and its
// note the plan's.
TEST(NetworkPlan, ABlankFolderOfAFormThatReadsIsFilledOnce) {
  int asked = 0;
  const core::adapter::OutputFolder folder = [&asked]() -> std::optional<core::adapter::OutputFolderChoice> {
    ++asked;
    return core::adapter::OutputFolderChoice{"/srv/Kelvaro", "the note"};
  };
  struct Case {
    const char* what;
    TaskIntent intent;
    bool filled;
  } cases[] = {
      {"blank", form(R"({"url":"http://a","outputDirectory":" "})"), true},
      {"missing", form(R"({"url":"http://a"})"), true},
      {"chosen", form(R"({"url":"http://a","outputDirectory":"/data"})"), false},
      {"refused by the reader", form(R"({"url":"http://a","outputDirectory":7})"), false},
      {"refused by the plan", form(R"({"url":""})"), false},
      {"hand-edited", TaskIntent::make_manual({"-o", "x", "http://a"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asked = 0;
    auto r = fn::plan(c.intent, kNoTools, folder);
    EXPECT_EQ(asked, c.filled ? 1 : 0);
    // The same answer as without a folder.
    const auto* e = core::adapter::plan_error(r);
    EXPECT_EQ(e ? e->display() : "<planned>", plan_error(c.intent));
    auto* p = std::get_if<core::adapter::AdapterPlan>(&r);
    if (!p) continue;
    EXPECT_EQ(p->notes, c.filled ? Argv{"the note"} : Argv{});
    if (c.filled) {
      EXPECT_EQ(p->working_dir, core::adapter::PlanWorkingDir::at("/srv/Kelvaro"));
      EXPECT_THAT(p->output_paths, ElementsAreArray(Argv{"/srv/Kelvaro"}));
    }
  }
}

TEST(NetworkPlan, ProxyIsMaskedInTheRedactedTwinOnly) {
  auto p = must_plan(form(R"({"url":"http://a","proxy":"http://user:secret@127.0.0.1:9"})"), kNoTools);
  ASSERT_GE(p.argv.size(), 2u);
  EXPECT_EQ(p.argv[0], "--proxy");
  EXPECT_EQ(p.argv[1], "http://user:secret@127.0.0.1:9");
  EXPECT_EQ(p.argv_redacted[0], "--proxy");
  EXPECT_EQ(p.argv_redacted[1], "***");
  for (const auto& a : p.argv_redacted) EXPECT_EQ(a.find("secret"), std::string::npos);
}

TEST(NetworkPlan, ManualLists) {
  // Kept as sent (no trimming, blanks stay), ffmpeg appended, no runtime added.
  auto p = must_plan(TaskIntent::make_manual({" -F ", "", "http://a"}), kBothTools);
  EXPECT_THAT(p.argv, ElementsAreArray(Argv{" -F ", "", "http://a", "--ffmpeg-location", "/usr/bin/ffmpeg"}));
  EXPECT_EQ(p.title, "yt-dlp manual command  -F ");
  EXPECT_TRUE(p.output_paths.empty());
  EXPECT_EQ(p.working_dir, core::adapter::PlanWorkingDir::inherit());

  // An existing location is not doubled, in either spelling.
  for (const Argv& argv : {Argv{"--ffmpeg-location=/x", "u"}, Argv{"--ffmpeg-location", "/x", "u"}}) {
    auto q = must_plan(TaskIntent::make_manual(argv), kBothTools);
    EXPECT_THAT(q.argv, ElementsAreArray(argv));
  }

  // The title names the first argument as redacted.
  auto r = must_plan(TaskIntent::make_manual({"--proxy=http://u:pw@h", "u"}), kNoTools);
  EXPECT_EQ(r.title, "yt-dlp manual command --proxy=***");
  EXPECT_THAT(r.argv_redacted, ElementsAreArray(Argv{"--proxy=***", "u"}));
}

TEST(NetworkPlan, ErrorsInBothLanguages) {
  LocaleGuard guard;
  struct Case {
    TaskIntent intent;
    const char* en;
    const char* zh;
  };
  const Case cases[] = {
      {TaskIntent::make_manual({}), "Command cannot be empty", "命令不能为空"},
      {TaskIntent::make_manual({"  ", "\t"}), "Command cannot be empty", "命令不能为空"},
      {form(R"({"url":"   "})"), "Please enter a video URL", "请填写视频地址"},
      {form(R"({})"), "Please enter a video URL", "请填写视频地址"},
      // Reading fails before the address is looked at.
      {form(R"({"url":"","retries":"3"})"), "Invalid form data: ", "表单数据无效: "},
      {form(R"({"url":"http://a","mode":"Audio"})"), "Invalid form data: ", "表单数据无效: "},
      // A link yt-dlp would take for an option.
      {form(R"({"url":"  --exec=touch x"})"), "The video URL must not begin with \"-\"", "视频地址不能以“-”开头"},
      {form(R"({"url":"-a"})"), "The video URL must not begin with \"-\"", "视频地址不能以“-”开头"},
  };
  for (const auto& c : cases) {
    core::language::set_message_locale("en");
    EXPECT_THAT(plan_error(c.intent), testing::StartsWith(c.en));
    core::language::set_message_locale("zh-CN");
    EXPECT_THAT(plan_error(c.intent), testing::StartsWith(c.zh));
  }
  core::language::set_message_locale("en");
  auto text = plan_error(form(R"({"url":"http://a","retries":"3"})"));
  EXPECT_GT(text.size(), std::string("Invalid form data: ").size()) << "the reader's description is carried";
}

TEST(NetworkPlan, Titles) {
  struct Case {
    const char* url;
    const char* mode;
    const char* title;
  };
  const Case cases[] = {
      {"https://www.youtube.com/watch?list=x&v=dQw4w9WgXcQ&t=1", "video", "YouTube download dQw4w9WgXcQ"},
      {"https://youtube.com/watch?v=short&v= dQw4w9WgXcQ ", "audio", "YouTube audio download dQw4w9WgXcQ"},
      {"https://m.youtube.com/watch?v=dQw4w9WgXc", "video", "Download https://m.youtube.com/watch?v=dQw4w9WgXc"},
      {"https://www.youtube.com/shorts/dQw4w9WgXcQ", "thumbnail", "YouTube cover download dQw4w9WgXcQ"},
      {"https://www.youtube.com/shorts", "video", "Download https://www.youtube.com/shorts"},
      {"https://www.youtube.com/embed/x/live/dQw4w9WgXcQ", "subtitles", "YouTube subtitle download dQw4w9WgXcQ"},
      {"https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?rel=0", "video", "YouTube download dQw4w9WgXcQ"},
      {"https://WWW.YouTube.COM/watch?v=dQw4w9WgXcQ", "video", "YouTube download dQw4w9WgXcQ"},
      {"http://https://youtu.be/dQw4w9WgXcQ", "video", "Download http://https://youtu.be/dQw4w9WgXcQ"},
      {"https://http://youtu.be/dQw4w9WgXcQ", "video", "YouTube download dQw4w9WgXcQ"},
      {"https://youtu.be/dQw4w9WgXcQ?t=3#x", "audio", "YouTube audio download dQw4w9WgXcQ"},
      {"https://youtu.be/bad/dQw4w9WgXcQ", "video", "Download https://youtu.be/bad/dQw4w9WgXcQ"},
      {"https://youtu.be//dQw4w9WgXcQ", "video", "YouTube download dQw4w9WgXcQ"},
      {"https://youtu.be", "video", "Download https://youtu.be"},
      {"HTTPS://youtu.be/dQw4w9WgXcQ", "video", "Download HTTPS://youtu.be/dQw4w9WgXcQ"},
      {"https://youtu.be:443/dQw4w9WgXcQ", "video", "Download https://youtu.be:443/dQw4w9WgXcQ"},
      {"https://notyoutube.com/watch?v=dQw4w9WgXcQ", "video",
       "Download https://notyoutube.com/watch?v=dQw4w9WgXcQ"},
      {"https://www.youtube.com/watch#v=dQw4w9WgXcQ", "video", "Download https://www.youtube.com/watch#v=dQw4w9WgXcQ"},
      {"  http://127.0.0.1:8000/clip.mp4  ", "subtitles", "Download subtitles http://127.0.0.1:8000/clip.mp4"},
      {"http://127.0.0.1/a.mp4", "thumbnail", "Download cover http://127.0.0.1/a.mp4"},
  };
  for (const auto& c : cases) {
    Json f = {{"url", c.url}, {"mode", c.mode}};
    auto p = must_plan(TaskIntent::make_form(f), kNoTools);
    EXPECT_EQ(p.title, c.title) << c.url;
  }
}

TEST(NetworkPlan, TitleFollowsTheLanguageAtPlanningTime) {
  LocaleGuard guard;
  core::language::set_message_locale("zh-CN");
  EXPECT_EQ(must_plan(form(R"({"url":"https://youtu.be/dQw4w9WgXcQ","mode":"audio"})"), kNoTools).title,
            "YouTube下载音频 dQw4w9WgXcQ");
  EXPECT_EQ(must_plan(form(R"({"url":"http://a"})"), kNoTools).title, "下载 http://a");
}

TEST(NetworkRedaction, RedactArgv) {
  struct Case {
    Argv in;
    Argv out;
  };
  const Case cases[] = {
      {{"--proxy", "http://u:p@h", "x"}, {"--proxy", "***", "x"}},
      {{"--proxy=http://u:p@h"}, {"--proxy=***"}},
      {{"--proxy http://u:p@h"}, {"--proxy ***"}},
      {{"--proxyserver", "v"}, {"--proxyserver", "v"}},
      {{"--proxy", "--proxy", "third"}, {"--proxy", "***", "third"}},
      {{"a", "--proxy"}, {"a", "--proxy"}},
      {{"--proxy="}, {"--proxy=***"}},
      {{"--PROXY", "v"}, {"--PROXY", "v"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_THAT(fn::redact_argv(c.in), ElementsAreArray(c.out));
  EXPECT_THAT(fn::network_form().table().sensitive_flags(), ElementsAreArray({std::string_view("--proxy")}));
}

TEST(NetworkRedaction, SanitizeIntent) {
  auto stored = fn::sanitize_intent(form(R"({"url":"u","proxy":"http://u:pw@h","retries":3.5,"z":1})"));
  EXPECT_EQ(base::dump_json(core::task::to_json(stored)),
            R"({"type":"form","data":{"url":"u","proxy":"","retries":3.5,"z":1}})");

  // A proxy of the wrong type is cleared too; no key is added when absent.
  EXPECT_EQ(fn::sanitize_intent(form(R"({"proxy":{"a":1}})")).form, Json::parse(R"({"proxy":""})"));
  EXPECT_EQ(fn::sanitize_intent(form(R"({"url":"u"})")).form, Json::parse(R"({"url":"u"})"));
  EXPECT_EQ(fn::sanitize_intent(form(R"(["u","video","t","d","secret"])")).form,
            Json::parse(R"(["u","video","t","d","secret"])"));

  auto manual = fn::sanitize_intent(TaskIntent::make_manual({"--proxy", "http://u:pw@h", "u"}));
  EXPECT_EQ(manual.kind, TaskIntent::Kind::Manual);
  EXPECT_THAT(manual.argv, ElementsAreArray(Argv{"--proxy", "***", "u"}));
}

TEST(NetworkPlan, ValidYoutubeId) {
  EXPECT_EQ(fn::valid_youtube_id("dQw4w9WgXc-"), "dQw4w9WgXc-");
  EXPECT_EQ(fn::valid_youtube_id("___________"), "___________");
  for (const char* bad : {"", "dQw4w9WgXc", "dQw4w9WgXcQQ", "dQw4w9WgX.Q", "dQw4w9WgXc ", "dQw4w9WgX\xc3\xa9"})
    EXPECT_FALSE(fn::valid_youtube_id(bad)) << bad;
}

TEST(NetworkProbeArgv, Kinds) {
  const char* rich = R"({"url":" http://a/v ","mode":"audio","audioFormat":"mp3","outputDirectory":"/o",
      "outputTemplate":"t","format":"f","playlistItems":"2","retries":1,"concurrentFragments":2,
      "noPlaylist":true,"writeInfoJson":true,"proxy":" http://p:1 ","cookiesFile":" /c.txt "})";
  struct Case {
    fn::ProbeKind kind;
    fn::NetworkCtx ctx;
    Argv argv;
  };
  const Case cases[] = {
      {fn::ProbeKind::formats, kBothTools,
       {"--js-runtimes", "deno:/opt/deno/bin/deno", "--proxy", "http://p:1", "--cookies", "/c.txt", "-P", "/o", "-o",
        "t", "-f", "f", "-I", "2", "--retries", "1", "--concurrent-fragments", "2", "--no-playlist",
        "--embed-metadata", "--write-info-json", "http://a/v", "--list-formats"}},
      {fn::ProbeKind::metadata, kFfmpegOnly,
       {"--proxy", "http://p:1", "--cookies", "/c.txt", "-P", "/o", "-o", "t", "-f", "f", "-I", "2", "--retries",
        "1", "--concurrent-fragments", "2", "--no-playlist", "--embed-metadata", "--write-info-json", "http://a/v",
        "--skip-download", "--dump-single-json"}},
      {fn::ProbeKind::cookie, kBothTools,
       {"--js-runtimes", "deno:/opt/deno/bin/deno", "--proxy", "http://p:1", "--cookies", "/c.txt", "--simulate",
        "--playlist-end", "1", "http://a/v"}},
      {fn::ProbeKind::cookie, kNoTools, {"--proxy", "http://p:1", "--cookies", "/c.txt", "--simulate", "--playlist-end", "1", "http://a/v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(fn::to_string(c.kind)));
    auto r = fn::probe_argv(form(rich), c.ctx, c.kind);
    ASSERT_TRUE(std::holds_alternative<Argv>(r)) << std::get<fn::PlanError>(r).display();
    EXPECT_THAT(std::get<Argv>(r), ElementsAreArray(c.argv));
  }
}

TEST(NetworkProbeArgv, Refusals) {
  auto display = [](const TaskIntent& intent) {
    auto r = fn::probe_argv(intent, kNoTools, fn::ProbeKind::metadata);
    return std::holds_alternative<Argv>(r) ? std::string("<argv>") : std::get<fn::PlanError>(r).display();
  };
  EXPECT_EQ(display(TaskIntent::make_manual({"http://a"})), "Invalid form data: Probe only accepts form intents");
  EXPECT_EQ(display(form(R"({"url":" "})")), "Please enter a video URL");
  EXPECT_THAT(display(form(R"({"url":"u","verbose":1})")), testing::StartsWith("Invalid form data: "));
  for (auto kind : {fn::ProbeKind::formats, fn::ProbeKind::metadata, fn::ProbeKind::cookie}) {
    auto r = fn::probe_argv(form(R"({"url":" -o/tmp/x http://a"})"), kNoTools, kind);
    ASSERT_TRUE(std::holds_alternative<fn::PlanError>(r));
    EXPECT_EQ(std::get<fn::PlanError>(r).key, "backend.network.adapter.url_starts_with_dash");
  }
}

TEST(NetworkProbeKind, Reader) {
  EXPECT_EQ(*fn::read_probe_kind("formats"), fn::ProbeKind::formats);
  EXPECT_EQ(*fn::read_probe_kind("metadata"), fn::ProbeKind::metadata);
  EXPECT_EQ(*fn::read_probe_kind(Json::parse(R"({"cookie":null})")), fn::ProbeKind::cookie);
  for (const char* bad : {R"("Formats")", R"("")", "null", "1", R"({"cookie":1})", R"(["formats"])"})
    EXPECT_FALSE(fn::read_probe_kind(Json::parse(bad))) << bad;
}

TEST(NetworkProgress, Lines) {
  struct Case {
    std::string line;
    std::optional<double> percent;  // nullopt: no progress at all
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {"[download]  10.0% of 5.00MiB at 1.00MiB/s ETA 00:04\r[download]  20.0% of 5.00MiB\r", 20.0, "5.00MiB"},
      {"[download] 100% of   12.34MiB in 00:00:03 at 3.9MiB/s", 100.0, "12.34MiB in 00:00:03 at 3.9MiB/s"},
      {"[download]  12.5%", 12.5, std::nullopt},
      {"[download]  12.5% at 1MiB/s", 12.5, std::nullopt},
      {"[download]  12.5% of ", 12.5, std::nullopt},
      {"   [download]   0.1% of ~  3.00MiB", 0.1, "~  3.00MiB"},
      {"[download] -1.5e1% of x", -15.0, "x"},
      {"[download] 250% of x", 250.0, "x"},
      {"[download] Destination: /tmp/clip [x].mp4", std::nullopt, std::nullopt},
      {"[download] Destination: 50% off.mp4", std::nullopt, std::nullopt},
      {"[Download]  50.0% of 1MiB", std::nullopt, std::nullopt},
      {"[download]50.0% of 1MiB", std::nullopt, std::nullopt},
      {"[ffmpeg]  50.0% of 1MiB", std::nullopt, std::nullopt},
      {"[download]  50.0% of 1MiB\r[Merger] Merging formats", std::nullopt, std::nullopt},
      {"[download]  50.0% of 1MiB\r   \r", 50.0, "1MiB"},
      {"[download] inf% of x", std::nullopt, std::nullopt},
      {"[download] nan% of x", std::nullopt, std::nullopt},
      {"[download] 1.2.3% of x", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"\r\r", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = fn::parse_progress(c.line);
    if (!c.percent) {
      EXPECT_FALSE(p) << c.line;
      continue;
    }
    ASSERT_TRUE(p) << c.line;
    EXPECT_EQ(p->percent, c.percent) << c.line;
    EXPECT_EQ(p->detail, c.detail) << c.line;
  }
}

TEST(NetworkTrim, UnicodeWhiteSpace) {
  EXPECT_EQ(base::trim("\xE3\x80\x80\xC2\xA0 \t a b \xE2\x80\xA8\xC2\x85"), "a b");
  EXPECT_EQ(base::trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not white space
  EXPECT_TRUE(base::is_blank("\xE2\x80\x83\r\n"));
  EXPECT_FALSE(base::is_blank("\xff"));
  // A URL wrapped in ideographic spaces is still refused for its dash.
  auto r = fn::plan(form("{\"url\":\"\xE3\x80\x80-x\"}"), kNoTools);
  ASSERT_TRUE(std::holds_alternative<fn::PlanError>(r));
  EXPECT_EQ(std::get<fn::PlanError>(r).key, "backend.network.adapter.url_starts_with_dash");
}

TEST(NetworkRedaction, HandEditedCredentialOptionsAndHeaders) {
  struct Case {
    Argv in;
    Argv out;
  };
  const Case cases[] = {
      {{"-u", "me", "-p", "pw", "URL"}, {"-u", "me", "-p", "***", "URL"}},
      {{"--password", "pw"}, {"--password", "***"}},
      {{"--password=pw"}, {"--password=***"}},
      {{"--video-password", "pw"}, {"--video-password", "***"}},
      {{"--video-password=pw"}, {"--video-password=***"}},
      {{"--ap-password", "pw"}, {"--ap-password", "***"}},
      {{"--ap-password=pw"}, {"--ap-password=***"}},
      {{"--client-certificate-password", "pw"}, {"--client-certificate-password", "***"}},
      {{"--client-certificate-password=pw"}, {"--client-certificate-password=***"}},
      {{"-2", "123456"}, {"-2", "***"}},
      {{"--twofactor", "123456"}, {"--twofactor", "***"}},
      {{"--twofactor=123456"}, {"--twofactor=***"}},
      {{"--add-header", "Cookie: a=b; c=d"}, {"--add-header", "Cookie: ***"}},
      {{"--add-header", "authorization:Bearer t"}, {"--add-header", "authorization:***"}},
      {{"--add-header=Proxy-Authorization: Basic x"}, {"--add-header=Proxy-Authorization: ***"}},
      {{"--add-header=Cookie:a=b"}, {"--add-header=Cookie:***"}},
      {{"--add-header", "Referer: https://h/"}, {"--add-header", "Referer: https://h/"}},
      {{"--add-header", "X-Cookie-Note: v"}, {"--add-header", "X-Cookie-Note: v"}},
      {{"--ap-username", "me", "--username", "me"}, {"--ap-username", "me", "--username", "me"}},
  };
  for (const auto& c : cases) EXPECT_THAT(fn::redact_argv(c.in), ElementsAreArray(c.out)) << c.in.front();
  auto stored = fn::sanitize_intent(TaskIntent::make_manual({"--video-password", "pw", "URL"}));
  EXPECT_THAT(stored.argv, ElementsAreArray(Argv{"--video-password", "***", "URL"}));
}

TEST(NetworkPlan, PreviewRefusesANulInAnyArgumentAndALineBreakInTheLink) {
  using namespace std::string_literals;
  const std::string refused = core::translate_message("backend.task.controlCharacter");
  const core::adapter::ToolLookup no_tools{
      [](core::deps::ToolName) { return std::optional<std::filesystem::path>(); }, [] { return std::string(); }, {}};
  auto preview_error = [&](const TaskIntent& intent) {
    auto r = fn::network_preview(intent, no_tools);
    return r ? std::string("<planned>") : r.error();
  };
  Json nul_url = Json::object();
  nul_url["url"] = "https://h/v\0--exec=x"s;
  nul_url["mode"] = "video";
  Json crlf_url = {{"url", "https://h/v\r\nx"}, {"mode", "video"}};
  Json crlf_bare = {{"url", "h.example/v\nx"}, {"mode", "video"}};
  Json nul_template = {{"url", "https://h/v"}, {"mode", "video"}, {"outputTemplate", "a\0b"s}};
  EXPECT_EQ(preview_error(TaskIntent::make_form(nul_url)), refused);
  EXPECT_EQ(preview_error(TaskIntent::make_form(crlf_url)), refused);
  EXPECT_EQ(preview_error(TaskIntent::make_form(crlf_bare)), refused);
  EXPECT_EQ(preview_error(TaskIntent::make_form(nul_template)), refused);
  EXPECT_EQ(preview_error(TaskIntent::make_manual({"-f", "b\0est"s, "https://h/v"})), refused);
  EXPECT_EQ(preview_error(TaskIntent::make_manual({"https://h/v\nx"})), refused);
  EXPECT_EQ(preview_error(form(R"({"url":"https://h/v\n","mode":"video"})")), "<planned>");  // trimmed away
  // An address without a scheme is no link to the argument check: reading
  // the form refuses its line break.
  EXPECT_EQ(plan_error(TaskIntent::make_form(crlf_bare)), refused);
  auto probe = fn::probe_argv(TaskIntent::make_form(crlf_url), kNoTools, fn::ProbeKind::metadata);
  EXPECT_TRUE(std::holds_alternative<fn::PlanError>(probe));
  auto probe_template = fn::probe_argv(TaskIntent::make_form(nul_template), kNoTools, fn::ProbeKind::formats);
  ASSERT_TRUE(std::holds_alternative<fn::PlanError>(probe_template));
  EXPECT_EQ(std::get<fn::PlanError>(probe_template).display(), refused);
}
