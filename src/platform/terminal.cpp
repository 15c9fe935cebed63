/*
 * Picks a terminal emulator, starts it with a shell script, and watches it briefly to tell a
 * launch that fails at once from one that keeps running. An emulator on PATH comes before the
 * TERMINAL variable. Whichever way the wait ends, the child is reaped: here if it exits within the
 * grace period, otherwise by a detached thread.
 */
#include "platform/terminal.hpp"
#include "base/errno_text.hpp"
#include "base/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {

namespace fs = std::filesystem;

namespace {

// The first executable regular file called `name` along the inherited PATH.
std::optional<fs::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  for (;;) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty PATH entry means the current folder, as in "/usr/bin::/bin".
    fs::path candidate = fs::path(std::string(dir.empty() ? "." : dir)) / std::string(name);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> terminal_emulator() {
  if (auto found = find_on_path("x-terminal-emulator")) return found;
  const char* terminal = std::getenv("TERMINAL");
  // The value is not checked here; a bare name is looked up along PATH by posix_spawnp, and a bad
  // one shows up as its error.
  if (terminal && *terminal) return fs::path(terminal);
  return std::nullopt;
}

TerminalLaunch launch_terminal(const std::string& script, std::chrono::milliseconds grace) {
  auto emulator = terminal_emulator();
  if (!emulator) return {TerminalLaunch::Outcome::open_failed, base::errno_text(ENOENT)};

  std::string program = emulator->string();
  std::vector<std::string> args = {program, "-e", "sh", "-c", script};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change or go away before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a signal meant for the application's
  // group does not close the install window.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child the leader of a new group whose id is its own pid.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Blocked and ignored signals pass through exec, so the mask is emptied and these signals go
  // back to their default action. Otherwise the terminal and its script would start with this
  // process's settings.
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so the text comes from rc and not from errno.
  if (rc != 0) return {TerminalLaunch::Outcome::open_failed, base::errno_text(rc)};

  // Wait for the grace period, or until it has ended.
  int status = 0;
  bool ended = false;
  // A pidfd becomes readable when the process exits, so poll can wait for that with a timeout.
  // Where pidfd_open fails, the other branch asks every 20 ms.
  if (base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); pidfd) {
    pollfd p{pidfd.get(), POLLIN, 0};
    int waited;
    do {
      waited = ::poll(&p, 1, static_cast<int>(grace.count()));
    } while (waited < 0 && errno == EINTR);
    pidfd.reset();
    // The child has already exited here, so this waitpid collects its status without a real wait.
    if (waited > 0) ended = ::waitpid(pid, &status, 0) == pid;
  } else {
    auto until = std::chrono::steady_clock::now() + grace;
    while (!ended && std::chrono::steady_clock::now() < until) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!ended) {
    // The child still runs, and someone must collect it later or it would stay a zombie; the
    // thread takes only the pid, so it can outlive this call.
    std::thread([pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {TerminalLaunch::Outcome::started, {}};
  }
  // The status is that of the emulator process. A quick exit with 0 counts as started; another
  // exit code or death by a signal counts as script_failed.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {TerminalLaunch::Outcome::started, {}};
  return {TerminalLaunch::Outcome::script_failed, {}};
}

}  // namespace platform
