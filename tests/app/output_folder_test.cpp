// Where downloads land when the output folder is left blank, through the
// real headless host with Debian's yt-dlp and aria2c against a loopback
// server: the settings' default folder while it exists, else the Kelvaro
// folder in Downloads, else the host's own working directory. The preview
// shows the folder that will be used, the stored record keeps the field as
// the user left it, and a hand-edited yt-dlp list runs in that folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "core/process/probe.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/headless_process.hpp"
#include "support/http_fixture.hpp"

namespace fs = std::filesystem;
using base::Json;
using kelvaro_test::Headless;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

namespace {

// Two seconds of test picture and tone, made once by Debian's ffmpeg.
const std::string& clip_bytes() {
  static const std::string bytes = [] {
    auto out = kelvaro_test::fresh_dir("clip-src") / "clip.mp4";
    core::process::ProbeOptions opts;
    opts.args = {"-hide_banner", "-loglevel", "error", "-f",     "lavfi", "-i",   "testsrc=duration=2:size=160x120:rate=25",
                 "-f",           "lavfi",     "-i",    "sine=frequency=440:duration=2", "-c:v", "mpeg4", "-c:a", "aac",
                 "-shortest",    "-movflags", "+faststart", out.string()};
    auto r = core::process::run_probe_blocking("/usr/bin/ffmpeg", opts);
    if (!r || !r->success()) return std::string();
    return kelvaro_test::read_file(out);
  }();
  return bytes;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The text of the first system line of a task's log.
std::string first_system_line(const Json& record) {
  std::istringstream log(kelvaro_test::read_file(record["logPath"].get<std::string>()));
  for (std::string line; std::getline(log, line);) {
    auto at = line.find("][system] ");
    if (at != std::string::npos) return line.substr(at + 10);
  }
  return {};
}

Json record_of(const Json& snapshot, const std::string& id) {
  for (const auto& t : snapshot["ok"])
    if (t["id"] == id) return t;
  return Json();
}

// The task list once every one of `ids` has ended (polled for at most a
// minute; the last list when they have not).
template <typename Ids>
Json snapshot_when_ended(Headless& h, int& rid, const Ids& ids) {
  Json snapshot;
  for (int i = 0; i < 600; ++i) {
    snapshot = h.call(rid++, "tasks_snapshot");
    bool done = true;
    for (const auto& id : ids) {
      auto s = kelvaro_test::status_of(snapshot, id);
      if (s != "success" && s != "failed" && s != "canceled") done = false;
    }
    if (done) break;
    std::this_thread::sleep_for(100ms);
  }
  return snapshot;
}

struct Case {
  const char* name;
  std::string field;            // the form's outputDirectory
  bool set_default = false;     // the settings name a folder of their own
  bool remove_default = false;  // ... which is removed after saving
  bool no_downloads = false;    // the Downloads folder cannot hold "Kelvaro"
};

}  // namespace

TEST(OutputFolder, BlankFolderFollowsTheDefaultInForce) {
  ASSERT_FALSE(clip_bytes().empty()) << "ffmpeg could not make the test clip";
  kelvaro_test::HttpFixture server;
  server.add("/clip.mp4", {clip_bytes(), "video/mp4"});
  server.add("/file.bin", {std::string(150000, 'k'), "application/octet-stream"});

  const Case cases[] = {
      {"blank", ""},
      {"blanks only", " \t\u3000 "},
      {"settings default set", "", true},
      {"set but removed since", "  ", true, true},
      {"Downloads unknown", "", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto home = kelvaro_test::fresh_dir("home");
    auto launch_dir = kelvaro_test::fresh_dir("launch");
    const fs::path kelvaro = home / "Downloads" / "Kelvaro";
    if (c.no_downloads) kelvaro_test::write_file(home / "Downloads", "not a folder");
    // The host starts in a folder of its own, the one a desktop launcher
    // would give it.
    Headless::Options options;
    options.wrapper = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", launch_dir.string()};
    Headless h(home, options);
    int rid = 1;

    fs::path chosen = home / "chosen folder";
    fs::path expected = c.no_downloads ? launch_dir : kelvaro;
    if (c.set_default) {
      fs::create_directories(chosen);
      Json saved = h.call(rid++, "save_app_settings",
                          {{"settings", {{"defaultOutputDirectory", chosen.string()}, {"proxy", nullptr},
                                         {"cookieFiles", Json::array()}}}});
      ASSERT_TRUE(saved.contains("ok")) << base::dump_json(saved);
      if (c.remove_default)
        fs::remove(chosen);
      else
        expected = chosen;
    }
    const bool resolved = !c.no_downloads;
    // The settings answer names the folder in force, for the page's hints.
    EXPECT_EQ(h.call(rid++, "app_settings")["ok"]["effectiveOutputDirectory"],
              resolved ? Json(expected.string()) : Json(nullptr));

    // The previews show the folder the task will get: the value after the
    // tool's folder option, or no such option when there is no folder.
    auto folder_option = [&](const char* cmd, const Json& form, const char* option) -> std::optional<std::string> {
      Json preview = h.call(rid++, cmd, {{"intent", {{"type", "form"}, {"data", form}}}});
      EXPECT_TRUE(preview.contains("ok")) << cmd << ": " << base::dump_json(preview);
      const auto& argv = preview["ok"]["argv"];
      auto at = std::find(argv.begin(), argv.end(), option);
      if (at == argv.end() || std::next(at) == argv.end()) return std::nullopt;
      return std::next(at)->get<std::string>();
    };
    const auto shown = resolved ? std::optional<std::string>(expected.string()) : std::nullopt;
    Json video_form{{"url", server.url("/clip.mp4")}, {"outputDirectory", c.field}};
    EXPECT_EQ(folder_option("network_preview", video_form, "-P"), shown);
    Json bili_form{{"url", "https://www.bilibili.com/video/BV1xx411c7mD"}, {"outputDirectory", c.field}};
    EXPECT_EQ(folder_option("bilibili_preview", bili_form, "--work-dir"), shown);

    // Three tasks: the yt-dlp form, a hand-edited yt-dlp list and an aria2c
    // link.
    Json aria2_form{{"uri", server.url("/file.bin")}, {"outputDirectory", c.field}, {"injectTrackers", false},
                    {"dht", false}, {"peerExchange", false}};
    const std::vector<std::string> manual_argv{"-o", "manual.%(ext)s", server.url("/clip.mp4")};
    Json video = h.call(rid++, "network_submit", {{"intent", {{"type", "form"}, {"data", video_form}}}});
    Json manual = h.call(rid++, "network_submit", {{"intent", {{"type", "manual"}, {"data", {{"argv", manual_argv}}}}}});
    Json link = h.call(rid++, "aria2_submit", {{"intent", {{"type", "form"}, {"data", aria2_form}}}});
    for (const auto* answer : {&video, &manual, &link}) ASSERT_TRUE(answer->contains("ok")) << base::dump_json(*answer);
    const std::string ids[] = {video["ok"]["taskId"], manual["ok"]["taskId"], link["ok"]["taskId"]};

    Json snapshot = snapshot_when_ended(h, rid, ids);
    for (const auto& id : ids) {
      Json rec = record_of(snapshot, id);
      ASSERT_EQ(rec["status"], "success") << kelvaro_test::read_file(rec["logPath"].get<std::string>());
      EXPECT_EQ(rec["workingDir"], expected.string()) << rec["tool"];
      // A log opens with the folder used in place of a saved default that
      // is gone; any other opens with the command line.
      const auto first = first_system_line(rec);
      if (c.remove_default)
        EXPECT_EQ(first, "The default output directory " + chosen.string() + " no longer exists; saving to " +
                             expected.string())
            << rec["tool"];
      else
        EXPECT_TRUE(first.starts_with("$ ")) << rec["tool"] << ": " << first;
    }

    // Every file is in the folder, nothing anywhere else.
    auto files = names_in(expected);
    EXPECT_THAT(files, testing::Contains("file.bin"));
    EXPECT_THAT(files, testing::Contains("manual.mp4"));
    EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& f) { return f.ends_with(".mp4"); }), 2)
        << testing::PrintToString(files);
    if (expected != launch_dir) {
      EXPECT_TRUE(names_in(launch_dir).empty()) << testing::PrintToString(names_in(launch_dir));
    }
    if (c.remove_default) {
      EXPECT_FALSE(fs::exists(chosen));
    }

    // The records keep the field as the user left it, so Run Again follows
    // the default in force then; the output paths name the folder.
    Json video_rec = record_of(snapshot, ids[0]);
    EXPECT_EQ(video_rec["intent"]["data"]["outputDirectory"], c.field);
    Json link_rec = record_of(snapshot, ids[2]);
    EXPECT_EQ(link_rec["intent"]["data"]["outputDirectory"], c.field);
    const Json output_paths = resolved ? Json::array({expected.string()}) : Json::array();
    for (const auto* rec : {&video_rec, &link_rec}) EXPECT_EQ((*rec)["outputPaths"], output_paths);
    // The hand-edited list ran as written.
    Json manual_rec = record_of(snapshot, ids[1]);
    std::vector<std::string> ran = manual_rec["argvRedacted"];
    ASSERT_GE(ran.size(), manual_argv.size());
    EXPECT_EQ(std::vector<std::string>(ran.begin(), ran.begin() + 3), manual_argv);
    EXPECT_THAT(ran, Not(testing::Contains("-P")));
    EXPECT_EQ(manual_rec["intent"]["data"]["argv"], manual_argv);
  }
}

// The forms are read as an object by key or as an array by position alike,
// and a blank folder is filled in either way: for the web video and Bilibili
// previews as the folder option, for an aria2c link as the task's working
// directory and output path. A folder of the user's own stays, and an array
// the reader refuses is refused as before.
TEST(OutputFolder, ArrayFormsFollowTheBlankFolderRuleAsObjectsDo) {
  kelvaro_test::HttpFixture server;
  for (const char* name : {"/one.bin", "/two.bin", "/three.bin", "/four.bin"})
    server.add(name, {std::string(4096, 'k'), "application/octet-stream"});
  auto home = kelvaro_test::fresh_dir("home");
  // Tracker lists come from the loopback server, which has none.
  Headless h(home, Headless::Options{}, {"--tracker-list-origin", server.url("")});
  int rid = 1;
  const fs::path chosen = home / "chosen";
  const fs::path own = home / "own";
  fs::create_directories(chosen);
  fs::create_directories(own);
  Json saved = h.call(rid++, "save_app_settings",
                      {{"settings", {{"defaultOutputDirectory", chosen.string()}, {"proxy", nullptr},
                                     {"cookieFiles", Json::array()}}}});
  ASSERT_TRUE(saved.contains("ok")) << base::dump_json(saved);

  const std::string video = server.url("/clip.mp4");
  const std::string bili = "https://www.bilibili.com/video/BV1xx411c7mD";
  // aria2c's fields up to the peer switches: no tracker list, DHT or peer
  // exchange for a plain link.
  auto aria2_array = [&](const char* name, const std::string& folder) {
    return Json::array({server.url(name), "", folder, "", "", "", "", "", "", "", "", 16, 16, false, false, false});
  };
  struct Case {
    const char* name;
    const char* feature;  // "network", "bilibili" or "aria2"
    Json form;
    std::string folder;   // the folder used; empty: the answer is an error
  };
  const Case cases[] = {
      {"web video object", "network", Json{{"url", video}}, chosen.string()},
      {"web video array of the address alone", "network", Json::array({video}), chosen.string()},
      {"web video array with a blank folder", "network", Json::array({video, "video", "%(id)s.%(ext)s", " "}),
       chosen.string()},
      {"web video array with its own folder", "network", Json::array({video, "video", "%(id)s.%(ext)s", own.string()}),
       own.string()},
      {"web video array with an unknown mode", "network", Json::array({video, "sideways"}), ""},
      {"Bilibili object", "bilibili", Json{{"url", bili}}, chosen.string()},
      {"Bilibili array of the address alone", "bilibili", Json::array({bili}), chosen.string()},
      {"Bilibili array with a blank folder", "bilibili", Json::array({bili, "web", "video", "", "", "", "", "", ""}),
       chosen.string()},
      {"Bilibili array with its own folder", "bilibili",
       Json::array({bili, "web", "video", "", "", "", "", "", own.string()}), own.string()},
      {"aria2c object", "aria2",
       Json{{"uri", server.url("/one.bin")}, {"injectTrackers", false}, {"dht", false}, {"peerExchange", false}},
       chosen.string()},
      {"aria2c array of the link alone", "aria2", Json::array({server.url("/two.bin")}), chosen.string()},
      {"aria2c array with a blank folder", "aria2", aria2_array("/three.bin", ""), chosen.string()},
      {"aria2c array with its own folder", "aria2", aria2_array("/four.bin", own.string()), own.string()},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json intent{{"type", "form"}, {"data", c.form}};
    const std::string feature = c.feature;
    if (feature != "aria2") {
      Json preview = h.call(rid++, feature + "_preview", {{"intent", intent}});
      if (c.folder.empty()) {
        ASSERT_TRUE(preview.contains("error")) << base::dump_json(preview);
        EXPECT_THAT(preview["error"].get<std::string>(), HasSubstr("at element 2 (`mode`)"));
        continue;
      }
      ASSERT_TRUE(preview.contains("ok")) << base::dump_json(preview);
      std::vector<std::string> argv = preview["ok"]["argv"];
      const std::string option = feature == "network" ? "-P" : "--work-dir";
      auto at = std::find(argv.begin(), argv.end(), option);
      ASSERT_NE(at, argv.end()) << testing::PrintToString(argv);
      ASSERT_NE(std::next(at), argv.end());
      EXPECT_EQ(*std::next(at), c.folder);
      EXPECT_EQ(std::count(argv.begin(), argv.end(), option), 1);
      continue;
    }
    Json submitted = h.call(rid++, "aria2_submit", {{"intent", intent}});
    ASSERT_TRUE(submitted.contains("ok")) << base::dump_json(submitted);
    const std::string id = submitted["ok"]["taskId"];
    ids.push_back(id);
    Json rec = record_of(h.call(rid++, "tasks_snapshot"), id);
    EXPECT_EQ(rec["workingDir"], c.folder);
    EXPECT_EQ(rec["outputPaths"], Json::array({c.folder}));
    // The record keeps the form as the user gave it.
    EXPECT_EQ(rec["intent"]["data"], c.form);
  }

  // The links are fetched into the folders named, and nowhere else.
  Json snapshot = snapshot_when_ended(h, rid, ids);
  for (const auto& id : ids) {
    Json rec = record_of(snapshot, id);
    EXPECT_EQ(rec["status"], "success") << kelvaro_test::read_file(rec["logPath"].get<std::string>());
  }
  EXPECT_EQ(names_in(chosen), (std::vector<std::string>{"one.bin", "three.bin", "two.bin"}));
  EXPECT_EQ(names_in(own), (std::vector<std::string>{"four.bin"}));
  EXPECT_TRUE(names_in(home / "Downloads" / "Kelvaro").empty());
}
