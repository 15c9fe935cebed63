// Start-up of the real window against a bare WebKitGTK window built beside
// this benchmark (window_startup_bare: one GTK window, one web view, a page of
// plain text), side by side on one X display (run under xvfb-run), each run
// in a fresh home folder:
//  - time from exec until the window shows text: the first capture of the
//    program's own window that shows dark text on a light page (the same
//    measure for both; WINDOW_STARTUP_SHOTS=folder keeps those captures);
//  - the idle process tree's memory (PSS of the UI process and everything it
//    started: web, network and helper processes) once settled, with an empty
//    history and with 10,000 stored tasks;
//  - the tree's CPU over 10 s once settled.
// Settled: at least kSettleAfterText after the first text (the start-up
// notices have gone: the longest stays ten seconds) and the tree has used
// under kSettledPercent of a core over the last two seconds (the page's
// loads and the start-up checks are over).
// As root, both programs run in a network namespace of their own (loopback
// only), as the window tests do, so no start-up check leaves the machine.
// Targets: first text within 1.25x of the bare window; idle memory within
// 1.25x (empty history) and 1.5x (10,000 tasks); under 1 % of a core.
// Exits 1 when one is missed, and when a window never shows text or a
// figure reads 0 (the run measured nothing).
//
// Usage: xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/window_startup [--quick] [path/to/kelvaro] [runs]
// --quick: one run, 500 stored tasks, the figures taken as soon as the text
// shows (no settling, CPU over one second), a generous wait for the first
// text and no target judged: only that every window shows text and every
// figure was read.

#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/features.hpp"
#include "platform/paths.hpp"
#include "median.hpp"
#include "process_tree.hpp"
#include "stored_tasks.hpp"

// Last: Xlib's macros (Status, Success, ...) would clash with the task types.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTextPixels = 40;
constexpr double kSettledPercent = 2.0;
constexpr auto kSettleAfterText = std::chrono::seconds(12);
constexpr auto kTextDeadline = std::chrono::seconds(60);
// Quick runs judge no time: the first text may take this long on a machine
// busy with other work.
constexpr auto kQuickTextDeadline = std::chrono::seconds(240);
constexpr auto kSettleDeadline = std::chrono::seconds(90);
constexpr auto kPoll = std::chrono::milliseconds(10);

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// ---------------------------------------------------------------- processes

using bench::cpu_seconds;
using bench::tree;

long pss_kib(const std::vector<int>& pids) {
  long total = 0;
  for (int pid : pids) {
    std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Pss:", 0) == 0) total += std::stol(line.substr(4));
  }
  return total;
}

// CPU of the tree over `span`, in percent of one core.
double cpu_percent(int pid, std::chrono::milliseconds span) {
  double c0 = cpu_seconds(tree(pid));
  std::this_thread::sleep_for(span);
  return 100.0 * (cpu_seconds(tree(pid)) - c0) / (static_cast<double>(span.count()) / 1000.0);
}

void end_tree(int pid) {
  auto pids = tree(pid);
  ::kill(-pid, SIGTERM);
  for (int p : pids) ::kill(p, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int p : tree(pid)) ::kill(p, SIGKILL);
  ::kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  for (int p : pids)
    for (int i = 0; i < 250 && ::kill(p, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// ---------------------------------------------------------------- screen

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The viewable top-level window of the process (GTK names it in _NET_WM_PID).
std::optional<Window> window_of(Display* dpy, int pid) {
  static const Atom wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
  Window root_ret, parent_ret, *children = nullptr;
  unsigned count = 0;
  std::optional<Window> found;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent_ret, &children, &count)) return found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == 0 &&
        data && items == 1 && format == 32 && static_cast<int>(*reinterpret_cast<unsigned long*>(data)) == pid)
      found = children[i];
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

struct Frame {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

// Captures through shared memory where the server offers it: a capture every
// few milliseconds through the X connection itself would keep the server busy
// enough to slow the very windows it measures.
class Capturer {
 public:
  explicit Capturer(Display* dpy) : dpy_(dpy), shm_(XShmQueryExtension(dpy)) {}
  ~Capturer() { release(); }
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;

  // The window's pixels, or none when it cannot be read (not yet viewable).
  XImage* grab(Window w) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy_, w, &attrs) || attrs.map_state != IsViewable) return nullptr;
    if (!shm_) {
      release();
      plain_ = XGetImage(dpy_, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
      return plain_;
    }
    if (!image_ || image_->width != attrs.width || image_->height != attrs.height) {
      release();
      image_ = XShmCreateImage(dpy_, attrs.visual, attrs.depth, ZPixmap, nullptr, &info_, attrs.width, attrs.height);
      if (!image_) return nullptr;
      info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
      info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
      info_.readOnly = False;
      XShmAttach(dpy_, &info_);
      XSync(dpy_, False);
      shmctl(info_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    }
    if (!XShmGetImage(dpy_, w, image_, 0, 0, AllPlanes)) return nullptr;
    return image_;
  }

 private:
  void release() {
    if (plain_) XDestroyImage(plain_);
    plain_ = nullptr;
    if (!image_) return;
    XShmDetach(dpy_, &info_);
    XSync(dpy_, False);
    shmdt(info_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
  }

  Display* dpy_;
  bool shm_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  XImage* plain_ = nullptr;
};

Frame capture(Capturer& capturer, Window w) {
  Frame f;
  XImage* img = capturer.grab(w);
  if (!img) return f;
  f.width = img->width;
  f.height = img->height;
  f.rgb.reserve(static_cast<size_t>(f.width) * f.height * 3);
  const bool direct = img->bits_per_pixel == 32 && img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
                      img->blue_mask == 0xff;
  for (int y = 0; y < img->height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(img->data + static_cast<size_t>(y) * img->bytes_per_line);
    for (int x = 0; x < img->width; ++x) {
      unsigned long p = direct ? row[x] : XGetPixel(img, x, y);
      f.rgb.push_back((p >> 16) & 0xff);
      f.rgb.push_back((p >> 8) & 0xff);
      f.rgb.push_back(p & 0xff);
    }
  }
  return f;
}

// Whether the frame shows text: dark pixels on a lighter page, at least
// kTextPixels of them and at most a tenth of the window (a window mapped
// before its first paint can show black, which is no text).
bool shows_text(const Frame& f) {
  size_t dark = 0, n = f.rgb.size() / 3;
  for (size_t i = 0; i < n; ++i)
    if (f.rgb[3 * i] + f.rgb[3 * i + 1] + f.rgb[3 * i + 2] < 300) ++dark;
  return n > 0 && dark >= static_cast<size_t>(kTextPixels) && dark * 10 <= n;
}

void write_ppm(const Frame& f, const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  out << "P6\n" << f.width << " " << f.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(f.rgb.data()), static_cast<std::streamsize>(f.rgb.size()));
}

// ---------------------------------------------------------------- one run

struct Run {
  double text_ms = -1;    // exec until text shows; -1: never
  double settle_ms = -1;  // exec until settled; -1: not within the deadline
  long pss_kib = 0;
  double cpu_percent = 0;
};

pid_t start(const std::vector<std::string>& argv, const fs::path& home, bool isolate) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  if (isolate && unshare(CLONE_NEWNET) != 0) _exit(126);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  setenv("TMPDIR", (home / "tmp").c_str(), 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

Run measure(Display* dpy, Capturer& capturer, const std::vector<std::string>& argv, const fs::path& home, int stored,
            bool isolate, bool quick) {
  fs::remove_all(home);
  const fs::path data = home / ".local/share" / platform::paths::kAppIdentifier;
  for (const fs::path& d : {data, home / ".local/state", home / ".config", home / ".cache", home / "tmp"})
    fs::create_directories(d);
  Run r;
  if (stored > 0 && !bench::fill_store(data / "tasks.db", stored)) return r;  // shows no text: a fault
  auto t0 = Clock::now();
  pid_t pid = start(argv, home, isolate);
  bool alive = true;
  while (Clock::now() < t0 + (quick ? kQuickTextDeadline : kTextDeadline)) {
    Frame frame;
    if (auto w = window_of(dpy, pid)) frame = capture(capturer, *w);
    if (shows_text(frame)) {
      r.text_ms = ms_since(t0);
      if (const char* dir = std::getenv("WINDOW_STARTUP_SHOTS"))
        write_ppm(frame, fs::path(dir) / fmt::format("{}-{}.ppm", fs::path(argv[0]).filename().string(), stored));
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      alive = false;
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  if (!alive) return r;
  if (quick) {
    r.pss_kib = pss_kib(tree(pid));
    r.cpu_percent = cpu_percent(pid, std::chrono::milliseconds(1000));
    end_tree(pid);
    return r;
  }
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(static_cast<long>(std::max(0.0, r.text_ms))) +
                                kSettleAfterText - std::chrono::seconds(2));
  while (Clock::now() < t0 + kSettleDeadline) {
    if (cpu_percent(pid, std::chrono::milliseconds(2000)) < kSettledPercent) {
      r.settle_ms = ms_since(t0);
      break;
    }
  }
  r.pss_kib = pss_kib(tree(pid));
  r.cpu_percent = cpu_percent(pid, std::chrono::milliseconds(10'000));
  end_tree(pid);
  return r;
}

// Whether this process may put a child into a network namespace of its own.
bool can_isolate() {
  if (geteuid() != 0) return false;
  pid_t pid = fork();
  if (pid == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool quick = !args.empty() && args.front() == "--quick";
  if (quick) args.erase(args.begin());
  app::install_features();  // the stored tasks are read back as the window reads them
  auto self = fs::read_symlink("/proc/self/exe");
  fs::path bare = self.parent_path() / "window_startup_bare";
  fs::path app = !args.empty() ? fs::path(args[0]) : self.parent_path().parent_path() / "kelvaro";
  int runs = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : quick ? 1 : 3;
  const int stored = quick ? 500 : 10'000;
  for (const auto& program : {app, bare})
    if (!fs::exists(program)) {
      fmt::print(stderr, "not built: {}\n", program.string());
      return 1;
    }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    fmt::print(stderr, "no X display: run under xvfb-run\n");
    return 1;
  }
  XSetErrorHandler(&ignore_x_error);  // windows come and go between calls
  const bool isolate = can_isolate();
  auto capturer = std::make_unique<Capturer>(dpy);  // released before the display closes
  if (!isolate)
    fmt::print(stderr, "not root: the programs share this machine's network (start-up checks may go out)\n");
  auto root = fs::temp_directory_path() / fmt::format("kelvaro-startup-{}", ::getpid());

  struct Case {
    std::string name;
    std::vector<std::string> argv;
    int stored;
    std::vector<Run> runs;
  };
  std::vector<Case> cases{
      {"bare WebKitGTK window", {bare.string()}, 0, {}},
      {"Kelvaro, empty history", {app.string()}, 0, {}},
      {fmt::format("Kelvaro, {} tasks", stored == 10'000 ? "10,000" : std::to_string(stored)), {app.string()}, stored,
       {}},
  };
  // Side by side: the cases take turns, so a busy moment of the machine
  // falls on all of them.
  for (int i = 0; i < runs; ++i)
    for (auto& c : cases) {
      c.runs.push_back(measure(dpy, *capturer, c.argv, root / "home", c.stored, isolate, quick));
      const Run& r = c.runs.back();
      fmt::print("run {} {:<24} text {:>6.0f} ms  settled {:>6} ms  PSS {:>6.1f} MiB  CPU {:.2f} %\n", i + 1,
                 c.name, r.text_ms, quick ? std::string("-") : fmt::format("{:.0f}", r.settle_ms),
                 r.pss_kib / 1024.0, r.cpu_percent);
      std::fflush(stdout);
    }

  struct Summary {
    double text_ms, pss_mib, cpu;
    bool shown, settled;
  };
  std::vector<Summary> sum;
  // A quick run takes its figures at the first text, not idle.
  fmt::print("\n{:<26}{:>16}{:>16}{:>14}\n", "(medians)", "first text ms", quick ? "PSS MiB" : "idle PSS MiB",
             quick ? "CPU %" : "idle CPU %");
  for (auto& c : cases) {
    std::vector<double> text, pss, cpu;
    bool shown = true, settled = true;
    for (auto& r : c.runs) {
      text.push_back(r.text_ms);
      pss.push_back(r.pss_kib / 1024.0);
      cpu.push_back(r.cpu_percent);
      shown &= r.text_ms >= 0;
      settled &= r.settle_ms >= 0;
    }
    sum.push_back({bench::median(text), bench::median(pss), bench::median(cpu), shown, settled});
    fmt::print("{:<26}{:>16.0f}{:>16.1f}{:>14.2f}\n", c.name, sum.back().text_ms, sum.back().pss_mib, sum.back().cpu);
  }
  bool missed = false;
  auto check = [&](bool ok, const std::string& text) {
    fmt::print("  {} {}\n", ok ? "ok  " : "MISS", text);
    missed |= !ok;
  };
  const auto& base = sum[0];
  for (size_t i = 0; i < sum.size(); ++i) {
    check(sum[i].shown, fmt::format("{} shows text in every run", cases[i].name));
    bool read = true;
    for (const auto& r : cases[i].runs) read &= r.text_ms < 0 || r.pss_kib > 0;
    check(read, fmt::format("{}: its memory was read in every run", cases[i].name));
  }
  if (quick) {
    fmt::print("  (quick run: no target judged)\n");
  } else {
    for (size_t i = 0; i < sum.size(); ++i)
      check(sum[i].settled, fmt::format("{} settles in every run", cases[i].name));
    check(sum[1].text_ms <= 1.25 * base.text_ms,
          fmt::format("first text within 1.25x of the bare window: {:.2f}x", sum[1].text_ms / base.text_ms));
    check(sum[1].pss_mib <= 1.25 * base.pss_mib,
          fmt::format("idle memory, empty history, within 1.25x: {:.2f}x", sum[1].pss_mib / base.pss_mib));
    check(sum[2].pss_mib <= 1.5 * base.pss_mib,
          fmt::format("idle memory, 10,000 tasks, within 1.5x: {:.2f}x", sum[2].pss_mib / base.pss_mib));
    for (size_t i = 1; i < sum.size(); ++i)
      check(sum[i].cpu < 1.0, fmt::format("{}: idle CPU under 1 %: {:.2f} %", cases[i].name, sum[i].cpu));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  capturer.reset();
  XCloseDisplay(dpy);
  return missed ? 1 : 0;
}
