// Nothing a task, a preparation step or a music search started outlives the
// host: a tool that died after a kill -9 of the host (of SIGPIPE at its next
// write) leaves its quiet child running, and the next start ends it, for
// every kind of task and for a music search; every end of the host it can
// see (its input closed, SIGTERM, SIGINT, SIGHUP, shutdown_app) ends them at
// once.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <thread>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/headless_process.hpp"
#include "support/process_group.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using kelvaro_test::Headless;
using namespace std::chrono_literals;

// One stand-in for every tool: a version or encoder question is answered at
// once; otherwise it starts a quiet child in its group (no output of its
// own), notes "<its pid> <the child's pid>" under its name, and writes a
// line every tenth of a second, so it dies of SIGPIPE once nobody reads.
struct Tools {
  fs::path root, bin, pids;

  Tools() : root(kelvaro_test::fresh_dir("tools")), bin(root / "bin"), pids(root / "pids") {
    fs::create_directories(pids);
    const std::string script =
        "#!/bin/sh\n"
        "for a in \"$@\"; do case \"$a\" in --version|-version|--help|-encoders) echo 'fake 1.0'; exit 0 ;; esac; "
        "done\n"
        "sleep 300 >/dev/null 2>&1 </dev/null &\n"
        "echo \"$$ $!\" > '" + pids.string() + "/'\"${0##*/}.tmp\" && mv '" + pids.string() + "/'\"${0##*/}.tmp\" '" +
        pids.string() + "/'\"${0##*/}\"\n"
        "while :; do echo tick || exit 1; sleep 0.1; done\n";
    for (const char* name : {"yt-dlp", "BBDown", "aria2c", "ffmpeg", "ffprobe"})
      kelvaro_test::write_script(bin / name, script);
    // musicdl: a launcher whose interpreter is the stand-in.
    kelvaro_test::write_script(root / "venv" / "bin" / "python3", script);
    kelvaro_test::write_script(bin / "musicdl", "#!" + (root / "venv" / "bin" / "python3").string() +
                                                     "\nimport sys\nfrom musicdl.musicdl import main\nsys.exit(main())\n");
  }

  Headless::Options options() const { return Headless::Options{{"PIPX_BIN_DIR=" + bin.string()}, {}, {}}; }

  // "<tool pid> <child pid>" of the run under that name, once it is there.
  std::pair<int, int> run_of(const std::string& name) const {
    for (int i = 0; i < 400; ++i) {
      std::ifstream in(pids / name);
      int tool = 0, child = 0;
      if (in >> tool >> child) return {tool, child};
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << name << " never ran";
    return {0, 0};
  }
};

Json manual(const std::vector<std::string>& argv) {
  return Json{{"intent", {{"type", "manual"}, {"data", {{"argv", argv}}}}}};
}

struct Kind {
  const char* what;
  const char* tool;  // the stand-in's name
  std::string cmd;
  Json args;
};

std::vector<Kind> kinds(const fs::path& out) {
  Json magnet = {{"uri", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"},
                 {"outputDirectory", out.string()},
                 {"dht", false},
                 {"peerExchange", false}};
  Json search = {{"keyword", "love"},           {"musicSources", {"QQMusicClient"}},
                 {"initMusicClientsCfg", Json::object()}, {"requestsOverrides", Json::object()},
                 {"clientsThreadings", Json::object()},   {"searchRules", Json::object()},
                 {"outputDirectory", out.string()},       {"cookiesFile", nullptr},
                 {"searchSizePerSource", 2}};
  Json playlist = {{"playlistUrl", "http://127.0.0.1:9/list/1"}, {"musicSources", {"QQMusicClient"}},
                   {"initMusicClientsCfg", Json::object()},     {"requestsOverrides", Json::object()},
                   {"clientsThreadings", Json::object()},       {"searchRules", Json::object()},
                   {"outputDirectory", out.string()},           {"downsample", false}};
  Json media = manual({"-i", (out / "in.mp4").string(), (out / "out.mkv").string()});
  media["inputs"] = Json::array();
  return {
      {"a link download", "yt-dlp", "network_submit", manual({"https://127.0.0.1:9/v"})},
      {"a Bilibili download", "BBDown", "bilibili_submit", manual({"https://www.bilibili.com/video/BV1xx411c7mD"})},
      {"a magnet's metadata fetch", "aria2c", "aria2_submit", {{"intent", {{"type", "form"}, {"data", magnet}}}}},
      {"a media conversion", "ffmpeg", "media_submit", media},
      {"a playlist download", "python3", "musicdl_playlist", {{"request", playlist}}},
      {"a music search", "python3", "musicdl_search", {{"request", search}}},
  };
}

TEST(QuietChildren, AfterAKillTheNextStartEndsWhatADeadToolLeftForEveryKind) {
  for (const auto& kind : kinds(kelvaro_test::fresh_dir("out"))) {
    SCOPED_TRACE(kind.what);
    Tools tools;
    auto home = kelvaro_test::fresh_dir("home");
    int tool = 0, child = 0;
    {
      Headless h(home, tools.options());
      Json r = h.call(1, kind.cmd, kind.args);
      ASSERT_TRUE(r.contains("ok")) << base::dump_json(r);
      std::tie(tool, child) = tools.run_of(kind.tool);
      ASSERT_GT(child, 0);
      h.kill_hard();
    }
    // The tool dies at its next line; its quiet child stays.
    for (int i = 0; i < 1500 && kelvaro_test::process_alive(tool); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(kelvaro_test::process_alive(tool));
    ASSERT_TRUE(kelvaro_test::process_alive(child)) << "the crash itself ended the child";
    ASSERT_EQ(kelvaro_test::live_group_members(tool), 1);

    Headless h(home, tools.options());
    ASSERT_TRUE(h.call(1, "tasks_snapshot").contains("ok"));
    EXPECT_TRUE(kelvaro_test::group_gone(tool));
    EXPECT_FALSE(kelvaro_test::process_alive(child));
    EXPECT_TRUE(fs::is_empty(kelvaro_test::data_dir(home) / "process-groups"));
    // Nor is a preparation's temporary folder left.
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
      EXPECT_NE(e.path().filename().string().rfind("kelvaro-aria2-", 0), 0u) << e.path();
  }
}

TEST(QuietChildren, EveryEndOfTheHostItCanSeeEndsEveryGroupItStarted) {
  struct End {
    const char* what;
    std::function<void(Headless&)> end;
  };
  const End ends[] = {
      {"input closed", [](Headless& h) { h.close_input(); }},
      {"SIGTERM", [](Headless& h) { ::kill(h.pid(), SIGTERM); }},
      {"SIGINT", [](Headless& h) { ::kill(h.pid(), SIGINT); }},
      {"SIGHUP", [](Headless& h) { ::kill(h.pid(), SIGHUP); }},
      {"shutdown_app", [](Headless& h) { h.send(Json{{"id", 9}, {"cmd", "shutdown_app"}, {"args", Json::object()}}); }},
  };
  auto all = kinds(kelvaro_test::fresh_dir("out"));
  for (const auto& e : ends) {
    SCOPED_TRACE(e.what);
    // A task whose tool runs and a music search beside it, each with a quiet child.
    Tools tools;
    Headless h(kelvaro_test::fresh_dir("home"), tools.options());
    ASSERT_TRUE(h.call(1, all[0].cmd, all[0].args).contains("ok"));
    ASSERT_TRUE(h.call(2, all[5].cmd, all[5].args).contains("ok"));
    auto task = tools.run_of("yt-dlp");
    auto search = tools.run_of("python3");
    ASSERT_GT(task.second, 0);
    ASSERT_GT(search.second, 0);
    e.end(h);
    ASSERT_TRUE(h.wait(30s)) << "the host did not end";
    for (auto [leader, child] : {task, search}) {
      EXPECT_TRUE(kelvaro_test::group_gone(leader));
      EXPECT_FALSE(kelvaro_test::process_alive(child));
    }
  }
}

}  // namespace
