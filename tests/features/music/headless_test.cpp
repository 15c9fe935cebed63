// The six music commands through kelvaro-headless as a real child process:
// the real adapter script drives the stand-in musicdl package in a venv that
// the tool manager finds through a pipx-style launcher on PIPX_BIN_DIR.
// Arguments, sessions and search ends as the page meets them; a download
// and a playlist run as tasks to their end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <sstream>

#include "base/json.hpp"
#include "features/music/music_fixture.hpp"
#include "support/env.hpp"
#include "support/headless_process.hpp"

namespace fs = std::filesystem;
using base::Json;
using kelvaro_test::Headless;
using music_test::read_file;
using music_test::write_file;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// A well-formed session id that no search ever had.
constexpr const char* kUnknownSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

Json search_request(const std::string& keyword, Json sources, const fs::path& out) {
  return {{"keyword", keyword},
          {"musicSources", std::move(sources)},
          {"initMusicClientsCfg", Json::object()},
          {"requestsOverrides", Json::object()},
          {"clientsThreadings", Json::object()},
          {"searchRules", Json::object()},
          {"outputDirectory", out.string()},
          {"cookiesFile", nullptr},
          {"searchSizePerSource", 2}};
}

class MusicHeadless : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(music_test::fake_venv_python().empty()) << "python3 -m venv failed";
    root_ = kelvaro_test::fresh_dir("music-headless");
    home_ = root_ / "home";
    fs::create_directories(home_);
    bin_ = root_ / "bin";
    write_file(bin_ / "musicdl",
               "#!" + music_test::fake_venv_python().string() +
                   "\nimport sys\nfrom musicdl.musicdl import main\nsys.exit(main())\n",
               0755);
    out_ = root_ / "music out";
  }

  void start(std::vector<std::string> extra_env = {}) {
    Headless::Options options;
    options.env = {"PIPX_BIN_DIR=" + bin_.string(), "FAKE_MUSICDL_LOG=" + (root_ / "calls.jsonl").string()};
    options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
    host_.emplace(home_, options);
  }

  fs::path sessions_dir() const { return kelvaro_test::data_dir(home_) / "musicdl-sessions"; }

  Json call(const std::string& cmd, const Json& args = Json::object()) { return host_->call(next_id_++, cmd, args); }

  // The error text of a call that must fail.
  std::string error_of(const std::string& cmd, const Json& args) {
    Json answer = call(cmd, args);
    EXPECT_TRUE(answer.contains("error")) << cmd << ": " << base::dump_json(answer);
    return answer.value("error", "");
  }

  // Reads the host's lines until `done` holds for the events seen so far
  // (false when the output ends first). No call may be waiting meanwhile.
  bool read_events_until(const std::function<bool(const std::vector<Json>&)>& done) {
    while (!done(host_->events)) {
      auto line = host_->line(120s);
      if (!line) return false;
      Json j;
      if (!base::parse_json(*line, j)) continue;
      (j.contains("event") ? host_->events : host_->others).push_back(j);
    }
    return true;
  }

  // The events of one search, in order: "job-state" and "musicdl-search-result".
  std::vector<Json> search_events(const std::string& id) const {
    std::vector<Json> out;
    for (const auto& e : host_->events) {
      const Json& p = e["payload"];
      if ((e["event"] == "job-state" && p.value("jobId", "") == id) ||
          (e["event"] == "musicdl-search-result" && p.value("sessionId", "") == id))
        out.push_back(e);
    }
    return out;
  }

  std::vector<Json> wait_search_end(const std::string& id) {
    EXPECT_TRUE(read_events_until([&](const std::vector<Json>&) {
      for (const auto& e : search_events(id))
        if (e["event"] == "job-state" && e["payload"]["state"] != "running") return true;
      return false;
    })) << "search " << id << " did not end";
    return search_events(id);
  }

  // The last record of a task once it has ended.
  Json wait_task_end(const std::string& id) {
    Json last;
    EXPECT_TRUE(read_events_until([&](const std::vector<Json>& events) {
      for (const auto& e : events) {
        const Json& p = e["payload"];
        if (e["event"] == "task-event" && p["type"] == "changed" && p["data"]["id"] == id) last = p["data"];
      }
      if (last.is_null()) return false;
      auto status = last["status"].get<std::string>();
      return status == "success" || status == "failed" || status == "canceled";
    })) << "task " << id << " did not end";
    return last;
  }

  fs::path root_, home_, bin_, out_;
  std::optional<Headless> host_;
  int next_id_ = 1;
};

}  // namespace

TEST_F(MusicHeadless, BadArgumentsAndUnknownSessionsAreAnsweredWithTheirText) {
  start();
  struct Case {
    const char* what;
    std::string cmd;
    Json args;
    std::string expected;  // the whole text, or its start when it ends in "…"
  };
  Json blank = search_request(" \t", Json::array({"QQMusicClient"}), out_);
  Json list_rules = search_request("a", Json::array({"QQMusicClient"}), out_);
  list_rules["searchRules"] = Json::array();
  Json no_size = search_request("a", Json::array({"QQMusicClient"}), out_);
  no_size.erase("searchSizePerSource");
  Json preview_null = {{"keyword", "a"},           {"playlistUrl", ""},         {"musicSources", Json::array()},
                       {"initMusicClientsCfg", nullptr}, {"requestsOverrides", Json::object()},
                       {"clientsThreadings", Json::object()}, {"searchRules", Json::object()}};
  Json playlist_blank = {{"playlistUrl", "  "},       {"musicSources", Json::array()},
                         {"initMusicClientsCfg", Json::object()}, {"requestsOverrides", Json::object()},
                         {"clientsThreadings", Json::object()},   {"searchRules", Json::object()}};
  const std::vector<Case> cases = {
      {"search without request", "musicdl_search", Json::object(), "invalid args `request` for command `musicdl_search`: …"},
      {"search without size", "musicdl_search", {{"request", no_size}},
       "invalid args `request` for command `musicdl_search`: …"},
      {"preview with a null object", "musicdl_preview", {{"request", preview_null}},
       "invalid args `request` for command `musicdl_preview`: …"},
      {"download with a negative index", "musicdl_download",
       {{"sessionId", kUnknownSession}, {"indices", {-1}}, {"downsample", false}},
       "invalid args `indices` for command `musicdl_download`: …"},
      {"download without downsample", "musicdl_download", {{"sessionId", kUnknownSession}, {"indices", {1}}},
       "invalid args `downsample` for command `musicdl_download`: …"},
      {"cancel without id", "musicdl_search_cancel", Json::object(),
       "invalid args `jobId` for command `musicdl_search_cancel`: …"},
      {"blank keyword", "musicdl_search", {{"request", blank}}, "Enter a song, artist, or album keyword"},
      {"rules as a list", "musicdl_search", {{"request", list_rules}}, "Search rules must be a JSON object"},
      {"blank playlist address", "musicdl_playlist", {{"request", playlist_blank}}, "Enter a playlist URL"},
      {"cancel of a text that is no id", "musicdl_search_cancel", {{"jobId", "x"}}, "Invalid musicdl search session"},
      {"release of a text that is no id", "musicdl_session_release", {{"sessionId", "../x"}},
       "Invalid musicdl search session"},
      {"cancel of an unknown search", "musicdl_search_cancel", {{"jobId", kUnknownSession}},
       "musicdl search not found or already finished"},
      {"download from an unknown session", "musicdl_download",
       {{"sessionId", kUnknownSession}, {"indices", {0}}, {"downsample", false}},
       "musicdl search results have expired. Please search again"},
      {"download of nothing", "musicdl_download", {{"sessionId", kUnknownSession}, {"indices", Json::array()}, {"downsample", false}},
       "Select at least one track"},
  };
  for (const auto& c : cases) {
    auto text = error_of(c.cmd, c.args);
    if (c.expected.ends_with("…"))
      EXPECT_THAT(text, StartsWith(c.expected.substr(0, c.expected.size() - std::string("…").size()))) << c.what;
    else
      EXPECT_EQ(text, c.expected) << c.what;
  }
  // Releasing a session that is not there is fine; nothing was started.
  Json released = call("musicdl_session_release", {{"sessionId", kUnknownSession}});
  ASSERT_TRUE(released.contains("ok")) << base::dump_json(released);
  EXPECT_TRUE(released["ok"].is_null());
  EXPECT_EQ(call("musicdl_preview", {{"request", {{"keyword", " hello world "}, {"playlistUrl", ""},
                                                  {"musicSources", {"QQMusicClient"}},
                                                  {"initMusicClientsCfg", Json::object()},
                                                  {"requestsOverrides", {{"QQMusicClient", {{"timeout", 5}}}}},
                                                  {"clientsThreadings", Json::object()},
                                                  {"searchRules", Json::object()}}}})["ok"],
            "musicdl -k 'hello world' -m QQMusicClient -r '***'");

  // The user's language, as soon as it is chosen.
  ASSERT_TRUE(call("set_language", {{"language", "zh"}}).contains("ok"));
  EXPECT_EQ(error_of("musicdl_search", {{"request", blank}}), "请填写歌曲、歌手或专辑关键词");
  EXPECT_EQ(error_of("musicdl_search_cancel", {{"jobId", kUnknownSession}}), "musicdl 搜索不存在或已经结束");

  for (const auto& e : host_->events) EXPECT_NE(e["event"], "job-state") << base::dump_json(e);
  EXPECT_TRUE(read_file(root_ / "calls.jsonl").empty());
}

TEST_F(MusicHeadless, SearchDownloadAndPlaylistRunToTheirEnd) {
  // Left by an earlier run: the start-up removes it.
  write_file(sessions_dir() / "6f1d2c4e-3b5a-4e8f-9a7b-1c2d3e4f5a6b" / "results.pickle", "old");
  start();
  EXPECT_THAT(call("musicdl_preview", {{"request", {{"keyword", "love"}, {"playlistUrl", ""},
                                                    {"musicSources", Json::array()},
                                                    {"initMusicClientsCfg", Json::object()},
                                                    {"requestsOverrides", Json::object()},
                                                    {"clientsThreadings", Json::object()},
                                                    {"searchRules", Json::object()}}}})["ok"],
              "musicdl -k love");
  EXPECT_FALSE(fs::exists(sessions_dir() / "6f1d2c4e-3b5a-4e8f-9a7b-1c2d3e4f5a6b"));

  Json answer = call("musicdl_search", {{"request", search_request(" love ", Json::array({"QQMusicClient", " "}), out_)}});
  ASSERT_TRUE(answer.contains("ok")) << base::dump_json(answer);
  std::string id = answer["ok"]["jobId"];
  auto events = wait_search_end(id);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["payload"]["state"], "running");
  EXPECT_EQ(events[0]["payload"]["tool"], "musicdl");
  EXPECT_EQ(events[0]["payload"]["message"], "musicdl is searching 1 music sources");
  ASSERT_EQ(events[1]["event"], "musicdl-search-result");
  const Json& results = events[1]["payload"]["results"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["songName"], "love 1");
  EXPECT_EQ(results[1]["lossless"], true);
  EXPECT_EQ(events[2]["payload"], Json({{"jobId", id}, {"tool", "musicdl"}, {"state", "completed"}, {"exitCode", 0},
                                        {"message", "musicdl search completed, 2 results in total"}}));
  EXPECT_TRUE(fs::is_regular_file(sessions_dir() / id / "results.pickle"));

  // Both hits as one task.
  Json form = {{"mode", "search"}, {"keyword", "love"}, {"proxy", "http://u:secret@127.0.0.1:1"}};
  Json submitted = call("musicdl_download", {{"sessionId", id}, {"indices", {0, 1}}, {"downsample", false}, {"form", form}});
  ASSERT_TRUE(submitted.contains("ok")) << base::dump_json(submitted);
  Json task = wait_task_end(submitted["ok"]["taskId"]);
  EXPECT_EQ(task["status"], "success");
  EXPECT_EQ(task["feature"], "music");
  EXPECT_EQ(task["title"], "Music download (2 songs)");
  EXPECT_EQ(task["intent"]["data"]["form"]["proxy"], "");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(out_)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_THAT(files[0], StartsWith("love 1 - QQMusicClient-1"));
  EXPECT_THAT(files[1], StartsWith("love 2 - QQMusicClient-2"));

  // The session stays until it is released; then it is gone for downloads.
  EXPECT_TRUE(call("musicdl_session_release", {{"sessionId", id}}).contains("ok"));
  EXPECT_FALSE(fs::exists(sessions_dir() / id));
  EXPECT_EQ(error_of("musicdl_download", {{"sessionId", id}, {"indices", {0}}, {"downsample", false}}),
            "musicdl search results have expired. Please search again");

  // A playlist into a folder of its own.
  fs::path list_out = root_ / "list out";
  Json playlist = {{"playlistUrl", " http://music.example/list/1 "}, {"musicSources", {"QQMusicClient"}},
                   {"initMusicClientsCfg", Json::object()}, {"requestsOverrides", Json::object()},
                   {"clientsThreadings", Json::object()},   {"searchRules", Json::object()},
                   {"outputDirectory", list_out.string()},  {"downsample", false}};
  Json queued = call("musicdl_playlist", {{"request", playlist}});
  ASSERT_TRUE(queued.contains("ok")) << base::dump_json(queued);
  Json list_task = wait_task_end(queued["ok"]["taskId"]);
  EXPECT_EQ(list_task["status"], "success");
  EXPECT_EQ(list_task["title"], "Playlist download http://music.example/list/1");
  EXPECT_EQ(std::distance(fs::directory_iterator(list_out), fs::directory_iterator()), 3);
  // Task folders went with their tasks.
  EXPECT_TRUE(music_test::eventually([&] {
    for (const auto& e : fs::directory_iterator(sessions_dir()))
      if (e.path().filename().string().rfind("task-", 0) == 0) return false;
    return true;
  }));
}

TEST_F(MusicHeadless, FailedAndCanceledSearchesLeaveNoSession) {
  start();
  Json failing = call("musicdl_search", {{"request", search_request("fail", Json::array({"QQMusicClient"}), out_)}});
  ASSERT_TRUE(failing.contains("ok")) << base::dump_json(failing);
  std::string failed_id = failing["ok"]["jobId"];
  auto failed = wait_search_end(failed_id);
  ASSERT_EQ(failed.size(), 2u);
  const Json& end = failed[1]["payload"];
  EXPECT_EQ(end["state"], "failed");
  EXPECT_EQ(end["exitCode"], 1);
  EXPECT_THAT(end["message"].get<std::string>(), StartsWith("musicdl search failed\n"));
  EXPECT_THAT(end["message"].get<std::string>(), HasSubstr("RuntimeError: the fake search failed"));
  EXPECT_FALSE(fs::exists(sessions_dir() / failed_id));
  EXPECT_EQ(error_of("musicdl_search_cancel", {{"jobId", failed_id}}), "musicdl search not found or already finished");

  // A search that would not end by itself: the commands share its registration.
  Json sleeping = call("musicdl_search", {{"request", search_request("sleep", Json::array({"QQMusicClient"}), out_)}});
  ASSERT_TRUE(sleeping.contains("ok")) << base::dump_json(sleeping);
  std::string id = sleeping["ok"]["jobId"];
  ASSERT_TRUE(music_test::eventually([&] { return read_file(root_ / "calls.jsonl").find("\"sleep\"") != std::string::npos; }));
  EXPECT_EQ(error_of("musicdl_session_release", {{"sessionId", id}}),
            "musicdl search is still running. Please stop the search first");
  EXPECT_EQ(error_of("musicdl_download", {{"sessionId", id}, {"indices", Json::array()}, {"downsample", false}}),
            "musicdl search is still running. Please wait for it to finish");
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(call("musicdl_search_cancel", {{"jobId", "{" + upper + "}"}}).contains("ok"));
  auto canceled = wait_search_end(id);
  ASSERT_EQ(canceled.size(), 2u);
  EXPECT_EQ(canceled[1]["payload"]["state"], "canceled");
  EXPECT_EQ(canceled[1]["payload"]["message"], "musicdl search canceled");
  EXPECT_TRUE(canceled[1]["payload"]["exitCode"].is_null());
  EXPECT_FALSE(fs::exists(sessions_dir() / id));
  EXPECT_TRUE(call("musicdl_session_release", {{"sessionId", id}}).contains("ok"));
}

// A music task is stored before it is answered: a kill -9 as the answer
// arrives never loses it, for a playlist or for a download of search hits.
TEST_F(MusicHeadless, AKillAsTheAnswerArrivesKeepsEveryMusicTask) {
  struct Kind {
    const char* name;
    std::function<Json(int attempt)> request;  // {"cmd", "args"}
  };
  const std::vector<Kind> kinds = {
      {"playlist",
       [&](int attempt) {
         Json playlist = {{"playlistUrl", "http://music.example/list/" + std::to_string(attempt)},
                          {"musicSources", {"QQMusicClient"}},
                          {"initMusicClientsCfg", Json::object()},
                          {"requestsOverrides", Json::object()},
                          {"clientsThreadings", Json::object()},
                          {"searchRules", Json::object()},
                          {"outputDirectory", (root_ / "list out").string()},
                          {"downsample", false}};
         return Json{{"cmd", "musicdl_playlist"}, {"args", {{"request", playlist}}}};
       }},
      {"download",
       [&](int) {
         // A search of this run (a new start removes the sessions of the last).
         Json answer = call("musicdl_search",
                            {{"request", search_request("love", Json::array({"QQMusicClient"}), out_)}});
         EXPECT_TRUE(answer.contains("ok")) << base::dump_json(answer);
         std::string id = answer.value("ok", Json::object()).value("jobId", "");
         wait_search_end(id);
         return Json{{"cmd", "musicdl_download"},
                     {"args", {{"sessionId", id}, {"indices", {0}}, {"downsample", false}}}};
       }},
  };
  for (const auto& kind : kinds) {
    int kept = 0;
    std::vector<std::string> ids;
    for (int attempt = 0; attempt < 8; ++attempt) {
      start();
      Json request = kind.request(attempt);
      const int id = 900 + attempt;
      host_->send(Json{{"id", id}, {"cmd", request["cmd"]}, {"args", request["args"]}});
      Json answer = host_->answer(id);
      ::kill(host_->pid(), SIGKILL);  // no wait between the answer and the kill
      host_->wait();
      ASSERT_TRUE(answer.contains("ok")) << kind.name << ": " << base::dump_json(answer);
      ids.push_back(answer["ok"]["taskId"]);
    }
    start();
    Json snapshot = call("tasks_snapshot");
    for (const auto& id : ids) kept += kelvaro_test::status_of(snapshot, id) != "missing";
    EXPECT_EQ(kept, 8) << kind.name << " tasks kept after kill -9";
    host_->kill_hard();
  }
}

// What a command line or a folder name could not carry is refused as on
// every other feature, and nothing is created for it.
TEST_F(MusicHeadless, ANulOrALineBreakInALinkIsRefused) {
  start();
  const std::string refused =
      "An argument holds a character that cannot be passed to the tool: a NUL character, or a line break in a link";
  const std::string nul("a\0b", 3);
  fs::path cut = root_ / "cut";
  auto playlist = [&](const std::string& url, const std::string& out) {
    return Json{{"request",
                 {{"playlistUrl", url}, {"musicSources", {"QQMusicClient"}}, {"initMusicClientsCfg", Json::object()},
                  {"requestsOverrides", Json::object()}, {"clientsThreadings", Json::object()},
                  {"searchRules", Json::object()}, {"outputDirectory", out}, {"downsample", false}}}};
  };
  struct Case {
    const char* name;
    const char* cmd;
    Json args;
  };
  const std::vector<Case> cases = {
      {"preview keyword", "musicdl_preview",
       {{"request", {{"keyword", nul}, {"playlistUrl", ""}, {"musicSources", {"QQMusicClient"}},
                     {"initMusicClientsCfg", Json::object()}, {"requestsOverrides", Json::object()},
                     {"clientsThreadings", Json::object()}, {"searchRules", Json::object()}}}}},
      {"preview playlist link with a line break", "musicdl_preview",
       {{"request", {{"keyword", ""}, {"playlistUrl", "http://music.example/a\nb"}, {"musicSources", {"QQMusicClient"}},
                     {"initMusicClientsCfg", Json::object()}, {"requestsOverrides", Json::object()},
                     {"clientsThreadings", Json::object()}, {"searchRules", Json::object()}}}}},
      {"playlist folder", "musicdl_playlist", playlist("http://music.example/list/1", (cut / nul).string())},
      {"playlist link", "musicdl_playlist", playlist("http://music.example/" + nul, (root_ / "list out").string())},
      {"playlist link with a line break", "musicdl_playlist",
       playlist("http://music.example/a\r\nb", (root_ / "list out").string())},
      {"search keyword", "musicdl_search", {{"request", search_request(nul, Json::array({"QQMusicClient"}), out_)}}},
      {"search folder", "musicdl_search",
       {{"request", search_request("love", Json::array({"QQMusicClient"}), cut / nul)}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.cmd, c.args), refused) << c.name;
  }
  EXPECT_FALSE(fs::exists(cut / "a")) << "a folder cut at the NUL";
  EXPECT_FALSE(fs::exists(root_ / "list out"));
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_TRUE(call("tasks_snapshot")["ok"].empty()) << "no task was queued";
  EXPECT_EQ(read_file(root_ / "calls.jsonl"), "") << "musicdl never ran";
}

// A blank output folder whose saved default is gone: the search's download
// and a playlist go to Downloads/Kelvaro, and each task's log opens saying
// so, as the other downloads' do.
TEST_F(MusicHeadless, ABlankFolderWhoseSavedDefaultIsGoneIsNamedInTheLog) {
  start();
  const fs::path chosen = root_ / "chosen";
  fs::create_directories(chosen);
  ASSERT_TRUE(call("save_app_settings", {{"settings", {{"defaultOutputDirectory", chosen.string()},
                                                       {"proxy", nullptr},
                                                       {"cookieFiles", Json::array()}}}})
                  .contains("ok"));
  fs::remove(chosen);
  const fs::path fallback = home_ / "Downloads" / "Kelvaro";
  const std::string note = "The default output directory " + chosen.string() + " no longer exists; saving to " +
                           fallback.string();
  auto first_system_line = [](const Json& task) {
    std::istringstream log(read_file(task["logPath"].get<std::string>()));
    for (std::string line; std::getline(log, line);) {
      auto at = line.find("][system] ");
      if (at != std::string::npos) return line.substr(at + 10);
    }
    return std::string();
  };

  Json request = search_request("love", Json::array({"QQMusicClient"}), out_);
  request["outputDirectory"] = nullptr;
  Json answer = call("musicdl_search", {{"request", request}});
  ASSERT_TRUE(answer.contains("ok")) << base::dump_json(answer);
  std::string id = answer["ok"]["jobId"];
  wait_search_end(id);
  Json submitted = call("musicdl_download", {{"sessionId", id}, {"indices", {0}}, {"downsample", false},
                                             {"form", {{"mode", "search"}, {"outputDirectory", " "}}}});
  ASSERT_TRUE(submitted.contains("ok")) << base::dump_json(submitted);
  Json task = wait_task_end(submitted["ok"]["taskId"]);
  EXPECT_EQ(task["status"], "success");
  EXPECT_EQ(task["workingDir"], fallback.string());
  EXPECT_EQ(first_system_line(task), note);

  Json playlist = {{"playlistUrl", "http://music.example/list/1"}, {"musicSources", {"QQMusicClient"}},
                   {"initMusicClientsCfg", Json::object()},        {"requestsOverrides", Json::object()},
                   {"clientsThreadings", Json::object()},          {"searchRules", Json::object()},
                   {"outputDirectory", nullptr},                   {"downsample", false}};
  Json queued = call("musicdl_playlist", {{"request", playlist}});
  ASSERT_TRUE(queued.contains("ok")) << base::dump_json(queued);
  Json list_task = wait_task_end(queued["ok"]["taskId"]);
  EXPECT_EQ(list_task["status"], "success");
  EXPECT_EQ(first_system_line(list_task), note);

  // A folder of the user's own is no fallback: its log opens with the
  // command line.
  playlist["outputDirectory"] = out_.string();
  queued = call("musicdl_playlist", {{"request", playlist}});
  ASSERT_TRUE(queued.contains("ok")) << base::dump_json(queued);
  list_task = wait_task_end(queued["ok"]["taskId"]);
  EXPECT_TRUE(first_system_line(list_task).starts_with("$ ")) << first_system_line(list_task);
}
