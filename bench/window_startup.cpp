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
// As root, every case runs in two networks of its own, the runs of both
// taking turns, so no start-up check leaves the machine:
//  - an empty network (a namespace with nothing in it), as the window tests
//    run: whatever the start asks outside fails before it is sent;
//  - an offline network: an interface with an address and a default route
//    whose gateway never answers, and a name server inside that answers
//    every question at once with "no such name" (a machine on a network that
//    reaches no server). The start's lookups (the update check, the tool
//    mirror) go out and fail at once; the benchmark counts the questions.
// Elsewhere the programs share this machine's network.
// Targets, in each network: first text within 1.25x of the bare window;
// idle memory within 1.25x (empty history) and 1.5x (10,000 tasks); under
// 1 % of a core. The targets are reported, not enforced: it exits 1 only on
// a fault (a window never shows text, a figure reads 0, or the offline
// network does not behave as described).
//
// Usage: xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/window_startup [--quick] [path/to/kelvaro] [runs]
// --quick: one run, 500 stored tasks, the figures taken as soon as the text
// shows (no settling, CPU over one second), a generous wait for the first
// text and no target judged: only that every window shows text and every
// figure was read.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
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

#include <boost/url/parse.hpp>

#include "app/features.hpp"
#include "core/distribution.hpp"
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

// ---------------------------------------------------------------- networks

// Where a run's programs start.
enum class Net {
  machine,  // this machine's network (not root)
  empty,    // a namespace of its own with nothing in it
  offline,  // a namespace of its own that reaches no server (OfflineNetwork)
};

// The offline network's addresses: its own on the interface, the gateway's
// (never answered: its link-layer address is set by hand and nothing owns
// it), and its name server's.
constexpr const char* kOfflineAddress = "192.0.2.2/24";
constexpr const char* kOfflineGateway = "192.0.2.1";
constexpr const char* kOfflineGatewayMac = "02:00:00:00:00:01";
constexpr const char* kOfflineNameServer = "127.0.0.53";

// Runs a command of this process's namespaces and waits for it; its output
// goes where ours goes. True when it exited 0.
bool run_command(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The answer of a name server that knows no name: the question as asked,
// with "no such name" (a reply, recursion available, the question's
// opcode and recursion flag kept, no records). Nothing for what is no
// single standard query.
std::optional<std::string> no_such_name(const std::string& query, std::string& name) {
  if (query.size() < 12 || (query[2] & 0x80) || query[4] != 0 || query[5] != 1) return std::nullopt;
  size_t at = 12;
  name.clear();
  while (at < query.size() && query[at] != 0) {
    const auto len = static_cast<unsigned char>(query[at]);
    if (len > 63 || at + 1 + len > query.size()) return std::nullopt;
    if (!name.empty()) name += '.';
    name.append(query, at + 1, len);
    at += 1 + len;
  }
  if (at + 5 > query.size()) return std::nullopt;
  std::string reply = query.substr(0, at + 5);
  reply[2] = static_cast<char>(0x80 | (query[2] & 0x79));  // QR, opcode, RD
  reply[3] = static_cast<char>(0x80 | 3);                   // RA, NXDOMAIN
  for (size_t i = 6; i < 12; ++i) reply[i] = 0;             // no answers, authority or additions
  return reply;
}

// An offline network, held by a process of its own (outside every measured
// tree) that made the namespace and answers its name server, logging each
// name asked, one a line. Runs enter it by its namespace, with the name
// server in place of this machine's in a mount namespace of their own.
class OfflineNetwork {
 public:
  // Null, with the reason, where this machine does not allow it.
  static std::unique_ptr<OfflineNetwork> create(const fs::path& dir, std::string& why) {
    fs::create_directories(dir);
    std::unique_ptr<OfflineNetwork> net(new OfflineNetwork());
    net->resolv_conf_ = dir / "resolv.conf";
    net->log_ = dir / "questions";
    std::ofstream(net->resolv_conf_) << "nameserver " << kOfflineNameServer << "\n";
    std::ofstream(net->log_).flush();
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
      why = "no pipe";
      return nullptr;
    }
    net->holder_ = fork();
    if (net->holder_ == 0) {
      close(ready[0]);
      hold(ready[1], net->log_);
    }
    close(ready[1]);
    std::string said;
    char buf[256];
    for (ssize_t n; (n = read(ready[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    close(ready[0]);
    if (said != "ready") {
      why = said.empty() ? "its process ended" : said;
      return nullptr;
    }
    net->netns_ = open(fmt::format("/proc/{}/ns/net", net->holder_).c_str(), O_RDONLY | O_CLOEXEC);
    if (net->netns_ < 0) {
      why = "its namespace cannot be opened";
      return nullptr;
    }
    return net;
  }

  ~OfflineNetwork() {
    if (netns_ >= 0) close(netns_);
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
    }
  }
  OfflineNetwork(const OfflineNetwork&) = delete;
  OfflineNetwork& operator=(const OfflineNetwork&) = delete;

  // In a run's child, before exec. False when it could not.
  bool enter() const {
    return setns(netns_, CLONE_NEWNET) == 0 && unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0 &&
           mount(resolv_conf_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  }

  // The questions its name server has answered so far.
  long questions() const {
    std::ifstream in(log_);
    long n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

 private:
  OfflineNetwork() = default;

  // The holder: makes the network, says "ready" (or what failed) on `ready`,
  // then answers the name server until it is killed, or its parent ends.
  [[noreturn]] static void hold(int ready, const fs::path& log) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto fail = [ready](const std::string& what) {
      (void)!write(ready, what.data(), what.size());
      _exit(1);
    };
    if (unshare(CLONE_NEWNET) != 0) fail("no network namespace");
    const std::vector<std::vector<std::string>> setup{
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "kv0", "type", "veth", "peer", "name", "kv1"},
        {"ip", "address", "add", kOfflineAddress, "dev", "kv0"},
        {"ip", "link", "set", "kv0", "up"},
        {"ip", "link", "set", "kv1", "up"},
        {"ip", "route", "add", "default", "via", kOfflineGateway, "dev", "kv0"},
        {"ip", "neighbour", "replace", kOfflineGateway, "lladdr", kOfflineGatewayMac, "dev", "kv0", "nud",
         "permanent"},
    };
    for (const auto& step : setup) {
      std::string text;
      for (const auto& a : step) text += (text.empty() ? "" : " ") + a;
      if (!run_command(step)) fail("failed: " + text);
    }
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    inet_pton(AF_INET, kOfflineNameServer, &addr.sin_addr);
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      fail(fmt::format("no name server on {}:53", kOfflineNameServer));
    int out = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    (void)!write(ready, "ready", 5);
    close(ready);
    char buf[1500];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::string name;
      auto reply = no_such_name(std::string(buf, static_cast<size_t>(n)), name);
      if (!reply) continue;
      sendto(sock, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      name += '\n';
      (void)!write(out, name.data(), name.size());
    }
  }

  pid_t holder_ = -1;
  int netns_ = -1;
  fs::path resolv_conf_, log_;
};

// The host of the distribution server the start checks (the update check
// and the tool mirror).
std::string distribution_host() {
  auto origin = boost::urls::parse_uri(core::distribution::kDefaultOrigin);
  return origin ? std::string(origin->host()) : std::string();
}

// Whether the offline network is what it claims, seen from a child inside
// it: a default route, and a lookup of the distribution server that the
// name server answers with "no such name" (asked, and answered). Says what
// it saw in `seen`.
bool offline_network_holds(const OfflineNetwork& net, std::string& seen) {
  const long before = net.questions();
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  const std::string host = distribution_host();
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (!net.enter()) _exit(2);
    bool route = false;
    std::ifstream routes("/proc/net/route");
    for (std::string line; std::getline(routes, line);) {
      std::istringstream fields(line);
      std::string iface, destination;
      fields >> iface >> destination;
      route |= destination == "00000000";
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    auto t0 = Clock::now();
    int rc = getaddrinfo(host.c_str(), "443", &hints, &found);
    double ms = ms_since(t0);
    if (found) freeaddrinfo(found);
    std::string said = fmt::format("{} default route; a lookup of {}: {} in {:.1f} ms", route ? "a" : "no", host,
                                   rc == 0 ? "found" : gai_strerror(rc), ms);
    (void)!write(out[1], said.data(), said.size());
    _exit(route && rc == EAI_NONAME ? 0 : 1);
  }
  close(out[1]);
  char buf[256];
  seen.clear();
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (seen.empty()) seen = "the network could not be entered";
  const long asked = net.questions() - before;
  seen += fmt::format(", {} question(s) answered", asked);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && asked > 0;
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
  long questions = 0;  // names the offline network's server was asked meanwhile
};

pid_t start(const std::vector<std::string>& argv, const fs::path& home, Net net, const OfflineNetwork* offline) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  if (net == Net::empty && unshare(CLONE_NEWNET) != 0) _exit(126);
  if (net == Net::offline && !offline->enter()) _exit(126);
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
            Net net, const OfflineNetwork* offline, bool quick) {
  fs::remove_all(home);
  const fs::path data = home / ".local/share" / platform::paths::kAppIdentifier;
  for (const fs::path& d : {data, home / ".local/state", home / ".config", home / ".cache", home / "tmp"})
    fs::create_directories(d);
  Run r;
  if (stored > 0 && !bench::fill_store(data / "tasks.db", stored)) return r;  // shows no text: a fault
  auto t0 = Clock::now();
  pid_t pid = start(argv, home, net, offline);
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
  auto root = fs::temp_directory_path() / fmt::format("kelvaro-startup-{}", ::getpid());

  bool faulty = false;
  auto fault = [&](bool ok, const std::string& text) {
    fmt::print("  {} {}\n", ok ? "ok   " : "FAULT", text);
    faulty |= !ok;
  };

  // The networks, before any other thread or connection exists (the
  // offline network's holder is forked from here).
  struct Setting {
    std::string name;
    Net net;
  };
  std::vector<Setting> settings;
  std::unique_ptr<OfflineNetwork> offline;
  if (!can_isolate()) {
    fmt::print(stderr, "not root: the programs share this machine's network (start-up checks may go out)\n");
    settings.push_back({"this machine's network", Net::machine});
  } else {
    settings.push_back({"empty network", Net::empty});
    std::string why;
    offline = OfflineNetwork::create(root / "offline", why);
    if (offline) {
      settings.push_back({"offline network", Net::offline});
    } else {
      fmt::print(stderr, "no offline network here ({}): the programs run in the empty network only\n", why);
    }
  }
  if (offline) {
    std::string seen;
    const bool holds = offline_network_holds(*offline, seen);
    fmt::print("offline network: {}\n", seen);
    fault(holds, "the offline network has a default route and answers a lookup at once with no such name");
  }

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    fmt::print(stderr, "no X display: run under xvfb-run\n");
    return 1;
  }
  XSetErrorHandler(&ignore_x_error);  // windows come and go between calls
  auto capturer = std::make_unique<Capturer>(dpy);  // released before the display closes

  struct Case {
    size_t setting;
    std::string name;
    std::vector<std::string> argv;
    int stored;
    std::vector<Run> runs;
  };
  std::vector<Case> cases;
  const std::string stored_name = stored == 10'000 ? "10,000" : std::to_string(stored);
  for (size_t s = 0; s < settings.size(); ++s) {
    cases.push_back({s, "bare WebKitGTK window", {bare.string()}, 0, {}});
    cases.push_back({s, "Kelvaro, empty history", {app.string()}, 0, {}});
    cases.push_back({s, fmt::format("Kelvaro, {} tasks", stored_name), {app.string()}, stored, {}});
  }
  // Side by side: the cases and the networks take turns, so a busy moment
  // of the machine falls on all of them.
  for (int i = 0; i < runs; ++i)
    for (auto& c : cases) {
      const Setting& setting = settings[c.setting];
      const long asked = setting.net == Net::offline ? offline->questions() : 0;
      c.runs.push_back(
          measure(dpy, *capturer, c.argv, root / "home", c.stored, setting.net, offline.get(), quick));
      Run& r = c.runs.back();
      if (setting.net == Net::offline) r.questions = offline->questions() - asked;
      fmt::print("run {} {:<22} {:<24} text {:>6.0f} ms  settled {:>6} ms  PSS {:>6.1f} MiB  CPU {:.2f} %{}\n", i + 1,
                 setting.name, c.name, r.text_ms, quick ? std::string("-") : fmt::format("{:.0f}", r.settle_ms),
                 r.pss_kib / 1024.0, r.cpu_percent,
                 setting.net == Net::offline ? fmt::format("  names asked {}", r.questions) : std::string());
      std::fflush(stdout);
    }

  struct Summary {
    double text_ms, pss_mib, cpu;
    bool shown, settled, read;
  };
  std::vector<Summary> sum;
  for (auto& c : cases) {
    std::vector<double> text, pss, cpu;
    Summary s{0, 0, 0, true, true, true};
    for (auto& r : c.runs) {
      text.push_back(r.text_ms);
      pss.push_back(r.pss_kib / 1024.0);
      cpu.push_back(r.cpu_percent);
      s.shown &= r.text_ms >= 0;
      s.settled &= r.settle_ms >= 0;
      s.read &= r.text_ms < 0 || r.pss_kib > 0;
    }
    s.text_ms = bench::median(text);
    s.pss_mib = bench::median(pss);
    s.cpu = bench::median(cpu);
    sum.push_back(s);
  }
  // A quick run takes its figures at the first text, not idle.
  for (size_t s = 0; s < settings.size(); ++s) {
    fmt::print("\n{:<34}{:>16}{:>16}{:>14}\n", fmt::format("({}, medians)", settings[s].name), "first text ms",
               quick ? "PSS MiB" : "idle PSS MiB", quick ? "CPU %" : "idle CPU %");
    for (size_t i = 0; i < cases.size(); ++i)
      if (cases[i].setting == s)
        fmt::print("{:<34}{:>16.0f}{:>16.1f}{:>14.2f}\n", cases[i].name, sum[i].text_ms, sum[i].pss_mib, sum[i].cpu);
  }
  fmt::print("\n");
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string& where = settings[cases[i].setting].name;
    fault(sum[i].shown, fmt::format("{}, {}: shows text in every run", where, cases[i].name));
    fault(sum[i].read, fmt::format("{}, {}: its memory was read in every run", where, cases[i].name));
    if (!quick) fault(sum[i].settled, fmt::format("{}, {}: settles in every run", where, cases[i].name));
  }
  if (quick) {
    fmt::print("  (quick run: no target judged)\n");
  } else {
    // Reported, not enforced: a ratio of two windows on one machine still
    // moves with what else the machine does.
    auto target = [](bool met, const std::string& text) { fmt::print("  {} {}\n", met ? "met  " : "MISS ", text); };
    for (size_t s = 0; s < settings.size(); ++s) {
      const size_t b = 3 * s;  // the setting's bare window; its two Kelvaro cases follow
      const std::string& where = settings[s].name;
      target(sum[b + 1].text_ms <= 1.25 * sum[b].text_ms,
             fmt::format("{}: first text within 1.25x of the bare window: {:.2f}x", where,
                         sum[b + 1].text_ms / sum[b].text_ms));
      target(sum[b + 1].pss_mib <= 1.25 * sum[b].pss_mib,
             fmt::format("{}: idle memory, empty history, within 1.25x: {:.2f}x", where,
                         sum[b + 1].pss_mib / sum[b].pss_mib));
      target(sum[b + 2].pss_mib <= 1.5 * sum[b].pss_mib,
             fmt::format("{}: idle memory, {} tasks, within 1.5x: {:.2f}x", where, stored_name,
                         sum[b + 2].pss_mib / sum[b].pss_mib));
      for (size_t i = b + 1; i <= b + 2; ++i)
        target(sum[i].cpu < 1.0, fmt::format("{}, {}: idle CPU under 1 %: {:.2f} %", where, cases[i].name, sum[i].cpu));
    }
  }
  capturer.reset();
  XCloseDisplay(dpy);
  offline.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return faulty ? 1 : 0;
}
