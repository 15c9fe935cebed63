// Throughput of the task engine, side by side:
//  (a) lines per second of a child printing lines of about 100 bytes, read
//      through the whole hub path (decode, redaction, log file, progress
//      parser, an event sink that counts) against the same child read by a
//      plain line reader that discards the lines. The two take turns for a
//      number of rounds (each hub run between two plain ones), so a busy
//      moment of the machine falls on both; the median of the rounds' ratios
//      counts. With the CPU time per line and the resident size while the
//      hub path runs.
//  (b) the time to open a store of 10,000 tasks, take a snapshot and delete
//      1,000 of them through the hub.
//  (c) deleting 1,000 of 10,000 stored tasks with one commit per row against
//      one commit for all (TaskStore::remove_all).
// Goals: the hub path's median rate at least half the plain reader's; the
// single commit at least 10 times as fast.
//
// Every stage also checks what it measured: each line reaches the sink, the
// log and the progress parser, the task is stored as finished, no store
// failure is reported, the snapshot lists every stored task and the deletes
// leave the right number. A stage that records nothing is a fault; the
// program exits 1 on a fault or a missed goal.
//
// Usage: hub_throughput [--quick] [lines] [rounds]
//   default 1,000,000 lines, 7 rounds; --quick: 20,000 lines, one round,
//   stores of 500 tasks (deleting 50), every check but no timing goal.
// The binary also serves as its own child: hub_throughput --print-lines N.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/features.hpp"
#include "core/feature.hpp"
#include "core/process/spawn.hpp"
#include "core/runtime.hpp"
#include "core/task/hub.hpp"
#include "core/task/state.hpp"
#include "median.hpp"
#include "stored_tasks.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace core::task;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------- checks

// Faults (a stage that measured nothing or the wrong thing) always count;
// goals only outside the quick mode.
struct Checks {
  bool quick = false;
  int faults = 0;
  int missed = 0;
  void expect(bool ok, const std::string& text) {
    if (ok) return;
    ++faults;
    fmt::print("    FAULT {}\n", text);
  }
  void goal(bool ok, const std::string& text) {
    if (quick) {
      fmt::print("    (quick run, not judged) {}\n", text);
      return;
    }
    fmt::print("    {} {}\n", ok ? "ok  " : "MISS", text);
    if (!ok) ++missed;
  }
};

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

long current_rss_kib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  if (!(in >> pages >> resident)) resident = 0;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// CPU seconds of this process and of its children waited for, so far.
struct Cpu {
  double self = 0, children = 0;
};
Cpu cpu_now() {
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  struct rusage self {}, children {};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return {secs(self.ru_utime) + secs(self.ru_stime), secs(children.ru_utime) + secs(children.ru_stime)};
}

std::vector<std::string> child_args(long lines) { return {"--print-lines", std::to_string(lines)}; }

// ---------------------------------------------------------------- plain reader

struct PlainRun {
  double secs = 0;
  long lines = 0;
  Cpu cpu;  // used by the run
};

PlainRun plain_reader(const fs::path& self, long lines) {
  PlainRun r;
  const Cpu cpu0 = cpu_now();
  auto start = Clock::now();
  auto child = core::process::spawn_tree(self, child_args(lines), std::nullopt, std::nullopt, std::nullopt);
  if (!child) {
    fmt::print("    FAULT the plain reader's child did not start: {}\n", child.error());
    return r;
  }
  int fd = child->stdout_pipe->native_handle();
  // Blocking reads on this thread; the descriptor is non-blocking for Asio.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (const char* p = buf; (p = static_cast<const char*>(std::memchr(p, '\n', buf + n - p))); ++p) ++r.lines;
  }
  r.secs = std::chrono::duration<double>(Clock::now() - start).count();
  core::runtime::spawn(child->wait(), asio::use_future).get();
  const Cpu cpu1 = cpu_now();
  r.cpu = {cpu1.self - cpu0.self, cpu1.children - cpu0.children};
  return r;
}

// ---------------------------------------------------------------- hub path

class CountingSink final : public EventSink {
 public:
  void emit(const TaskEvent& e) override {
    if (auto* l = std::get_if<TaskEvent::Log>(&e.value)) {
      (l->stream == LogStream::System ? notes : logs).fetch_add(1, std::memory_order_relaxed);
    } else if (std::holds_alternative<TaskEvent::Progress>(e.value)) {
      progress.fetch_add(1, std::memory_order_relaxed);
    } else if (auto* c = std::get_if<TaskEvent::Changed>(&e.value); c && is_finished(c->envelope.status)) {
      std::lock_guard lock(mu);
      finished = c->envelope.status;
      cv.notify_all();
    }
  }
  // The finished status, or none when the task has not ended within the
  // bound (a hub that lost it).
  std::optional<TaskStatus> wait_finished(std::chrono::seconds bound) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, bound, [&] { return finished.has_value(); });
    return finished;
  }
  std::atomic<long> logs{0}, notes{0}, progress{0};

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::optional<TaskStatus> finished;
};

// The system's effects, with every fault the hub reports counted (and still
// printed): a store write that failed is a fault of the benchmark's run.
class WatchedEffects final : public HubEffects {
 public:
  Timestamp now() override { return inner_->now(); }
  std::optional<std::string> current_dir() override { return inner_->current_dir(); }
  base::Result<std::unique_ptr<TaskLog>> create_log(const fs::path& dir, const std::string& id) override {
    return inner_->create_log(dir, id);
  }
  std::optional<std::string> load_proxy(const core::AppHandle&) override { return std::nullopt; }
  base::Result<Started> spawn(const std::string& id, PendingSpec& pending, const std::optional<std::string>& proxy,
                              const HubSender& sender) override {
    return inner_->spawn(id, pending, proxy, sender);
  }
  void kill_group(pid_t pgid) override { inner_->kill_group(pgid); }
  void start_preparation(std::string id, PreparationStep step, PreparationReporter reporter,
                         std::unique_ptr<PendingSpec> pending, std::shared_ptr<CancelSignal> cancel,
                         HubSender sender) override {
    inner_->start_preparation(std::move(id), std::move(step), std::move(reporter), std::move(pending),
                              std::move(cancel), std::move(sender));
  }
  std::optional<core::process::GroupIdentity> identify_group(pid_t pid) override {
    return inner_->identify_group(pid);
  }
  void report(const std::string& text) override {
    reported.fetch_add(1);
    inner_->report(text);
  }
  bool name_taken(const OutputFolder& folder, const fs::path& p) override { return inner_->name_taken(folder, p); }

  std::atomic<int> reported{0};

 private:
  std::shared_ptr<HubEffects> inner_ = system_effects();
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
  long logs = 0, notes = 0, progress = 0, log_lines = 0, log_bytes = 0;
  long peak_kib = 0;
  int reported = 0;
  std::optional<TaskStatus> finished, stored;
  Cpu cpu;  // used by the run
};

// The lines of a tool's output in the task's log.
long tool_lines_in(const fs::path& log) {
  std::ifstream in(log);
  long n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("][stdout] [download] ") != std::string::npos) ++n;
  return n;
}

HubRun hub_path(const fs::path& self, const fs::path& dir, long lines) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  HubRun r;
  auto opened = TaskStore::open(dir / "tasks.db");
  if (!opened) {
    fmt::print("    FAULT the store did not open: {}\n", opened.error());
    return r;
  }
  auto store = std::make_shared<TaskStore>(std::move(opened).value());
  auto sink = std::make_shared<CountingSink>();
  auto effects = std::make_shared<WatchedEffects>();
  auto hub = TaskHub::create(store, sink, 3, 4, dir / "logs", core::AppHandle{}, effects);

  // Sample the resident size while the task runs.
  std::atomic<bool> done{false};
  std::atomic<long> max_rss{0};
  std::thread sampler([&] {
    while (!done) {
      long rss = current_rss_kib();
      if (rss > max_rss) max_rss = rss;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  TaskSpec spec;
  spec.title = "bench";
  spec.tool = "bench";
  spec.feature = Feature(core::feature::modules().front().id);
  spec.program = self;
  spec.args = child_args(lines);
  spec.argv_redacted = spec.args;
  spec.intent = TaskIntent::make_manual(spec.args);
  spec.progress_parser = parse_percent;
  const Cpu cpu0 = cpu_now();
  auto start = Clock::now();
  auto id = hub.submit(std::move(spec));
  // Bounded only against a hub that lost the task: far beyond any run.
  r.finished = sink->wait_finished(std::chrono::seconds(600));
  r.secs = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();
  r.logs = sink->logs;
  r.notes = sink->notes;
  r.progress = sink->progress;
  r.peak_kib = max_rss;
  hub.close();
  const Cpu cpu1 = cpu_now();
  r.cpu = {cpu1.self - cpu0.self, cpu1.children - cpu0.children};
  // Read back through a store of its own: the hub may still be closing.
  auto reader = TaskStore::open(dir / "tasks.db");
  if (auto got = reader ? reader->get(id) : base::Result<std::optional<TaskEnvelope>>(base::err("not open"));
      got && *got) {
    r.stored = (*got)->status;
    if ((*got)->log_path) {
      std::error_code ec;
      r.log_bytes = static_cast<long>(fs::file_size(*(*got)->log_path, ec));
      r.log_lines = tool_lines_in(*(*got)->log_path);
    }
  }
  r.reported = effects->reported;
  return r;
}

void check_hub_run(Checks& c, const HubRun& r, long lines, const std::string& which) {
  c.expect(r.finished == TaskStatus::Success, which + ": the task ended as success");
  c.expect(r.stored == TaskStatus::Success, which + ": the store holds the task as success");
  c.expect(r.logs == lines, fmt::format("{}: {} of {} lines reached the sink", which, r.logs, lines));
  c.expect(r.progress == lines, fmt::format("{}: {} of {} progress values", which, r.progress, lines));
  c.expect(r.log_lines == lines, fmt::format("{}: {} of {} lines in the log file", which, r.log_lines, lines));
  c.expect(r.notes == 0 && r.reported == 0,
           fmt::format("{}: no hub note or reported fault ({} notes, {} reported)", which, r.notes, r.reported));
}

// ---------------------------------------------------------------- store

struct StoreRun {
  double open_ms = 0, hub_ms = 0, snapshot_ms = 0, delete_ms = 0;
  size_t listed = 0, deleted = 0, left = 0;
  int reported = 0;
};

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

StoreRun store_bench(const fs::path& dir, int count, int doomed) {
  fs::create_directories(dir);
  auto db = dir / "tasks.db";
  StoreRun r;
  if (!bench::fill_store(db, count)) return r;
  auto t0 = Clock::now();
  auto opened = TaskStore::open(db);
  auto t1 = Clock::now();
  if (!opened) {
    fmt::print("    FAULT the store did not open: {}\n", opened.error());
    return r;
  }
  auto effects = std::make_shared<WatchedEffects>();
  auto hub = TaskHub::create(std::make_shared<TaskStore>(std::move(opened).value()),
                             std::make_shared<CountingSink>(), 3, 4, dir / "logs", core::AppHandle{}, effects);
  auto t2 = Clock::now();
  auto list = core::runtime::spawn(hub.snapshot(), asio::use_future).get();
  auto t3 = Clock::now();
  std::vector<std::string> ids;
  const size_t step = std::max<size_t>(1, list.size() / std::max(1, doomed));
  for (size_t i = 0; i < list.size() && ids.size() < static_cast<size_t>(doomed); i += step) ids.push_back(list[i].id);
  auto deleted = core::runtime::spawn(hub.delete_tasks(ids), asio::use_future).get();
  auto t4 = Clock::now();
  r.open_ms = ms(t0, t1);
  r.hub_ms = ms(t1, t2);
  r.snapshot_ms = ms(t2, t3);
  r.delete_ms = ms(t3, t4);
  r.listed = list.size();
  r.deleted = deleted.size();
  hub.close();
  r.reported = effects->reported;
  if (auto again = TaskStore::open(db))
    if (auto all = again->all()) r.left = all->size();
  return r;
}

struct DeleteRun {
  double per_row_ms = 0, one_commit_ms = 0;
  size_t left_per_row = 0, left_one_commit = 0;
  bool failed = false;
};

DeleteRun delete_bench(const fs::path& dir, int count, int doomed_count) {
  fs::create_directories(dir);
  auto doomed = [&](TaskStore& store) {
    std::vector<std::string> ids;
    auto all = store.all();
    if (!all) return ids;
    const size_t step = std::max<size_t>(1, all->size() / std::max(1, doomed_count));
    for (size_t i = 0; i < all->size() && ids.size() < static_cast<size_t>(doomed_count); i += step)
      ids.push_back((*all)[i].id);
    return ids;
  };
  auto left = [](TaskStore& store) {
    auto all = store.all();
    return all ? all->size() : 0;
  };
  DeleteRun r;
  {
    if (!bench::fill_store(dir / "per-row.db", count)) return r.failed = true, r;
    auto store = TaskStore::open(dir / "per-row.db");
    if (!store) return r.failed = true, r;
    auto ids = doomed(*store);
    auto t0 = Clock::now();
    for (const auto& id : ids)
      if (!store->remove(id)) r.failed = true;
    r.per_row_ms = ms(t0, Clock::now());
    r.left_per_row = left(*store);
  }
  {
    if (!bench::fill_store(dir / "one-commit.db", count)) return r.failed = true, r;
    auto store = TaskStore::open(dir / "one-commit.db");
    if (!store) return r.failed = true, r;
    auto ids = doomed(*store);
    auto t0 = Clock::now();
    if (auto st = store->remove_all(ids); !st) {
      fmt::print("    FAULT remove_all failed: {}\n", st.error());
      r.failed = true;
    }
    r.one_commit_ms = ms(t0, Clock::now());
    r.left_one_commit = left(*store);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--print-lines") return print_lines(std::stol(argv[2]));
  std::vector<std::string> args(argv + 1, argv + argc);
  Checks c;
  if (!args.empty() && args.front() == "--quick") {
    c.quick = true;
    args.erase(args.begin());
  }
  const long lines = args.size() > 0 ? std::stol(args[0]) : c.quick ? 20'000 : 1'000'000;
  const int rounds = args.size() > 1 ? std::max(1, std::stoi(args[1])) : c.quick ? 1 : 7;
  const int stored = c.quick ? 500 : 10'000;
  const int doomed = stored / 10;
  if (lines < 5) {
    fmt::print(stderr, "usage: hub_throughput [--quick] [lines (at least 5)] [rounds]\n");
    return 2;
  }
  app::install_features();  // the feature names a stored task carries
  auto self = fs::read_symlink("/proc/self/exe");
  auto root = fs::temp_directory_path() / fmt::format("kelvaro-bench-{}", ::getpid());
  fs::create_directories(root);
  core::runtime::io();  // start the runtime before measuring

  fmt::print("(a) {} lines of ~100 bytes from a child process, {} round(s) side by side\n", lines, rounds);
  // The smaller run first, while the process has not grown for the larger.
  auto small = hub_path(self, root / "hub-small", lines / 5);
  check_hub_run(c, small, lines / 5, "hub path (a fifth)");
  std::vector<double> plain_rates, hub_rates, ratios, plain_cpu, hub_cpu, plain_child_cpu, hub_child_cpu;
  HubRun last;
  long peak_kib = 0;
  // Each hub run between two plain ones: its ratio is against their mean
  // rate, so a drift of the machine during the round weighs on both sides.
  auto plain = plain_reader(self, lines);
  for (int i = 0; i < rounds; ++i) {
    c.expect(plain.lines == lines, fmt::format("plain reader: {} of {} lines", plain.lines, lines));
    auto hub = hub_path(self, root / "hub", lines);
    check_hub_run(c, hub, lines, "hub path");
    auto next = plain_reader(self, lines);
    c.expect(next.lines == lines, fmt::format("plain reader: {} of {} lines", next.lines, lines));
    auto rate = [&](double secs) { return secs > 0 ? lines / secs : 0; };
    const double p = (rate(plain.secs) + rate(next.secs)) / 2, h = rate(hub.secs);
    plain_rates.push_back(p);
    hub_rates.push_back(h);
    ratios.push_back(p > 0 ? h / p : 0);
    peak_kib = std::max(peak_kib, hub.peak_kib);
    plain_cpu.push_back(plain.cpu.self * 1e6 / lines);
    plain_child_cpu.push_back(plain.cpu.children * 1e6 / lines);
    hub_cpu.push_back(hub.cpu.self * 1e6 / lines);
    hub_child_cpu.push_back(hub.cpu.children * 1e6 / lines);
    fmt::print("    round {}: plain {:>9.0f} lines/s, hub {:>9.0f} lines/s, hub/plain {:.3f}\n", i + 1, p, h,
               ratios.back());
    std::fflush(stdout);
    last = hub;
    plain = next;
  }
  fmt::print("    {:<34}{:>16}{:>16}\n", "(medians)", "plain reader", "hub path");
  fmt::print("    {:<34}{:>16.0f}{:>16.0f}\n", "lines/s", bench::median(plain_rates), bench::median(hub_rates));
  fmt::print("    {:<34}{:>16.3f}{:>16.3f}\n", "CPU us per line, this process", bench::median(plain_cpu),
             bench::median(hub_cpu));
  fmt::print("    {:<34}{:>16.3f}{:>16.3f}\n", "CPU us per line, the child", bench::median(plain_child_cpu),
             bench::median(hub_child_cpu));
  fmt::print("    {:<34}{:>16}{:>16}\n", "log events / progress events", "-",
             fmt::format("{}/{}", last.logs, last.progress));
  fmt::print("    {:<34}{:>16}{:>16}\n", "log file bytes", "-", last.log_bytes);
  fmt::print("    {:<34}{:>16}{:>16}\n", fmt::format("RSS KiB while running, {} lines", lines / 5), "-",
             small.peak_kib);
  fmt::print("    {:<34}{:>16}{:>16}\n", fmt::format("RSS KiB while running, {} lines", lines), "-", peak_kib);
  const double hub_ratio = bench::median(ratios);
  c.expect(hub_ratio > 0, "a line rate was measured");
  c.goal(hub_ratio >= 0.5, fmt::format("hub/plain median ratio {:.3f} (goal >= 0.5)", hub_ratio));

  auto s = store_bench(root / "store", stored, doomed);
  fmt::print("(b) store of {} tasks\n", stored);
  fmt::print("    {:<34}{:>14.1f} ms\n", "open", s.open_ms);
  fmt::print("    {:<34}{:>14.1f} ms\n", "hub creation (reconcile)", s.hub_ms);
  fmt::print("    {:<34}{:>14.1f} ms  ({} records)\n", "snapshot", s.snapshot_ms, s.listed);
  fmt::print("    {:<34}{:>14.1f} ms  ({} deleted, {} left)\n", fmt::format("delete {}", doomed), s.delete_ms,
             s.deleted, s.left);
  c.expect(s.listed == static_cast<size_t>(stored), fmt::format("snapshot: {} of {} records", s.listed, stored));
  c.expect(s.deleted == static_cast<size_t>(doomed), fmt::format("delete: {} of {} deleted", s.deleted, doomed));
  c.expect(s.left == static_cast<size_t>(stored - doomed),
           fmt::format("delete: {} left, {} expected", s.left, stored - doomed));
  c.expect(s.reported == 0, fmt::format("store: {} reported fault(s)", s.reported));

  auto d = delete_bench(root / "delete", stored, doomed);
  const double speedup = d.per_row_ms / std::max(d.one_commit_ms, 1e-3);
  fmt::print("(c) deleting {} of {} stored tasks\n", doomed, stored);
  fmt::print("    {:<34}{:>14.1f} ms  ({} left)\n", "one commit per row", d.per_row_ms, d.left_per_row);
  fmt::print("    {:<34}{:>14.1f} ms  ({} left)\n", "one commit for all", d.one_commit_ms, d.left_one_commit);
  const size_t want_left = static_cast<size_t>(stored - doomed);
  c.expect(!d.failed, "every delete succeeded");
  c.expect(d.left_per_row == want_left, fmt::format("one commit per row: {} left, {} expected", d.left_per_row, want_left));
  c.expect(d.left_one_commit == want_left,
           fmt::format("one commit for all: {} left, {} expected", d.left_one_commit, want_left));
  c.goal(speedup >= 10.0, fmt::format("speed-up {:.1f}x (goal >= 10x)", speedup));

  std::error_code ec;
  fs::remove_all(root, ec);
  if (c.faults) fmt::print("{} fault(s): the benchmark did not measure what it prints\n", c.faults);
  if (c.missed) fmt::print("{} goal(s) missed\n", c.missed);
  return c.faults || c.missed ? 1 : 0;
}
