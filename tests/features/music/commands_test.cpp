// The music commands: searches through the real adapter script and the
// stand-in musicdl package (or a stub adapter where the core's side of the
// contract is the point), playlist and track downloads as real tasks.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/language.hpp"
#include "features/music/commands.hpp"
#include "features/music/music_fixture.hpp"
#include "support/process_group.hpp"
#include "support/run_on_runtime.hpp"

namespace fm = features::music;
namespace fc = features::music::commands;
using namespace music_test;
using kelvaro_test::run_on_runtime;

namespace {

fm::MusicdlSearchRequest search_request(std::string keyword, std::vector<std::string> sources,
                                        std::uint64_t size = 2) {
  fm::MusicdlSearchRequest r;
  r.keyword = std::move(keyword);
  r.clients.music_sources = std::move(sources);
  r.clients.init_music_clients_cfg = Json::object();
  r.clients.requests_overrides = Json::object();
  r.clients.clients_threadings = Json::object();
  r.clients.search_rules = Json::object();
  r.search_size_per_source = size;
  return r;
}

fm::MusicdlPlaylistRequest playlist_request(std::string url, std::vector<std::string> sources) {
  fm::MusicdlPlaylistRequest r;
  r.playlist_url = std::move(url);
  r.clients.music_sources = std::move(sources);
  r.clients.init_music_clients_cfg = Json::object();
  r.clients.requests_overrides = Json::object();
  r.clients.clients_threadings = Json::object();
  r.clients.search_rules = Json::object();
  return r;
}

class MusicCommands : public MusicEnv {
 protected:
  base::Result<Json> search(fm::MusicdlSearchRequest r, std::chrono::seconds limit = fc::kSearchTimeLimit) {
    return run_on_runtime(fc::musicdl_search(app_, registry_, std::move(r), core::adapter::system_tools(app_), limit));
  }
  base::Result<Json> download(std::string id, std::vector<std::uint64_t> indices, bool downsample = false,
                              std::optional<Json> form = std::nullopt) {
    auto r = run_on_runtime(fc::musicdl_download(app_, *hub_, registry_, std::move(id), std::move(indices),
                                                 downsample, std::move(form), core::adapter::system_tools(app_)));
    if (r) tasks_.push_back((*r)["taskId"].get<std::string>());
    return r;
  }
  base::Result<Json> playlist(fm::MusicdlPlaylistRequest r, std::optional<Json> form = std::nullopt) {
    auto out = run_on_runtime(
        fc::musicdl_playlist(app_, *hub_, std::move(r), std::move(form), core::adapter::system_tools(app_)));
    if (out) tasks_.push_back((*out)["taskId"].get<std::string>());
    return out;
  }
  // A finished search's session made by hand: a results file, and a request
  // file when given.
  std::string fake_session(std::optional<std::string> request_json) {
    std::string id = fm::sessions::new_session_id();
    write_file(sessions_ / id / "results.pickle", "not a pickle");
    if (request_json) write_file(sessions_ / id / "request.json", *request_json);
    return id;
  }
};

}  // namespace

TEST(MusicProgress, Lines) {
  auto parse = fc::download_progress_parser();
  struct Case {
    const char* line;
    std::optional<double> percent;
  };
  const Case cases[] = {
      {"musicdl-progress: 3/12", 25.0},   {"musicdl-progress: 12/12", 100.0}, {"musicdl-progress: +3/12", 25.0},
      {"  musicdl-progress:  3 / 12 \r", 25.0}, {"musicdl-progress: 0/0", std::nullopt},
      {"musicdl-progress: 13/12", std::nullopt}, {"musicdl-progress: -1/12", std::nullopt},
      {"musicdl-progress: 3/x", std::nullopt},   {"musicdl-progress: 3", std::nullopt},
      {"musicdl-progress:3/12", std::nullopt},   {"progress 3/12", std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = parse(c.line);
    ASSERT_EQ(out.size(), c.percent ? 1u : 0u) << c.line;
    if (c.percent) {
      EXPECT_DOUBLE_EQ(*out[0].percent, *c.percent) << c.line;
    }
  }
  EXPECT_EQ(*parse("musicdl-progress: 3/12")[0].detail, "3/12 songs");
}

TEST(MusicFormSnapshot, CredentialsAreEmptied) {
  EXPECT_EQ(base::dump_json(fc::sanitized_form_snapshot(std::nullopt)), R"({"cookies":"","rawInit":"","rawRequests":""})");
  EXPECT_EQ(fc::sanitized_form_snapshot(Json::array({1})), Json::array({1}));
  auto form = Json::parse(R"({"rawRequests":"{\"a\":1}","proxy":"http://u:p@h:1","mode":"search"})");
  EXPECT_EQ(base::dump_json(fc::sanitized_form_snapshot(form)),
            R"({"rawRequests":"","proxy":"","mode":"search","cookies":"","rawInit":""})");
}

TEST(MusicSources, Normalised) {
  EXPECT_EQ(fc::normalize_sources({" a ", "", "\xE3\x80\x80", "b", "\xC2\xA0" "a\xC2\x85"}),
            (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(fc::normalize_sources({"\xEF\xBB\xBF" "a"}), (std::vector<std::string>{"\xEF\xBB\xBF" "a"}));
}

TEST_F(MusicCommands, SearchThenDownloadTwoTracksThroughTheAdapter) {
  fs::path out = root_ / "out";
  write_file(root_ / "cookies.txt", "# Netscape HTTP Cookie File\n.qq.com\tTRUE\t/\tFALSE\t0\tuin\t42\n");
  auto settings = core::settings::load_app_settings(app_);
  settings.proxy = " http://127.0.0.1:1 ";
  ASSERT_TRUE(core::settings::persist_app_settings(app_, settings));

  auto req = search_request(" love ", {" QQMusicClient ", "", "NeteaseMusicClient"}, 0);
  req.output_directory = " " + out.string() + " ";
  req.cookies_file = (root_ / "cookies.txt").string();
  req.clients.init_music_clients_cfg = Json::parse(R"({"NeteaseMusicClient":{"search_size_per_source":2}})");
  auto answer = search(req);
  ASSERT_TRUE(answer) << answer.error();
  std::string id = (*answer)["jobId"].get<std::string>();
  EXPECT_TRUE(fm::sessions::canonical_session_id(id));

  auto events = wait_job(id);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].second["state"], "running");
  EXPECT_EQ(events[0].second["message"], "musicdl is searching 2 music sources");
  ASSERT_EQ(events[1].first, "musicdl-search-result");
  const Json& results = events[1].second["results"];
  ASSERT_EQ(results.size(), 3u);  // 1 (size 0 raised to 1) + 2 set by the client settings
  EXPECT_EQ(results[0]["source"], "QQMusicClient");
  EXPECT_EQ(results[2]["index"], 2);
  EXPECT_EQ(results[2]["lossless"], true);
  EXPECT_EQ(results[2]["sampleRate"], 96000);
  EXPECT_EQ(events[2].second["state"], "completed");
  EXPECT_EQ(events[2].second["exitCode"], 0);
  EXPECT_EQ(events[2].second["message"], "musicdl search completed, 3 results in total");
  EXPECT_FALSE(registry_->is_active(id));

  // The session keeps the normalised request (owner-only) and the results.
  EXPECT_EQ(mode_of(sessions_ / id), 0700u);
  EXPECT_EQ(mode_of(sessions_ / id / "request.json"), 0600u);
  Json saved = Json::parse(read_file(sessions_ / id / "request.json"));
  EXPECT_EQ(saved["keyword"], "love");
  EXPECT_EQ(saved["musicSources"], Json::parse(R"(["QQMusicClient","NeteaseMusicClient"])"));
  EXPECT_EQ(saved["outputDirectory"], out.string());
  EXPECT_EQ(saved["searchSizePerSource"], 1);
  EXPECT_TRUE(fs::is_regular_file(sessions_ / id / "results.pickle"));

  // What the adapter handed musicdl.
  auto inits = fake_calls("init");
  ASSERT_EQ(inits.size(), 1u);
  const Json& init = inits[0]["init_music_clients_cfg"];
  EXPECT_EQ(init["QQMusicClient"]["search_size_per_source"], 1);
  EXPECT_EQ(init["NeteaseMusicClient"]["search_size_per_source"], 2);
  EXPECT_EQ(init["QQMusicClient"]["work_dir"], out.string());
  EXPECT_EQ(init["QQMusicClient"]["default_search_cookies"]["uin"], "42");
  EXPECT_EQ(inits[0]["proxy"], "http://127.0.0.1:1");
  EXPECT_EQ(fake_calls("search")[0]["keyword"], "love");

  // Two of the hits, the session named in upper case.
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto form = Json::parse(R"({"mode":"search","proxy":"http://u:secret@h:1","rawInit":"{}","cookiesFile":"c"})");
  auto submitted = download(upper, {0, 2}, false, form);
  ASSERT_TRUE(submitted) << submitted.error();
  std::string task = (*submitted)["taskId"].get<std::string>();
  Json record = wait_task(task);
  EXPECT_EQ(record["status"], "success") << read_file(record["logPath"].get<std::string>());
  EXPECT_EQ(record["feature"], "music");
  EXPECT_EQ(record["title"], "Music download (2 songs)");
  EXPECT_EQ(record["outputPaths"], Json::array({out.string()}));
  EXPECT_EQ(record["workingDir"], out.string());
  EXPECT_EQ(record["argvRedacted"].size(), 4u);
  EXPECT_EQ(record["argvRedacted"][3], "[0,2]");
  const Json& intent = record["intent"]["data"];
  EXPECT_EQ(intent["musicdl"], "download");
  EXPECT_EQ(intent["sessionId"], id);
  EXPECT_EQ(intent["form"]["proxy"], "");
  EXPECT_EQ(intent["form"]["cookiesFile"], "c");
  EXPECT_EQ(intent["denoise"], false);
  EXPECT_EQ(read_file(record["logPath"].get<std::string>()).find("secret"), std::string::npos);

  auto saves = fake_calls("download");
  ASSERT_EQ(saves.size(), 2u);
  for (const auto& s : saves) {
    EXPECT_EQ(fs::path(s["path"].get<std::string>()).parent_path(), out);
    EXPECT_TRUE(fs::is_regular_file(s["path"].get<std::string>()));
    EXPECT_EQ(s["cwd"], out.string());
  }
  bool full = false;
  for (const auto& [name, p] : host_->events())
    if (name == "task-event" && p["type"] == "progress" && p["data"]["taskId"] == task)
      full = full || p["data"]["progress"]["detail"] == "2/2 songs";
  EXPECT_TRUE(full);
  // The task's directory went with the task; the session stays.
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : fs::directory_iterator(sessions_))
      if (e.path().filename().string().rfind("task-", 0) == 0) return false;
    return true;
  }));
  EXPECT_TRUE(fs::exists(sessions_ / id / "results.pickle"));

  ASSERT_TRUE(fc::musicdl_session_release(app_, *registry_, id));
  EXPECT_FALSE(fs::exists(sessions_ / id));
  auto expired = download(id, {0});
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), "musicdl search results have expired. Please search again");
}

// A page that refuses every event it is sent, after the recording host has
// seen it.
class RefusingHost final : public core::Host {
 public:
  explicit RefusingHost(std::shared_ptr<RecordingHost> seen) : seen_(std::move(seen)) {}
  void emit(const std::string& event, const Json& payload) override {
    seen_->emit(event, payload);
    throw std::runtime_error("the page is gone");
  }
  void post(std::function<void()> fn) override { fn(); }
  void exit(int) override {}

 private:
  std::shared_ptr<RecordingHost> seen_;
};

// A host that fails to take an event cannot stop a search: it is answered,
// runs to its end, keeps its session and leaves the registry, and its result
// and final state are still sent.
TEST_F(MusicCommands, ASearchRunsToItsEndWhenTheHostRefusesItsEvents) {
  app_.host = std::make_shared<RefusingHost>(host_);
  auto answer = search(search_request("love", {"QQMusicClient"}));
  ASSERT_TRUE(answer) << answer.error();
  const std::string id = (*answer)["jobId"].get<std::string>();
  auto events = wait_job(id);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].second["state"], "running");
  EXPECT_EQ(events[1].first, "musicdl-search-result");
  EXPECT_EQ(events[2].second["state"], "completed");
  EXPECT_TRUE(eventually([&] { return !registry_->is_active(id); }));
  EXPECT_TRUE(fs::exists(sessions_ / id / "results.pickle"));
  for (const auto& call : fake_calls("search")) EXPECT_FALSE(process_alive(call["pid"].get<long>()));
}

TEST_F(MusicCommands, FailedSearchShowsTheLastErrorLinesAndDropsTheSession) {
  auto answer = search(search_request("fail", {"QQMusicClient"}));
  ASSERT_TRUE(answer) << answer.error();
  std::string id = (*answer)["jobId"].get<std::string>();
  auto events = wait_job(id);
  ASSERT_EQ(events.size(), 2u);
  const Json& last = events[1].second;
  EXPECT_EQ(last["state"], "failed");
  EXPECT_EQ(last["exitCode"], 1);
  std::string message = last["message"].get<std::string>();
  EXPECT_EQ(message.rfind("musicdl search failed\n", 0), 0u) << message;
  EXPECT_NE(message.find("fake failure line 2\nRuntimeError: the fake search failed"), std::string::npos) << message;
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 3);
  EXPECT_FALSE(fs::exists(sessions_ / id));
}

// The adapter's error lines are shown to the user: none of them shows a
// proxy password (from the settings or from the request, with or without its
// scheme), a token or a cookie.
TEST_F(MusicCommands, AFailedSearchsErrorLinesShowNoSecret) {
  core::settings::AppSettings settings;
  settings.dependency_preference = core::settings::DependencyPreference::System;
  settings.proxy = "http://muser:music-proxy-pw@127.0.0.1:9";
  ASSERT_TRUE(core::settings::persist_app_settings(app_, settings));
  auto req = search_request("leak", {"QQMusicClient"});
  req.clients.requests_overrides = Json::parse(R"({"proxies":{"https":"http://ruser:request-proxy-pw@127.0.0.1:8"}})");
  auto answer = search(req);
  ASSERT_TRUE(answer) << answer.error();
  auto events = wait_job((*answer)["jobId"].get<std::string>());
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(events[1].second["state"], "failed");
  const std::string message = events[1].second["message"].get<std::string>();
  EXPECT_NE(message.find("ProxyError: cannot connect to ***@127.0.0.1:9"), std::string::npos) << message;
  EXPECT_NE(message.find("RuntimeError: Cookie: ***"), std::string::npos) << message;
  EXPECT_NE(message.find("token=***"), std::string::npos) << message;
  for (const char* secret : {"music-proxy-pw", "muser:", "request-proxy-pw", "ruser", "tok-music-0123",
                             "music-cookie-4567"})
    EXPECT_EQ(message.find(secret), std::string::npos) << secret << " in\n" << message;
}

TEST_F(MusicCommands, CancelLeavesNoProcessAndNoSession) {
  auto answer = search(search_request("sleep", {"QQMusicClient"}));
  ASSERT_TRUE(answer) << answer.error();
  std::string id = (*answer)["jobId"].get<std::string>();
  // The search is registered until its waiter has seen it end.
  ASSERT_TRUE(eventually([&] { return !fake_calls("search").empty(); }));
  ASSERT_TRUE(registry_->is_active(id));
  auto release = fc::musicdl_session_release(app_, *registry_, id);
  EXPECT_FALSE(release);
  auto download_early = download(id, {});
  ASSERT_FALSE(download_early);
  EXPECT_EQ(download_early.error(), "musicdl search is still running. Please wait for it to finish");

  ASSERT_TRUE(fc::musicdl_search_cancel(*registry_, id));
  auto events = wait_job(id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].second["state"], "canceled");
  EXPECT_EQ(events[1].second["message"], "musicdl search canceled");
  EXPECT_TRUE(events[1].second["exitCode"].is_null());
  EXPECT_FALSE(fs::exists(sessions_ / id));
  EXPECT_FALSE(registry_->is_active(id));
  EXPECT_FALSE(process_alive(fake_calls("search")[0]["pid"].get<long>()));
  EXPECT_EQ(fc::musicdl_search_cancel(*registry_, id).error(), "musicdl search not found or already finished");
}

TEST_F(MusicCommands, SearchRefusals) {
  std::vector<std::string> many(61, "S");
  struct Case {
    const char* what;
    fm::MusicdlSearchRequest req;
    std::string expected;
  };
  auto requests_list = search_request("a", {"S"});
  requests_list.clients.requests_overrides = Json::array();
  auto null_rules = search_request("a", {"S"});
  null_rules.clients.search_rules = nullptr;
  std::vector<Case> cases = {
      {"blank keyword before sources", search_request(" \t", {}), "Enter a song, artist, or album keyword"},
      {"no sources", search_request("a", {" ", ""}), "Select at least one music source"},
      {"61 sources", search_request("a", many), "The number of music sources exceeds the safety limit"},
      {"requests as list", requests_list, "Request settings must be a JSON object"},
      {"rules null", null_rules, "Search rules must be a JSON object"},
  };
  for (auto& c : cases) {
    auto r = search(c.req);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.expected) << c.what;
  }
  remove_launcher();
  auto missing = search(search_request("a", std::vector<std::string>(60, "S")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "musicdl is not installed. Please follow the instructions on the page to install it first");
  EXPECT_TRUE(host_->events().empty());
}

// The commands find musicdl only through the lookup they are given: with
// musicdl installed, a lookup without it is answered as musicdl missing, and
// nothing runs or is queued.
TEST_F(MusicCommands, MusicdlIsFoundThroughTheLookupGiven) {
  auto tools = core::adapter::system_tools(app_);
  ASSERT_TRUE(tools.resolve(core::deps::ToolName::Musicdl));
  tools.resolve = [all = tools.resolve](core::deps::ToolName tool) -> std::optional<fs::path> {
    if (tool == core::deps::ToolName::Musicdl) return std::nullopt;
    return all(tool);
  };
  const std::string session = fake_session(std::nullopt);
  struct Case {
    const char* command;
    const char* error;
  };
  const Case cases[] = {
      {"search", "musicdl is not installed. Please follow the instructions on the page to install it first"},
      {"playlist", "musicdl is not installed. Please re-check the dependencies"},
      {"download", "musicdl is not installed. Please re-check the dependencies"},
  };
  for (const auto& c : cases) {
    const std::string command = c.command;
    base::Result<Json> r;
    if (command == "search") {
      r = run_on_runtime(fc::musicdl_search(app_, registry_, search_request("a", {"S"}), tools));
    } else if (command == "playlist") {
      r = run_on_runtime(fc::musicdl_playlist(app_, *hub_, playlist_request("u", {"S"}), std::nullopt, tools));
    } else {
      r = run_on_runtime(fc::musicdl_download(app_, *hub_, registry_, session, {1}, false, std::nullopt, tools));
    }
    ASSERT_FALSE(r) << command << ": " << base::dump_json(*r);
    EXPECT_EQ(r.error(), c.error) << command;
  }
  EXPECT_TRUE(host_->events().empty());
}

TEST_F(MusicCommands, AdapterThatCannotStartLeavesNothing) {
  // The interpreter exists but cannot be run.
  fs::path not_runnable = root_ / "python3";
  write_file(not_runnable, "", 0644);
  install_launcher(not_runnable);
  auto r = search(search_request("a", {"S"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to start musicdl search: ", 0), 0u) << r.error();
  EXPECT_TRUE(fs::is_empty(sessions_));
  EXPECT_TRUE(host_->events().empty());

  use_adapter(root_ / "no-such-folder");
  install_launcher(fake_venv_python());
  EXPECT_EQ(search(search_request("a", {"S"})).error(), "Kelvaro musicdl adapter not found");
}

TEST_F(MusicCommands, StubAdapterEnds) {
  struct Case {
    const char* what;
    std::string script;
    std::chrono::seconds limit;
    std::string state;
    Json exit_code;
    std::string message;
  };
  const std::string hit =
      R"({"index":0,"songName":"s","singers":"a","album":"b","extension":"mp3","fileSize":"1 MB",)"
      R"("duration":"d","codec":"mp3","source":"S","rootSource":"S","lossless":false})";
  const std::vector<Case> cases = {
      {"only progress lines", "print('working 1/2')\nprint('{\"results\": 3}')\n", fc::kSearchTimeLimit, "failed", 0,
       "Failed to parse musicdl search results. Please upgrade or reinstall musicdl"},
      {"first readable line counts",
       "print('{\"results\":[" + hit + "]}')\nprint('{\"results\":[]}')\n", fc::kSearchTimeLimit, "completed", 0,
       "musicdl search completed, 1 results in total"},
      {"a line naming a key twice is unreadable",
       "print('{\"results\":[], \"results\":[" + hit + "]}')\nprint('{\"results\":[]}')\n", fc::kSearchTimeLimit,
       "completed", 0, "musicdl search completed, 0 results in total"},
      {"a result line longer than any output line of a task",
       "import json\nhit = json.loads('" + hit + "')\n"
       "print(json.dumps({'results': [dict(hit, index=i, album='b' * 200) for i in range(6000)]}))\n",
       fc::kSearchTimeLimit, "completed", 0, "musicdl search completed, 6000 results in total"},
      // A line that is not UTF-8 ends the reading of its pipe like the end
      // of the output; the adapter still writes the rest undisturbed.
      {"a result after a line that is not UTF-8 is not read",
       "sys.stdout.buffer.write(b'working\\ncaf\\xe9\\n{\"results\":[" + hit + "]}\\n')\n", fc::kSearchTimeLimit,
       "failed", 0, "Failed to parse musicdl search results. Please upgrade or reinstall musicdl"},
      {"a result before a line that is not UTF-8 stands",
       "sys.stdout.buffer.write(b'{\"results\":[" + hit + "]}\\n\\xff\\n')\n"
       "sys.stdout.buffer.write(b'{\"results\":[]}\\n' * 20000)\n",
       fc::kSearchTimeLimit, "completed", 0, "musicdl search completed, 1 results in total"},
      {"error lines after one that is not UTF-8 are not shown",
       "sys.stderr.buffer.write(b'l1\\nl2 caf\\xe9\\nl3\\n' + b'more\\n' * 20000)\nsys.exit(1)\n",
       fc::kSearchTimeLimit, "failed", 1, "musicdl search failed\nl1"},
      {"exit code without stderr", "import sys\nsys.exit(7)\n", fc::kSearchTimeLimit, "failed", 7,
       "musicdl search failed"},
      {"killed by a signal", "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n", fc::kSearchTimeLimit,
       "failed", nullptr, "musicdl search failed"},
      {"over the time limit",
       "import os, subprocess, sys, time\nchild = subprocess.Popen(['sleep', '600'])\n"
       "open(os.environ['FAKE_MUSICDL_LOG'] + '.child', 'w').write(str(child.pid))\nprint('late', file=sys.stderr, flush=True)\n"
       "time.sleep(600)\n",
       std::chrono::seconds(3), "failed", nullptr,
       "musicdl search exceeded 30 minutes and was stopped. Please reduce the number of music sources or check your "
       "network\nlate"},
  };
  for (const auto& c : cases) {
    use_stub_adapter("import sys\nassert sys.argv[1] == 'search' and sys.argv[2].endswith('request.json')\n" + c.script);
    auto answer = search(search_request("a", {"S"}), c.limit);
    ASSERT_TRUE(answer) << c.what << ": " << answer.error();
    std::string id = (*answer)["jobId"].get<std::string>();
    auto events = wait_job(id);
    const Json& last = events.back().second;
    EXPECT_EQ(last["state"], c.state) << c.what;
    EXPECT_EQ(last["exitCode"], c.exit_code) << c.what;
    EXPECT_EQ(last["message"], c.message) << c.what;
    EXPECT_EQ(fs::exists(sessions_ / id), c.state == "completed") << c.what;
    EXPECT_EQ(events.size(), c.state == "completed" ? 3u : 2u) << c.what;
  }
  // The grandchild of the timed-out adapter went with its group.
  std::string grandchild = read_file(log_.string() + ".child");
  ASSERT_FALSE(grandchild.empty());
  EXPECT_TRUE(eventually([&] { return !process_alive(std::stol(grandchild)); }));
}

TEST_F(MusicCommands, DownloadRefusalsAndArguments) {
  std::string id = fake_session(std::nullopt);
  auto expect_error = [&](std::string sid, std::vector<std::uint64_t> indices, const std::string& text) {
    auto r = download(std::move(sid), std::move(indices));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
  };
  expect_error("x", {1}, "Invalid musicdl search session");
  expect_error(id, {}, "Select at least one track");
  expect_error(id, std::vector<std::uint64_t>(1001, 1), "Too many tracks selected at once");
  registry_->register_search(id, std::nullopt);
  expect_error(id, {}, "musicdl search is still running. Please wait for it to finish");
  registry_->finish(id);

  // No request.json: no output folder, no working directory.
  auto big = download(id, std::vector<std::uint64_t>(1000, 5), true);
  ASSERT_TRUE(big) << big.error();
  Json record = wait_task((*big)["taskId"].get<std::string>());
  EXPECT_EQ(record["title"], "Music download (1000 songs)");
  EXPECT_TRUE(record["outputPaths"].empty());
  EXPECT_EQ(record["workingDir"], fs::current_path().string());  // the application's own
  EXPECT_EQ(record["argvRedacted"].size(), 5u);
  EXPECT_EQ(record["argvRedacted"][4], "downsample");
  EXPECT_EQ(record["intent"]["data"]["form"], Json::parse(R"({"cookies":"","rawInit":"","rawRequests":""})"));
  EXPECT_EQ(record["intent"]["data"]["denoise"], true);

  std::string damaged = fake_session("{not json");
  auto twice = download(damaged, {5, 5});
  ASSERT_TRUE(twice);
  Json second = wait_task((*twice)["taskId"].get<std::string>());
  EXPECT_EQ(second["title"], "Music download (2 songs)");
  EXPECT_EQ(second["argvRedacted"][3], "[5,5]");
  EXPECT_TRUE(second["outputPaths"].empty());

  remove_launcher();
  expect_error(id, {1}, "musicdl is not installed. Please re-check the dependencies");
}

TEST_F(MusicCommands, PlaylistTask) {
  fs::path out = root_ / "playlist out";
  auto req = playlist_request("  http://music.example/list/1 ", std::vector<std::string>(60, "QQMusicClient"));
  req.clients.music_sources.push_back(" ");
  req.output_directory = out.string();
  auto r = playlist(req, Json::parse(R"({"mode":"playlist","proxy":""})"));
  ASSERT_TRUE(r) << r.error();
  Json record = wait_task((*r)["taskId"].get<std::string>());
  EXPECT_EQ(record["status"], "success") << read_file(record["logPath"].get<std::string>());
  EXPECT_EQ(record["title"], "Playlist download http://music.example/list/1");
  EXPECT_EQ(record["workingDir"], out.string());
  EXPECT_EQ(record["argvRedacted"][1], "playlist");
  EXPECT_EQ(base::dump_json(record["intent"]["data"]),
            R"({"musicdl":"playlist","playlistUrl":"http://music.example/list/1",)"
            R"("form":{"mode":"playlist","proxy":"","cookies":"","rawInit":"","rawRequests":""},"denoise":false})");
  EXPECT_EQ(fake_calls("parseplaylist")[0]["url"], "http://music.example/list/1");
  EXPECT_EQ(fake_calls("init")[0]["music_sources"].size(), 60u);
  EXPECT_EQ(fake_calls("download").size(), 3u);
  for (const auto& s : fake_calls("download"))
    EXPECT_EQ(fs::path(s["path"].get<std::string>()).parent_path(), out);

  auto empty = playlist(playlist_request("http://music.example/empty", {"QQMusicClient"}));
  ASSERT_TRUE(empty);
  Json failed = wait_task((*empty)["taskId"].get<std::string>());
  EXPECT_EQ(failed["status"], "failed");
}

TEST_F(MusicCommands, PlaylistWithoutAFolderGoesToTheDefaultInForce) {
  fs::path chosen = root_ / "chosen folder";
  fs::create_directories(chosen);
  auto settings = core::settings::load_app_settings(app_);
  settings.default_output_directory = chosen.string();
  ASSERT_TRUE(core::settings::persist_app_settings(app_, settings));
  auto req = playlist_request("http://music.example/list/1", {"QQMusicClient"});
  req.output_directory = " ";
  auto first = playlist(req);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(wait_task((*first)["taskId"].get<std::string>())["workingDir"], chosen.string());

  // The chosen folder is gone: the Kelvaro folder in Downloads takes over,
  // and the chosen one is not made again.
  fs::remove_all(chosen);
  auto second = playlist(req);
  ASSERT_TRUE(second) << second.error();
  fs::path downloads = fs::path(std::getenv("HOME")) / "Downloads" / "Kelvaro";
  EXPECT_EQ(wait_task((*second)["taskId"].get<std::string>())["workingDir"], downloads.string());
  EXPECT_FALSE(fs::exists(chosen));
}

TEST_F(MusicCommands, PlaylistRefusals) {
  auto init_list = playlist_request("u", {"S"});
  init_list.clients.init_music_clients_cfg = Json::array();
  struct Case {
    const char* what;
    fm::MusicdlPlaylistRequest req;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"blank address and no sources", playlist_request(" ", {}), "Enter a playlist URL"},
      {"61 sources", playlist_request("u", std::vector<std::string>(61, "S")), "Select 1–60 music sources"},
      {"client settings as list", init_list, "Client settings must be a JSON object"},
  };
  for (auto& c : cases) {
    auto r = playlist(c.req);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.expected) << c.what;
  }
  remove_launcher();
  auto req = playlist_request("u", {"S"});
  req.output_directory = (root_ / "made anyway").string();
  auto r = playlist(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "musicdl is not installed. Please re-check the dependencies");
  EXPECT_TRUE(fs::is_directory(root_ / "made anyway"));
}
