// Start-up of the real window against a bare WebKitGTK window that this
// benchmark builds itself (the same binary, run with --bare-window: one
// GTK window, one web view, a page of plain text), side by side on one X
// display (run under xvfb-run), each in a fresh home folder:
//  - time from exec until the window shows text: the first screen capture
//    with at least kTextPixels dark pixels (the same measure for both);
//  - the idle process tree's memory (PSS, the UI process and its web
//    processes) once settled, with an empty history and with 10,000 stored
//    tasks;
//  - the tree's CPU over 10 s once settled.
// Targets: first text within 1.25x of the bare window; idle memory within
// 1.25x (empty history) and 1.5x (10,000 tasks); under 1 % of a core.
// Exits 1 when one is missed.
//
// Usage: xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/window_startup [path/to/kelvaro] [runs]

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stored_tasks.hpp"

// Last: Xlib's macros (Status, Success, ...) would clash with the task types.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTextPixels = 40;
constexpr int kWidth = 1280, kHeight = 800;

// ---------------------------------------------------------------- bare window

constexpr const char* kBarePage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Kelvaro</title></head>
<body style="margin:32px;font:14px -apple-system,'Segoe UI',Roboto,'Helvetica Neue',Arial,sans-serif;color:#1d1d1f;background:#fff">
<h1 style="font-size:20px">Tasks</h1><p>Active 0 · Interrupted 0 · Finished 0</p>
<p>No tasks yet. Tasks submitted from feature pages will appear here.</p></body></html>)";

int bare_window() {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Kelvaro");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kBarePage, "about:blank");
  gtk_main();
  return 0;
}

// ---------------------------------------------------------------- processes

std::map<int, int> parents() {
  std::map<int, int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    out[std::stoi(name)] = ppid;
  }
  return out;
}

std::vector<int> tree(int root) {
  auto all = parents();
  std::vector<int> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, ppid] : all)
      if (ppid == out[i]) out.push_back(pid);
  return out;
}

long pss_kib(const std::vector<int>& pids) {
  long total = 0;
  for (int pid : pids) {
    std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Pss:", 0) == 0) total += std::stol(line.substr(4));
  }
  return total;
}

double cpu_seconds(const std::vector<int>& pids) {
  double ticks = 0;
  for (int pid : pids) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; rest >> x;) f.push_back(x);
    if (f.size() > 12) ticks += std::stod(f[11]) + std::stod(f[12]);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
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
    while (::kill(p, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// ---------------------------------------------------------------- screen

int dark_pixels(Display* dpy) {
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
  if (!img) return 0;
  int dark = 0;
  for (int y = 0; y < kHeight; y += 1)
    for (int x = 0; x < kWidth; x += 1) {
      unsigned long p = XGetPixel(img, x, y);
      int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      if (r + g + b < 300) ++dark;
    }
  XDestroyImage(img);
  return dark;
}

struct Run {
  double text_ms = -1;
  long pss_kib = 0;
  double cpu_percent = 0;
};

Run measure(Display* dpy, const std::vector<std::string>& argv, const fs::path& home, int stored) {
  fs::remove_all(home);
  for (const char* d : {".local/share/org.ostrel.kelvaro", ".config", ".cache", "tmp"}) fs::create_directories(home / d);
  if (stored > 0) bench::fill_store(home / ".local/share/org.ostrel.kelvaro/tasks.db", stored);
  Run r;
  // The screen is empty before the start.
  while (dark_pixels(dpy) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    setenv("TMPDIR", (home / "tmp").c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  auto deadline = t0 + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (dark_pixels(dpy) >= kTextPixels) {
      r.text_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Settled: nothing left of the start (the page's loads, the tool probes).
  std::this_thread::sleep_for(std::chrono::seconds(8));
  auto pids = tree(pid);
  r.pss_kib = pss_kib(pids);
  double c0 = cpu_seconds(pids);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  r.cpu_percent = 100.0 * (cpu_seconds(tree(pid)) - c0) / 10.0;
  end_tree(pid);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--bare-window") return bare_window();
  auto self = fs::read_symlink("/proc/self/exe");
  fs::path app = argc > 1 ? fs::path(argv[1]) : self.parent_path().parent_path() / "kelvaro";
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (!fs::exists(app)) {
    fmt::print(stderr, "the window is not built: {}\n", app.string());
    return 1;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    fmt::print(stderr, "no X display: run under xvfb-run\n");
    return 1;
  }
  auto root = fs::temp_directory_path() / fmt::format("kelvaro-startup-{}", ::getpid());

  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int stored;
    std::vector<Run> runs;
  };
  std::vector<Case> cases{
      {"bare WebKitGTK window", {self.string(), "--bare-window"}, 0, {}},
      {"Kelvaro, empty history", {app.string()}, 0, {}},
      {"Kelvaro, 10,000 tasks", {app.string()}, 10'000, {}},
  };
  // Side by side: the cases take turns, so a busy moment of the machine
  // falls on all of them.
  for (int i = 0; i < runs; ++i)
    for (auto& c : cases) c.runs.push_back(measure(dpy, c.argv, root / "home", c.stored));

  struct Summary {
    double text_ms, pss_mib, cpu;
  };
  std::vector<Summary> sum;
  fmt::print("{:<26}{:>16}{:>16}{:>14}\n", "", "first text ms", "idle PSS MiB", "idle CPU %");
  for (auto& c : cases) {
    std::vector<double> text, pss, cpu;
    for (auto& r : c.runs) {
      text.push_back(r.text_ms);
      pss.push_back(r.pss_kib / 1024.0);
      cpu.push_back(r.cpu_percent);
    }
    sum.push_back({median(text), median(pss), median(cpu)});
    fmt::print("{:<26}{:>16.0f}{:>16.1f}{:>14.2f}\n", c.name, sum.back().text_ms, sum.back().pss_mib, sum.back().cpu);
  }
  bool missed = false;
  auto check = [&](bool ok, const std::string& text) {
    fmt::print("  {} {}\n", ok ? "ok  " : "MISS", text);
    missed |= !ok;
  };
  const auto& bare = sum[0];
  for (size_t i = 1; i < sum.size(); ++i)
    check(sum[i].text_ms > 0, fmt::format("{} shows text", cases[i].name));
  check(sum[1].text_ms <= 1.25 * bare.text_ms,
        fmt::format("first text within 1.25x of the bare window: {:.2f}x", sum[1].text_ms / bare.text_ms));
  check(sum[1].pss_mib <= 1.25 * bare.pss_mib,
        fmt::format("idle memory, empty history, within 1.25x: {:.2f}x", sum[1].pss_mib / bare.pss_mib));
  check(sum[2].pss_mib <= 1.5 * bare.pss_mib,
        fmt::format("idle memory, 10,000 tasks, within 1.5x: {:.2f}x", sum[2].pss_mib / bare.pss_mib));
  for (size_t i = 1; i < sum.size(); ++i)
    check(sum[i].cpu < 1.0, fmt::format("{}: idle CPU under 1 %: {:.2f} %", cases[i].name, sum[i].cpu));
  std::error_code ec;
  fs::remove_all(root, ec);
  XCloseDisplay(dpy);
  return missed ? 1 : 0;
}
