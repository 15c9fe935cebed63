#pragma once
// Shared pieces of the media tests: clips made by Debian's ffmpeg from its
// test sources, a hand-written subtitle file, an MP3 with cover art,
// ffprobe's view of an output, a search path the test owns, and a real task
// hub whose events are recorded.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/recording_host.hpp"
#include "core/app.hpp"
#include "base/json.hpp"
#include "core/process/probe.hpp"
#include "core/settings.hpp"
#include "core/task/hub.hpp"
#include "core/task/sink.hpp"
#include "core/task/store.hpp"
#include "platform/search_dirs.hpp"
#include "support/env.hpp"

namespace media_test {

namespace fs = std::filesystem;
using base::Json;

using kelvaro_test::read_file;
using kelvaro_test::write_file;
using kelvaro_test::write_script;

// Runs Debian's ffmpeg with the arguments; true on success.
inline bool ffmpeg(std::vector<std::string> args) {
  core::process::ProbeOptions opts;
  opts.args = {"-hide_banner", "-loglevel", "error", "-y"};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  auto r = core::process::run_probe_blocking("/usr/bin/ffmpeg", opts);
  return r && r->success();
}

// A clip of test picture and tone: `seconds` long, 320x240 at 25 fps, in
// the container of the file's extension with the given codecs.
inline fs::path make_clip(const fs::path& path, int seconds = 2, std::string vcodec = "libx264",
                          std::string acodec = "aac") {
  fs::create_directories(path.parent_path());
  auto d = std::to_string(seconds);
  bool ok = ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=" + d + ":size=320x240:rate=25", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=" + d, "-c:v", vcodec, "-pix_fmt", "yuv420p", "-c:a", acodec,
                    "-shortest", path.string()});
  EXPECT_TRUE(ok) << "could not make " << path;
  return path;
}

inline fs::path make_srt(const fs::path& path) {
  write_file(path,
             "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n"
             "2\n00:00:01,000 --> 00:00:02,000\nWorld\n");
  return path;
}

// An MKV with H.264 video, AAC audio and one SRT subtitle track.
inline fs::path make_clip_with_subtitles(const fs::path& path, const fs::path& srt) {
  fs::create_directories(path.parent_path());
  bool ok = ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=25", "-f", "lavfi", "-i",
                    "sine=duration=2", "-i", srt.string(), "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", "-c:a", "aac", "-c:s", "srt", "-shortest", path.string()});
  EXPECT_TRUE(ok);
  return path;
}

// An MP3 with an attached cover picture.
inline fs::path make_mp3_with_cover(const fs::path& path) {
  fs::create_directories(path.parent_path());
  auto cover = path.parent_path() / "cover-src.png";
  bool ok = ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=1", "-frames:v", "1", cover.string()}) &&
            ffmpeg({"-f", "lavfi", "-i", "sine=duration=2", "-i", cover.string(), "-map", "0", "-map", "1",
                    "-c:a", "libmp3lame", "-c:v", "png", "-disposition:v", "attached_pic", "-id3v2_version", "3",
                    "-metadata", "title=Tone", "-metadata", "artist=Kelvaro", path.string()});
  fs::remove(cover);
  EXPECT_TRUE(ok);
  return path;
}

// Feeds a FIFO from a file and keeps it open, so that the FFmpeg reading it
// waits for more once the file's bytes are through: a conversion that is
// still running when the test acts. Never blocks: when nobody reads, the
// writer waits in short polls until it is stopped.
class HeldFifo {
 public:
  HeldFifo(const fs::path& fifo, std::string bytes) {
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    EXPECT_GE(fd_, 0);
    writer_ = std::thread([this, bytes = std::move(bytes)] {
      std::size_t done = 0;
      while (!stop_ && done < bytes.size()) {
        auto n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
          done += static_cast<std::size_t>(n);
          continue;
        }
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    });
  }
  ~HeldFifo() {
    stop_ = true;
    writer_.join();
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

// ffprobe's format and streams of a file; null when it cannot be read.
inline Json probe(const fs::path& file) {
  core::process::ProbeOptions opts;
  opts.args = {"-v", "error", "-of", "json", "-show_format", "-show_streams", "-count_frames", file.string()};
  auto r = core::process::run_probe_blocking("/usr/bin/ffprobe", opts);
  if (!r || !r->success()) return nullptr;
  Json doc;
  if (!base::parse_json(r->out, doc)) return nullptr;
  return doc;
}

inline std::vector<Json> streams_of(const Json& doc, const std::string& type) {
  std::vector<Json> out;
  if (doc.is_null()) return out;
  for (const auto& s : doc["streams"])
    if (s.value("codec_type", "") == type) out.push_back(s);
  return out;
}

inline double duration_of(const Json& doc) { return std::stod(doc["format"]["duration"].get<std::string>()); }

using kelvaro_test::RecordingHost;

inline std::string status_in(const RecordingHost::Events& events, const std::string& id) {
  std::string status;
  for (const auto& [name, payload] : events)
    if (name == "task-event" && payload["type"] == "changed" && payload["data"]["id"] == id)
      status = payload["data"]["status"].get<std::string>();
  return status;
}

inline bool finished(const std::string& status) {
  return status == "success" || status == "failed" || status == "canceled";
}

// A search path the test owns: two fixed folders and one PATH folder, into
// which the real tools are linked as a case needs them; plus a real hub.
class MediaEnv : public testing::Test {
 protected:
  void SetUp() override {
    root = kelvaro_test::fresh_dir("media");
    bin = root / "bin";
    fs::create_directories(bin);
    fs::create_directories(root / "fixed");
    platform::set_fixed_search_dirs_override(std::vector<std::string>{(root / "fixed").string()});
    ::setenv("PATH", bin.c_str(), 1);
    ::unsetenv("PIPX_BIN_DIR");
    host = std::make_shared<RecordingHost>();
    app.host = host;
    ASSERT_TRUE(core::settings::persist_app_settings(app, core::settings::AppSettings{}));
    auto data = core::settings::app_data_dir(app);
    ASSERT_TRUE(data);
    fs::remove_all(*data / "dependencies");
  }

  void TearDown() override {
    if (hub) {
      hub->cancel_all();
      host->wait_until([&](const auto& events) {
        for (const auto& id : submitted)
          if (!finished(status_in(events, id))) return false;
        return true;
      });
    }
    platform::set_fixed_search_dirs_override(std::nullopt);
  }

  // Makes a real tool of Debian's findable.
  void link_tool(const std::string& name) {
    std::error_code ec;
    fs::create_symlink("/usr/bin/" + name, bin / name, ec);
  }
  void link_tools(std::initializer_list<const char*> names) {
    for (auto n : names) link_tool(n);
  }

  void start_hub() {
    auto store = core::task::TaskStore::open(root / "tasks.db");
    ASSERT_TRUE(store) << store.error();
    hub.emplace(core::task::TaskHub::create(std::move(store).value(),
                                            std::make_shared<core::task::UiEventSink>(app), 3, 4, root / "logs", app));
  }

  std::string status_of(const std::string& id) const { return status_in(host->events(), id); }

  Json envelope(const std::string& id) const {
    Json env;
    for (const auto& [name, payload] : host->events())
      if (name == "task-event" && payload["type"] == "changed" && payload["data"]["id"] == id) env = payload["data"];
    return env;
  }

  // Waits for the task to end; its final status.
  std::string wait_finished(const std::string& id) {
    host->wait_until([&](const auto& events) { return finished(status_in(events, id)); });
    return status_of(id);
  }

  std::string log_of(const std::string& id) {
    auto env = envelope(id);
    if (!env.contains("logPath") || !env["logPath"].is_string()) return {};
    return read_file(env["logPath"].get<std::string>());
  }

  fs::path root, bin;
  std::shared_ptr<RecordingHost> host;
  core::AppHandle app;
  std::optional<core::task::TaskHub> hub;
  std::vector<std::string> submitted;
};

}  // namespace media_test
