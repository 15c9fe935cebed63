// The web-video commands against Debian's yt-dlp and ffmpeg, a loopback HTTP
// server, a real task hub over a real SQLite file, and a host that records
// every event.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <condition_variable>
#include <future>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/deps/resolve.hpp"
#include "core/language.hpp"
#include "core/process/probe.hpp"
#include "core/runtime.hpp"
#include "core/adapter.hpp"
#include "core/settings.hpp"
#include "core/task/hub.hpp"
#include "core/task/sink.hpp"
#include "core/task/store.hpp"
#include "features/network/commands.hpp"
#include "features/network/http_fixture.hpp"
#include "support/files.hpp"
#include "support/env.hpp"
#include "support/process_group.hpp"
#include "support/recording_host.hpp"
#include "support/run_on_runtime.hpp"

namespace fn = features::network;
namespace fs = std::filesystem;
using base::Json;
using core::task::TaskIntent;
using core::deps::ToolName;

namespace {

using kelvaro_test::RecordingHost;

// Walks the events in arrival order and keeps overwriting, so the result is the latest status of
// the task. An id with no "changed" event yet gives an empty string, which finished() treats as
// still going.
std::string status_of(const std::vector<std::pair<std::string, Json>>& events, const std::string& id) {
  std::string status;
  for (const auto& [name, payload] : events) {
    if (name != "task-event" || payload["type"] != "changed") continue;
    if (payload["data"]["id"] == id) status = payload["data"]["status"].get<std::string>();
  }
  return status;
}

using Events = std::vector<std::pair<std::string, Json>>;

// Matches on data.taskId, whereas "changed" payloads are matched on data.id by the helpers that
// read them. Use this one for per-task streams such as "progress" and "log". Just the data part is
// returned, in arrival order.
std::vector<Json> events_in(const Events& events, const std::string& id, const std::string& type) {
  std::vector<Json> out;
  for (const auto& [name, payload] : events)
    if (name == "task-event" && payload["type"] == type && payload["data"]["taskId"] == id)
      out.push_back(payload["data"]);
  return out;
}

// The three end states. "queued", "running" and the empty string of an unseen task all count as
// unfinished, so a wait may start before the first event arrives.
bool finished(const std::string& status) {
  return status == "success" || status == "failed" || status == "canceled";
}

using kelvaro_test::read_file;

// A small real media file: two seconds of test picture and tone.
const std::string& media_bytes() {
  // A function-local static: ffmpeg encodes the clip on first use, and later cases in the same
  // process share the bytes.
  static const std::string bytes = [] {
    auto dir = kelvaro_test::fresh_dir("media-src");
    auto out = dir / "clip.mp4";
    core::process::ProbeOptions opts;
    // The clip carries one video and one audio stream, which the audio case relies on. With
    // +faststart the index sits at the front of the file, so a reader need not reach the end to
    // find it.
    opts.args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=3:size=320x240:rate=25",
                 "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:v", "mpeg4", "-q:v", "3", "-c:a", "aac",
                 "-shortest", "-movflags", "+faststart", out.string()};
    auto r = core::process::run_probe_blocking("/usr/bin/ffmpeg", opts);
    // An empty string is the failure signal; SetUp turns it into a fatal failure before anything
    // else is built.
    if (!r || !r->success()) return std::string();
    return read_file(out);
  }();
  return bytes;
}

using kelvaro_test::run_on_runtime;
using kelvaro_test::live_processes_with;

// Tools as the tool manager finds them, with yt-dlp optionally taken away.
core::adapter::ToolLookup tools_for(const core::AppHandle& app, bool with_ytdlp = true) {
  auto tools = core::adapter::system_tools(app);
  if (!with_ytdlp) {
    // The original resolver is copied out before the member is replaced. Calling tools.resolve
    // from inside the new lambda would not reach it, and capturing by value keeps it alive after
    // this function returns.
    auto inner = tools.resolve;
    tools.resolve = [inner](ToolName t) -> std::optional<fs::path> {
      if (t == ToolName::YtDlp) return std::nullopt;
      return inner(t);
    };
  }
  return tools;
}

// Each case gets its own server, recording host, directory, database and hub. Work goes in through
// submit(), comes back as events on host_, and the helpers below read those events. Members are
// destroyed in reverse order, so the hub goes before the app handle, the host and the server it
// works with.
class NetworkCommands : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here or further down makes gtest skip the test body but still run TearDown,
    // which is why TearDown checks hub_ first.
    ASSERT_FALSE(media_bytes().empty()) << "ffmpeg could not make the test clip";
    host_ = std::make_shared<RecordingHost>();
    // The host must be in place before the sink and the hub are built from app_ below, since the
    // tests learn about task progress through it.
    app_.host = host_;
    root_ = kelvaro_test::fresh_dir("network");
    // Cases that set a proxy in the settings must not leave it to the next
    // case of the same process (its port is gone by then).
    ASSERT_TRUE(core::settings::persist_app_settings(app_, core::settings::AppSettings{}));
    auto store = core::task::TaskStore::open(root_ / "tasks.db");
    ASSERT_TRUE(store) << store.error();
    // The hub takes over the opened store. The sink is what turns task changes into the
    // "task-event" entries that the helpers search for.
    hub_.emplace(core::task::TaskHub::create(std::move(store).value(),
                                             std::make_shared<core::task::UiEventSink>(app_), 3, 4,
                                             root_ / "logs", app_));
  }

  void TearDown() override {
    // Empty when SetUp stopped before the hub was created.
    if (hub_) {
      hub_->cancel_all();
      // Let canceled tasks end before the server and directories go away.
      host_->wait_until([&](const auto& events) {
        // Each submitted id must have reached an end state. With nothing submitted the loop is
        // skipped and the wait is satisfied at once.
        for (const auto& id : submitted_)
          if (!finished(status_of(events, id))) return false;
        return true;
      });
    }
  }

  // Sends a form through the real command and returns the task id, or an empty string after
  // recording a failure. EXPECT is used because gtest's ASSERT macros need a function returning
  // void.
  std::string submit(const Json& form) {
    auto r = fn::network_submit(*hub_, TaskIntent::make_form(form), tools_for(app_));
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    auto id = (*r)["taskId"].get<std::string>();
    // TearDown waits for exactly these ids, so a task started without this helper would not be
    // waited for.
    submitted_.push_back(id);
    return id;
  }

  // The status is read again after the wait, so if the wait ends without an end state the caller
  // sees the last known status, such as "running", in its failure message.
  std::string wait_finished(const std::string& id) {
    host_->wait_until([&](const auto& events) { return finished(status_of(events, id)); });
    return status_of(host_->events(), id);
  }

  // The full sequence of statuses, repeats included, for checking the order of transitions.
  std::vector<std::string> statuses(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& [name, payload] : host_->events())
      if (name == "task-event" && payload["type"] == "changed" && payload["data"]["id"] == id)
        out.push_back(payload["data"]["status"]);
    return out;
  }

  // The data of the newest "changed" event, which describes the whole task: title, paths, exit
  // code, log path. It is a null Json when the task has sent none.
  Json last_envelope(const std::string& id) {
    Json env;
    for (const auto& [name, payload] : host_->events())
      if (name == "task-event" && payload["type"] == "changed" && payload["data"]["id"] == id)
        env = payload["data"];
    return env;
  }

  std::vector<Json> events_of(const std::string& id, const std::string& type) {
    return events_in(host_->events(), id, type);
  }

  // Declared first and therefore destroyed last, after the hub whose downloads talk to it.
  network_test::HttpFixture server_;
  std::shared_ptr<RecordingHost> host_;
  core::AppHandle app_;
  fs::path root_;
  // Optional because it can be built only once SetUp has opened the store.
  std::optional<core::task::TaskHub> hub_;
  std::vector<std::string> submitted_;
};

// Lists direct entries, without descending, in whatever order the file system gives. A directory
// that was never created counts as empty.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

}  // namespace

TEST_F(NetworkCommands, VideoDownloadRunsToSuccessWithLiveProgressAndALog) {
  // Slow enough that yt-dlp redraws its progress many times.
  server_.add("/clip.mp4", {media_bytes(), "video/mp4", 8 * 1024, std::chrono::milliseconds(60)});
  // Atomic because the hook below may count on another thread than the one that reads the total.
  std::atomic<int> progress_while_sending{0};
  host_->on_task_event = [&](const Json& ev) {
    // An event counts only while the server has not yet finished sending the body once. Progress
    // reported in one burst after the download would leave the counter at zero.
    if (ev["type"] == "progress" && server_.completed("/clip.mp4") == 0) ++progress_while_sending;
  };
  auto out = kelvaro_test::fresh_dir("video-out");
  auto id = submit({{"url", server_.url("/clip.mp4")}, {"outputDirectory", out.string()}});
  ASSERT_FALSE(id.empty());

  ASSERT_EQ(wait_finished(id), "success") << read_file(last_envelope(id)["logPath"].get<std::string>());
  auto seen = statuses(id);
  // Guards the index below: queued, running and success make three entries at the least, and
  // progress may add more "changed" events between them.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), "queued");
  EXPECT_EQ(seen[1], "running");
  EXPECT_EQ(seen.back(), "success");

  auto env = last_envelope(id);
  EXPECT_EQ(env["feature"], "network");
  EXPECT_EQ(env["pool"], "download");
  EXPECT_EQ(env["tool"], "yt-dlp");
  EXPECT_EQ(env["title"], "Download " + server_.url("/clip.mp4"));
  EXPECT_EQ(env["workingDir"], out.string());
  // The envelope names the chosen folder, not the file, whose name yt-dlp picks from its own
  // template.
  EXPECT_EQ(env["outputPaths"], Json::array({out.string()}));
  EXPECT_EQ(env["exitCode"], 0);

  // The media file, complete, in the chosen folder.
  auto files = files_in(out);
  // Exactly one entry also proves that no partial or temporary file was left beside the result.
  ASSERT_EQ(files.size(), 1u) << "left: " << testing::PrintToString(files);
  EXPECT_EQ(files[0].extension(), ".mp4");
  // The bytes cannot be compared directly: the command carries --embed-metadata, so the file is
  // rewritten after the download. Half the source size is a loose lower bound that still catches a
  // badly truncated file.
  EXPECT_GE(fs::file_size(files[0]), media_bytes().size() / 2);

  // Progress arrived while the body was still on its way, not only at the end.
  auto progress = events_of(id, "progress");
  EXPECT_GE(progress_while_sending.load(), 2) << progress.size() << " progress events in all";
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["progress"]["percent"], 100.0);

  // The log file holds yt-dlp's own lines.
  auto log = read_file(env["logPath"].get<std::string>());
  EXPECT_THAT(log, testing::HasSubstr("[download]"));
  // Lines in the log file carry the stream they came from as a tag, here next to yt-dlp's own
  // "[download]" prefix.
  EXPECT_THAT(log, testing::HasSubstr("[stdout]"));
  EXPECT_FALSE(events_of(id, "log").empty());
}

TEST_F(NetworkCommands, AudioModeExtractsTheSoundTrack) {
  server_.add("/song.mp4", {media_bytes(), "video/mp4", 32 * 1024, std::chrono::milliseconds(10)});
  auto out = kelvaro_test::fresh_dir("audio-out");
  auto id = submit({{"url", server_.url("/song.mp4")}, {"mode", "audio"}, {"outputDirectory", out.string()}});
  ASSERT_EQ(wait_finished(id), "success") << read_file(last_envelope(id)["logPath"].get<std::string>());
  EXPECT_EQ(last_envelope(id)["title"], "Download audio " + server_.url("/song.mp4"));
  auto files = files_in(out);
  ASSERT_EQ(files.size(), 1u) << testing::PrintToString(files);
  // The exact audio extension is left open; it is enough that the downloaded video container is
  // gone.
  EXPECT_NE(files[0].extension(), ".mp4");
  // What is left is sound only.
  core::process::ProbeOptions opts;
  // ffprobe prints one line per stream, and p=0 drops the section name. The source clip would give
  // a "video" and an "audio" line, so a lone "audio" line shows the picture was removed.
  opts.args = {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", files[0].string()};
  auto probe = core::process::run_probe_blocking("/usr/bin/ffprobe", opts);
  ASSERT_TRUE(probe && probe->success());
  EXPECT_EQ(probe->out, "audio\n");
}

TEST_F(NetworkCommands, MissingServerFileFailsWithTheExitSummary) {
  // The path was never added to the server, so yt-dlp gets a 404 and exits with code 1.
  auto id = submit({{"url", server_.url("/gone.mp4")}, {"outputDirectory", kelvaro_test::fresh_dir("404").string()}});
  ASSERT_EQ(wait_finished(id), "failed");
  auto env = last_envelope(id);
  EXPECT_EQ(env["exitCode"], 1);
  auto log = read_file(env["logPath"].get<std::string>());
  EXPECT_THAT(log, testing::HasSubstr("404"));
  EXPECT_THAT(log, testing::HasSubstr("[system] Process exited (exit code 1) → failed"));
  // yt-dlp's own complaint also reached the page.
  bool told = false;
  // Both conditions must hold on the same line, so a 404 on stdout or some unrelated stderr line
  // does not count.
  for (const auto& l : events_of(id, "log"))
    told |= l["stream"] == "stderr" && l["line"].get<std::string>().find("404") != std::string::npos;
  EXPECT_TRUE(told);
}

TEST_F(NetworkCommands, CancelDuringASlowDownloadLeavesNoYtDlpBehind) {
  // About 30 seconds of body: the cancel lands in the middle.
  server_.add("/slow-cancel.mp4", {media_bytes(), "video/mp4", 2 * 1024, std::chrono::milliseconds(200)});
  auto out = kelvaro_test::fresh_dir("cancel-out");
  auto id = submit({{"url", server_.url("/slow-cancel.mp4")}, {"outputDirectory", out.string()}});
  // The first progress event shows that yt-dlp is running and receiving data. Cancelling earlier
  // could hit a task that is still queued, and the process check below would then find nothing.
  ASSERT_TRUE(host_->wait_until([&](const Events& events) { return !events_in(events, id, "progress").empty(); }));
  // This path is used by no other case, so the count cannot pick up a yt-dlp started elsewhere in
  // this file.
  const auto marker = server_.url("/slow-cancel.mp4");
  EXPECT_EQ(live_processes_with(marker), 1);

  hub_->cancel(id);
  ASSERT_EQ(wait_finished(id), "canceled");
  // The body was never sent in full, so the download was really cut short rather than finishing
  // just before the cancel.
  EXPECT_EQ(server_.completed("/slow-cancel.mp4"), 0);
  int left = 0;
  // Polls up to 300 times with 100 ms between tries, about 30 seconds at worst, and stops as soon
  // as the count is zero.
  for (int i = 0; i < 300; ++i) {  // a killed child may linger a moment before it is reaped
    left = live_processes_with(marker);
    if (left == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(left, 0);
}

TEST_F(NetworkCommands, ProxyPasswordNeverAppearsInClear) {
  // The server is its own proxy: yt-dlp sends absolute-form requests to it.
  server_.add("/proxied.mp4", {media_bytes(), "video/mp4", 64 * 1024, std::chrono::milliseconds(5)});
  const std::string secret = "s3cr3tPw0rd";
  // The same credentials go into both the settings and the form, so a leak from either source
  // would be found.
  const std::string proxy = "http://agent:" + secret + "@127.0.0.1:" + std::to_string(server_.port());
  core::settings::AppSettings settings;
  settings.proxy = proxy;
  ASSERT_TRUE(core::settings::persist_app_settings(app_, settings));

  // Verbose is on purpose: yt-dlp's debug output includes its command line, which is where the
  // proxy address would surface in the log.
  Json form = {{"url", server_.url("/proxied.mp4")}, {"proxy", proxy}, {"verbose", true},
               {"outputDirectory", kelvaro_test::fresh_dir("proxy-out").string()}};
  auto preview = fn::network_preview(TaskIntent::make_form(form), tools_for(app_));
  ASSERT_TRUE(preview) << preview.error();
  // What is shown is masked; only the list that will actually run keeps it.
  EXPECT_EQ((*preview)["display"].get<std::string>().find(secret), std::string::npos);
  EXPECT_EQ(base::dump_json((*preview)["argvRedacted"]).find(secret), std::string::npos);
  // The real argument list must keep the password, otherwise the proxy login would fail. Anything
  // that displays or stores a command has to use the redacted form.
  EXPECT_NE(base::dump_json((*preview)["argv"]).find(secret), std::string::npos);

  auto id = submit(form);
  ASSERT_EQ(wait_finished(id), "success") << read_file(last_envelope(id)["logPath"].get<std::string>());
  // The download really went through the proxy.
  bool proxied = false;
  for (const auto& r : server_.requests()) proxied |= r.rfind("GET http://", 0) == 0;
  EXPECT_TRUE(proxied);

  auto env = last_envelope(id);
  // The intent kept with the task has its proxy blanked rather than masked.
  EXPECT_EQ(env["intent"]["data"]["proxy"], "");
  auto log = read_file(env["logPath"].get<std::string>());
  EXPECT_THAT(log, testing::HasSubstr("[debug]"));  // verbose output reached the log
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  // Covers every event of any name, not just those of this task.
  for (const auto& [name, payload] : host_->events())
    EXPECT_EQ(base::dump_json(payload).find(secret), std::string::npos) << base::dump_json(payload);

  auto snapshot = run_on_runtime(hub_->snapshot());
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(base::dump_json(core::task::to_json(snapshot)).find(secret), std::string::npos);
  // The SQLite file itself.
  EXPECT_EQ(read_file(root_ / "tasks.db").find(secret), std::string::npos);
}

TEST_F(NetworkCommands, WithoutYtDlpNothingIsQueuedButThePreviewWorks) {
  // The message locale is shared by the whole process. This case switches it twice and puts "en"
  // back, because other cases compare English texts.
  core::language::set_message_locale("en");
  Json form = {{"url", server_.url("/clip.mp4")}};
  auto tools = tools_for(app_, /*with_ytdlp=*/false);
  auto r = fn::network_submit(*hub_, TaskIntent::make_form(form), tools);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "yt-dlp not found, please install it on the dependencies page first");
  core::language::set_message_locale("zh-CN");
  auto zh = fn::network_submit(*hub_, TaskIntent::make_form(form), tools);
  EXPECT_EQ(zh.error(), "未找到 yt-dlp，请先在依赖页安装");
  // Plan errors win over the missing tool.
  auto blank = fn::network_submit(*hub_, TaskIntent::make_form({{"url", " "}}), tools);
  EXPECT_EQ(blank.error(), "请填写视频地址");
  core::language::set_message_locale("en");

  auto probe = run_on_runtime(fn::network_probe(app_, TaskIntent::make_form(form), fn::ProbeKind::formats, tools));
  EXPECT_EQ(probe.error(), "yt-dlp not found, please install it on the dependencies page first");

  auto preview = fn::network_preview(TaskIntent::make_form(form), tools);
  ASSERT_TRUE(preview) << preview.error();
  // A blank folder is shown as the default one it runs in.
  const auto downloads = core::adapter::quote((fs::path(std::getenv("HOME")) / "Downloads" / "Kelvaro").string());
  // The preview needs no yt-dlp on the machine: the command is displayed under its plain name, and
  // the folder goes through the same quoting as the other arguments.
  EXPECT_THAT((*preview)["display"].get<std::string>(), testing::StartsWith("yt-dlp -P " + downloads + " -o "));

  // A refused submit leaves no trace: no row in the hub and, below, no task event.
  EXPECT_TRUE(run_on_runtime(hub_->snapshot()).empty());
  for (const auto& [name, payload] : host_->events()) EXPECT_NE(name, "task-event");
}

TEST_F(NetworkCommands, PreviewShowsTheResolvedFfmpegAndQuotesArguments) {
  // This overload takes the app handle and finds the tools itself, so the expected ffmpeg path is
  // resolved through the same app below.
  auto r = fn::network_preview(app_, TaskIntent::make_form({{"url", "http://127.0.0.1/a b.mp4"}}));
  ASSERT_TRUE(r) << r.error();
  auto ffmpeg = core::deps::resolve_tool(app_, ToolName::Ffmpeg);
  ASSERT_TRUE(ffmpeg);
  const auto downloads = core::adapter::quote((fs::path(std::getenv("HOME")) / "Downloads" / "Kelvaro").string());
  // Only arguments that need it are quoted: the name template and the link contain spaces, the
  // flags stay bare. The --ffmpeg-location pair comes after the link.
  EXPECT_EQ((*r)["display"],
            "yt-dlp -P " + downloads +
                " -o '%(title)s [%(id)s].%(ext)s' --retries 10 --concurrent-fragments 4 --embed-metadata "
            "'http://127.0.0.1/a b.mp4' --ffmpeg-location " +
                ffmpeg->path.string());
  // Without a secret in the form, redaction changes nothing.
  EXPECT_EQ((*r)["argv"], (*r)["argvRedacted"]);
  // rfind with position 0 is a "starts with" test. It fixes the key order too: "display" has to be
  // written first.
  EXPECT_EQ(base::dump_json(*r).rfind("{\"display\":", 0), 0u);
}

TEST_F(NetworkCommands, SubmitRefusesALinkThatLooksLikeAnOption) {
  // The leading space matters: the link is still recognised as an option behind it. Passed on as
  // it is, --exec would make yt-dlp run a command.
  auto r = fn::network_submit(*hub_, TaskIntent::make_form({{"url", " --exec=touch /tmp/x"}}), tools_for(app_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The video URL must not begin with \"-\"");
  EXPECT_TRUE(run_on_runtime(hub_->snapshot()).empty());
}

TEST_F(NetworkCommands, FormatsAndMetadataProbesAnswerFromTheServer) {
  server_.add("/probe.mp4", {media_bytes(), "video/mp4", 0, std::chrono::milliseconds(0)});
  // Audio mode is set, yet the metadata below still reports "mp4": the probe describes the source,
  // not what a download would convert it to.
  Json form = {{"url", server_.url("/probe.mp4")}, {"mode", "audio"}};
  auto formats = run_on_runtime(fn::network_probe(app_, TaskIntent::make_form(form), fn::ProbeKind::formats));
  ASSERT_TRUE(formats) << formats.error();
  ASSERT_TRUE(formats->is_string());
  EXPECT_THAT(formats->get<std::string>(), testing::HasSubstr("probe"));
  EXPECT_THAT(formats->get<std::string>(), testing::HasSubstr("mp4"));

  auto metadata = run_on_runtime(fn::network_probe(app_, TaskIntent::make_form(form), fn::ProbeKind::metadata));
  ASSERT_TRUE(metadata) << metadata.error();
  Json doc;
  // The answer is a string holding yt-dlp's JSON document, not a parsed object, so it has to be
  // parsed here.
  ASSERT_TRUE(base::parse_json(metadata->get<std::string>(), doc)) << metadata->get<std::string>();
  EXPECT_EQ(doc["ext"], "mp4");
  EXPECT_EQ(doc["webpage_url"], server_.url("/probe.mp4"));

  // A probe writes nothing: no task, no event, nothing downloaded.
  EXPECT_TRUE(run_on_runtime(hub_->snapshot()).empty());
  // Stricter than looking for task events: the host must have received nothing at all.
  EXPECT_TRUE(host_->events().empty());
}

TEST_F(NetworkCommands, ProbesUseTheProxyOfTheSettings) {
  server_.add("/via-proxy.mp4", {media_bytes(), "video/mp4", 0, std::chrono::milliseconds(0)});
  core::settings::AppSettings settings;
  // Padded: the probe hands yt-dlp the trimmed value.
  settings.proxy = "  http://127.0.0.1:" + std::to_string(server_.port()) + "  ";
  ASSERT_TRUE(core::settings::persist_app_settings(app_, settings));
  // The form names no proxy, so the one in the settings is what applies.
  auto r = run_on_runtime(fn::network_probe(app_, TaskIntent::make_form({{"url", server_.url("/via-proxy.mp4")}}),
                                            fn::ProbeKind::metadata));
  ASSERT_TRUE(r) << r.error();
  bool proxied = false;
  // Matching the whole address right after "GET " shows two things at once: the request came in
  // proxy form, and the padding around the setting did not end up in it.
  for (const auto& req : server_.requests()) proxied |= req.rfind("GET " + server_.url("/via-proxy.mp4"), 0) == 0;
  EXPECT_TRUE(proxied) << "yt-dlp went through the proxy of the settings";
}

TEST_F(NetworkCommands, ProbeFailuresAnswerTheErrorTail) {
  auto missing = run_on_runtime(
      fn::network_probe(app_, TaskIntent::make_form({{"url", server_.url("/nothing.mp4")}}), fn::ProbeKind::metadata));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), testing::HasSubstr("404"));
  // The message starts at yt-dlp's error line, without whatever it printed earlier.
  EXPECT_THAT(missing.error(), testing::StartsWith("ERROR"));

  // A cookie file that does not exist: yt-dlp refuses it before any request.
  auto cookie = run_on_runtime(fn::network_probe(
      app_, TaskIntent::make_form({{"url", server_.url("/x.mp4")}, {"cookiesFile", (root_ / "none.txt").string()}}),
      fn::ProbeKind::cookie));
  ASSERT_FALSE(cookie);
  EXPECT_FALSE(cookie.error().empty());

  // A probe builds its command from form fields, so a raw argument list is refused, even when it
  // asks for the same thing with -F.
  auto manual = run_on_runtime(fn::network_probe(app_, TaskIntent::make_manual({"-F", "x"}), fn::ProbeKind::formats));
  EXPECT_EQ(manual.error(), "Invalid form data: Probe only accepts form intents");
  core::language::set_message_locale("zh-CN");
  auto manual_zh =
      run_on_runtime(fn::network_probe(app_, TaskIntent::make_manual({"-F", "x"}), fn::ProbeKind::formats));
  // The locale goes back to "en" before the next check, which expects an English message.
  core::language::set_message_locale("en");
  EXPECT_EQ(manual_zh.error(), "表单数据无效: 查询只接受表单意图");
  // Probes apply the same rule to links as submit does, with the same message.
  auto dash = run_on_runtime(fn::network_probe(app_, TaskIntent::make_form({{"url", "-F"}}), fn::ProbeKind::cookie));
  EXPECT_EQ(dash.error(), "The video URL must not begin with \"-\"");
}

TEST_F(NetworkCommands, CookieProbeChecksAReachablePage) {
  server_.add("/page.mp4", {media_bytes(), "video/mp4", 0, std::chrono::milliseconds(0)});
  auto cookies = root_ / "cookies.txt";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // yt-dlp reads it. The entry has seven tab-separated fields: domain, subdomain flag, path,
  // secure flag, expiry, name and value; an expiry of 0 marks a session cookie.
  std::ofstream(cookies) << "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tabc\n";
  auto r = run_on_runtime(fn::network_probe(
      app_, TaskIntent::make_form({{"url", server_.url("/page.mp4")}, {"cookiesFile", cookies.string()}}),
      fn::ProbeKind::cookie));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_string());
  // --simulate: nothing was downloaded to the working directory.
  EXPECT_FALSE(fs::exists(fs::current_path() / "page [page].mp4"));
}
