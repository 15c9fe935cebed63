// Throughput of the task engine, side by side:
//  (a) lines per second of a child printing 1,000,000 lines of about 100
//      bytes, read through the whole hub path (decode, redaction, log file,
//      progress parser, an event sink that counts) against the same child
//      read by a plain line reader that discards the lines; with peak RSS.
//  (b) the time to open a store of 10,000 tasks, take a snapshot and delete
//      1,000 of them through the hub.
//  (c) deleting 1,000 of 10,000 stored tasks with one commit per row against
//      one commit for all (TaskStore::remove_all); the single commit must be
//      at least 10 times as fast.
// Exits 1 when a goal is missed.
//
// Usage: hub_throughput [lines]        (default 1000000)
// The binary also serves as its own child: hub_throughput --print-lines N.

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <mutex>
#include <string>

#include "core/process/spawn.hpp"
#include "core/runtime.hpp"
#include "core/task/hub.hpp"
#include "stored_tasks.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace core::task;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------- the child

int print_lines(long n) {
  static char buf[1 << 16];
  setvbuf(stdout, buf, _IOFBF, sizeof buf);
  for (long i = 0; i < n; ++i) {
    // About 100 bytes, shaped like a download tool's progress output.
    std::printf("[download] %5.1f%% of ~ 123.45MiB at  4.56MiB/s ETA 00:%02ld (frag %ld/1000) video.f137.mp4\n",
                (i % 1000) / 10.0, i % 60, i % 1000);
  }
  std::fflush(stdout);
  return 0;
}

long peak_rss_kib() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

long current_rss_kib() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::vector<std::string> child_args(long lines) { return {"--print-lines", std::to_string(lines)}; }

// ---------------------------------------------------------------- plain reader

double plain_reader(const fs::path& self, long lines) {
  auto start = Clock::now();
  auto child = core::process::spawn_tree(self, child_args(lines), std::nullopt, std::nullopt, std::nullopt);
  if (!child) {
    fmt::print(stderr, "spawn failed: {}\n", child.error());
    std::exit(1);
  }
  int fd = child->stdout_pipe->native_handle();
  // Blocking reads on this thread; the descriptor is non-blocking for Asio.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  char buf[8192];
  long count = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (const char* p = buf; (p = static_cast<const char*>(std::memchr(p, '\n', buf + n - p))); ++p) ++count;
  }
  auto secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (count != lines) fmt::print(stderr, "plain reader saw {} lines\n", count);
  asio::co_spawn(core::runtime::io(), child->wait(), asio::use_future).get();
  return secs;
}

// ---------------------------------------------------------------- hub path

class CountingSink final : public EventSink {
 public:
  void emit(const TaskEvent& e) override {
    if (std::holds_alternative<TaskEvent::Log>(e.value)) {
      logs.fetch_add(1, std::memory_order_relaxed);
    } else if (std::holds_alternative<TaskEvent::Progress>(e.value)) {
      progress.fetch_add(1, std::memory_order_relaxed);
    } else if (auto* c = std::get_if<TaskEvent::Changed>(&e.value); c && is_finished(c->envelope.status)) {
      std::lock_guard lock(mu);
      finished = true;
      cv.notify_all();
    }
  }
  void wait_finished() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished; });
  }
  std::atomic<long> logs{0}, progress{0};

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
};

// A progress parser of the usual shape: the number before the first "%".
std::vector<TaskProgress> parse_percent(std::string_view line) {
  auto pct = line.find('%');
  if (pct == std::string_view::npos || line.rfind("[download]", 0) != 0) return {};
  auto start = line.find_last_of(' ', pct);
  if (start == std::string_view::npos) return {};
  double v = 0;
  auto num = line.substr(start + 1, pct - start - 1);
  if (std::from_chars(num.data(), num.data() + num.size(), v).ec != std::errc{}) return {};
  return {TaskProgress{v, std::nullopt}};
}

struct HubRun {
  double secs = 0;
  long logs = 0, progress = 0, log_bytes = 0;
  long peak_kib = 0;
};

HubRun hub_path(const fs::path& self, const fs::path& dir, long lines) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto store = TaskStore::open(dir / "tasks.db");
  auto sink = std::make_shared<CountingSink>();
  auto hub = TaskHub::create(std::move(store).value(), sink, 3, 4, dir / "logs", core::AppHandle{});

  // Sample the resident size while the task runs.
  std::atomic<bool> done{false};
  std::atomic<long> max_rss{0};
  std::thread sampler([&] {
    while (!done) {
      long r = current_rss_kib();
      if (r > max_rss) max_rss = r;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  TaskSpec spec;
  spec.title = "bench";
  spec.tool = "bench";
  spec.program = self;
  spec.args = child_args(lines);
  spec.argv_redacted = spec.args;
  spec.intent = TaskIntent::make_manual(spec.args);
  spec.progress_parser = parse_percent;
  auto start = Clock::now();
  auto id = hub.submit(std::move(spec));
  sink->wait_finished();
  HubRun r;
  r.secs = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();
  r.logs = sink->logs;
  r.progress = sink->progress;
  std::error_code ec;
  r.log_bytes = static_cast<long>(fs::file_size(dir / "logs" / (id + ".log"), ec));
  r.peak_kib = max_rss;
  hub.close();
  return r;
}

// ---------------------------------------------------------------- store

struct StoreRun {
  double open_ms = 0, hub_ms = 0, snapshot_ms = 0, delete_ms = 0;
  size_t listed = 0, deleted = 0;
};

StoreRun store_bench(const fs::path& dir) {
  fs::create_directories(dir);
  auto db = dir / "tasks.db";
  bench::fill_store(db, 10'000);
  StoreRun r;
  auto t0 = Clock::now();
  auto store = TaskStore::open(db);
  auto t1 = Clock::now();
  auto hub = TaskHub::create(std::move(store).value(), std::make_shared<CountingSink>(), 3, 4, dir / "logs",
                             core::AppHandle{});
  auto t2 = Clock::now();
  auto list = asio::co_spawn(core::runtime::io(), hub.snapshot(), asio::use_future).get();
  auto t3 = Clock::now();
  std::vector<std::string> ids;
  for (size_t i = 0; i < 1000 && i < list.size(); ++i) ids.push_back(list[i * 10].id);
  auto deleted = asio::co_spawn(core::runtime::io(), hub.delete_tasks(ids), asio::use_future).get();
  auto t4 = Clock::now();
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  r.open_ms = ms(t0, t1);
  r.hub_ms = ms(t1, t2);
  r.snapshot_ms = ms(t2, t3);
  r.delete_ms = ms(t3, t4);
  r.listed = list.size();
  r.deleted = deleted.size();
  hub.close();
  return r;
}

struct DeleteRun {
  double per_row_ms = 0, one_commit_ms = 0;
  size_t left_per_row = 0, left_one_commit = 0;
};

DeleteRun delete_bench(const fs::path& dir) {
  fs::create_directories(dir);
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  auto doomed = [](TaskStore& store) {
    std::vector<std::string> ids;
    auto all = store.all().value();
    for (size_t i = 0; i < all.size() && ids.size() < 1000; i += 10) ids.push_back(all[i].id);
    return ids;
  };
  DeleteRun r;
  {
    bench::fill_store(dir / "per-row.db", 10'000);
    auto store = TaskStore::open(dir / "per-row.db").value();
    auto ids = doomed(store);
    auto t0 = Clock::now();
    for (const auto& id : ids) (void)store.remove(id);
    r.per_row_ms = ms(t0, Clock::now());
    r.left_per_row = store.all().value().size();
  }
  {
    bench::fill_store(dir / "one-commit.db", 10'000);
    auto store = TaskStore::open(dir / "one-commit.db").value();
    auto ids = doomed(store);
    auto t0 = Clock::now();
    if (auto st = store.remove_all(ids); !st) fmt::print(stderr, "remove_all failed: {}\n", st.error());
    r.one_commit_ms = ms(t0, Clock::now());
    r.left_one_commit = store.all().value().size();
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--print-lines") return print_lines(std::stol(argv[2]));
  long lines = argc > 1 ? std::stol(argv[1]) : 1'000'000;
  auto self = fs::read_symlink("/proc/self/exe");
  auto root = fs::temp_directory_path() / fmt::format("kelvaro-bench-{}", ::getpid());
  fs::create_directories(root);
  core::runtime::io();  // start the runtime before measuring

  fmt::print("(a) {} lines of ~100 bytes from a child process\n", lines);
  double plain = plain_reader(self, lines);
  long rss_after_plain = peak_rss_kib();
  auto small = hub_path(self, root / "hub-small", lines / 5);
  auto full = hub_path(self, root / "hub", lines);

  double plain_rate = lines / plain;
  double hub_rate = lines / full.secs;
  fmt::print("    {:<34}{:>16}{:>16}\n", "", "plain reader", "hub path");
  fmt::print("    {:<34}{:>16.3f}{:>16.3f}\n", "seconds", plain, full.secs);
  fmt::print("    {:<34}{:>16.0f}{:>16.0f}\n", "lines/s", plain_rate, hub_rate);
  fmt::print("    {:<34}{:>16}{:>16}\n", "log events / progress events", "-",
             fmt::format("{}/{}", full.logs, full.progress));
  fmt::print("    {:<34}{:>16}{:>16}\n", "log file bytes", "-", full.log_bytes);
  fmt::print("    {:<34}{:>16}{:>16}\n", "peak RSS KiB (process)", rss_after_plain, peak_rss_kib());
  fmt::print("    {:<34}{:>16}{:>16}\n", fmt::format("RSS KiB while running, {} lines", lines / 5), "-",
             small.peak_kib);
  fmt::print("    {:<34}{:>16}{:>16}\n", fmt::format("RSS KiB while running, {} lines", lines), "-",
             full.peak_kib);
  bool missed = false;
  double hub_ratio = hub_rate / plain_rate;
  missed |= hub_ratio < 0.333;
  fmt::print("    hub/plain ratio: {:.3f} (goal >= 0.333){}\n\n", hub_ratio, hub_ratio < 0.333 ? "  MISSED" : "");

  auto s = store_bench(root / "store");
  fmt::print("(b) store of 10,000 tasks\n");
  fmt::print("    {:<34}{:>14.1f} ms\n", "open", s.open_ms);
  fmt::print("    {:<34}{:>14.1f} ms\n", "hub creation (reconcile)", s.hub_ms);
  fmt::print("    {:<34}{:>14.1f} ms  ({} records)\n", "snapshot", s.snapshot_ms, s.listed);
  fmt::print("    {:<34}{:>14.1f} ms  ({} deleted)\n", "delete 1,000", s.delete_ms, s.deleted);

  auto d = delete_bench(root / "delete");
  double speedup = d.per_row_ms / std::max(d.one_commit_ms, 1e-3);
  bool delete_missed = speedup < 10.0 || d.left_per_row != 9'000 || d.left_one_commit != 9'000;
  missed |= delete_missed;
  fmt::print("(c) deleting 1,000 of 10,000 stored tasks\n");
  fmt::print("    {:<34}{:>14.1f} ms  ({} left)\n", "one commit per row", d.per_row_ms, d.left_per_row);
  fmt::print("    {:<34}{:>14.1f} ms  ({} left)\n", "one commit for all", d.one_commit_ms, d.left_one_commit);
  fmt::print("    speed-up: {:.1f}x (goal >= 10x, 9000 left){}\n", speedup, delete_missed ? "  MISSED" : "");

  std::error_code ec;
  fs::remove_all(root, ec);
  return missed ? 1 : 0;
}
