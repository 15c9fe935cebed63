// A media conversion whose host is killed outright, through kelvaro-headless
// as a child the test kills: the next start on the same data folder removes
// the output Debian's ffmpeg had begun, says so in the task's log as a
// cancel would, and the same conversion then runs again to its end.

#include <gtest/gtest.h>

#include "media_fixture.hpp"
#include "support/env.hpp"
#include "support/headless_process.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using kelvaro_test::Headless;
using media_test::HeldFifo;
using media_test::make_clip;
using media_test::read_file;
using namespace std::chrono_literals;

Json form_submit(const fs::path& input, const fs::path& out) {
  Json form{{"container", "mkv"}, {"outputDirectory", out.string()}};
  return Json{{"inputs", Json::array({input.string()})}, {"intent", {{"type", "form"}, {"data", form}}}};
}

Json record_of(Headless& h, int id, const std::string& task) {
  Json snap = h.call(id, "tasks_snapshot");
  for (const auto& r : snap["ok"])
    if (r["id"] == task) return r;
  return Json();
}

// Until FFmpeg has opened its output (a bound, not a timing target).
bool begun(const fs::path& p) {
  for (int i = 0; i < 1200; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(MediaCrashSlow, TheNextStartRemovesTheOutputAKilledConversionBegan) {
  auto home = kelvaro_test::fresh_dir("home");
  auto root = kelvaro_test::fresh_dir("media-crash");
  auto out = root / "out";
  auto output = out / "live.kelvaro.mkv";
  // Longer than FFmpeg's stream analysis, so that it writes its output
  // while it waits for the rest.
  auto source = make_clip(root / "src" / "clip.ts", 10);
  auto live = root / "in" / "live.ts";
  fs::create_directories(live.parent_path());

  std::string id;
  {
    HeldFifo fifo(live, read_file(source));
    {
      Headless h(home);
      Json r = h.call(1, "media_submit", form_submit(live, out));
      ASSERT_TRUE(r.contains("ok")) << base::dump_json(r);
      id = r["ok"]["taskIds"][0];
      ASSERT_TRUE(begun(output)) << base::dump_json(record_of(h, 2, id));
      EXPECT_EQ(record_of(h, 3, id)["status"], "running");
      h.kill_hard();
    }
    ASSERT_TRUE(fs::exists(output)) << "the kill itself removed the output";

    // The next start, with FFmpeg still holding its half-written file.
    Headless h(home);
    Json task = record_of(h, 1, id);
    EXPECT_EQ(task["status"], "interrupted");
    EXPECT_FALSE(fs::exists(output));
    ASSERT_TRUE(task["logPath"].is_string()) << base::dump_json(task);
    auto log = read_file(task["logPath"].get<std::string>());
    const std::string line = "[system] Removed the unfinished output file " + output.string() + "\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  }

  // A start without interrupted work removes nothing more, and the same
  // conversion runs again from a plain file without "already exists".
  fs::remove(live);
  fs::copy_file(source, live);
  Headless h(home);
  Json r = h.call(1, "media_submit", form_submit(live, out));
  ASSERT_TRUE(r.contains("ok")) << base::dump_json(r);
  std::string again = r["ok"]["taskIds"][0];
  Json done;
  for (int i = 0; i < 1200; ++i) {
    done = record_of(h, 10 + i, again);
    if (done["status"] != "queued" && done["status"] != "running") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(done["status"], "success") << read_file(done["logPath"].get<std::string>());
  EXPECT_EQ(media_test::streams_of(media_test::probe(output), "video").size(), 1u);
}

}  // namespace
