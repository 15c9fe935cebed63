#include "core/process/spawn.hpp"

#include "base/errno_text.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/process/decode.hpp"
#include "core/process/groups.hpp"
#include "core/runtime.hpp"

extern char** environ;

namespace core::process {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

ExitStatus status_of(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus))
    s.code = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    s.signal = WTERMSIG(wstatus);
  return s;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A program without "/" is looked up in the given PATH (the way execvp
// would, but in the child's PATH rather than ours). Empty entries mean the
// current directory.
base::Result<std::string> locate_program(const std::string& program, const std::optional<std::string>& path_env) {
  if (program.empty()) return base::err(base::errno_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  std::string search;
  if (path_env) {
    search = *path_env;
  } else if (const char* p = std::getenv("PATH")) {
    search = p;
  } else {
    search = "/usr/local/bin:/usr/bin:/bin";
  }
  bool denied = false;
  std::string_view rest = search;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) denied = true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return base::err(base::errno_text(denied ? EACCES : ENOENT));
}

bool has_name(const char* entry, std::string_view name) {
  return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
}

}  // namespace

// ---------------------------------------------------------------- state

struct TreeChild::State {
  std::mutex m;
  pid_t pid = -1;
  std::optional<ExitStatus> status;  // set once reaped
  std::optional<std::string> wait_error;
  std::optional<Pipe> pidfd;  // readable once the process has ended

  // Reaps without blocking; the outcome once the process is gone.
  std::optional<base::Result<ExitStatus>> try_reap() {
    std::lock_guard lock(m);
    if (status) return base::Result<ExitStatus>(*status);
    if (wait_error) return base::Result<ExitStatus>(base::err(*wait_error));
    while (true) {
      int ws = 0;
      pid_t r = ::waitpid(pid, &ws, WNOHANG);
      if (r == pid) {
        status = status_of(ws);
        note_reaped_leader(pid);
        return base::Result<ExitStatus>(*status);
      }
      if (r == 0) return std::nullopt;
      if (errno == EINTR) continue;
      // ECHILD and the like: the process is not ours to wait for any more;
      // never signal that id again.
      wait_error = base::errno_text(errno);
      note_reaped_leader(pid);
      return base::Result<ExitStatus>(base::err(*wait_error));
    }
  }

  // The status once the process has ended, leaving it unreaped.
  std::optional<base::Result<ExitStatus>> peek_exit() {
    std::lock_guard lock(m);
    if (status) return base::Result<ExitStatus>(*status);
    if (wait_error) return base::Result<ExitStatus>(base::err(*wait_error));
    while (true) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        return base::Result<ExitStatus>(base::err(base::errno_text(errno)));
      }
      if (info.si_pid != pid) return std::nullopt;
      ExitStatus s;
      if (info.si_code == CLD_EXITED)
        s.code = info.si_status;
      else
        s.signal = info.si_status;
      return base::Result<ExitStatus>(s);
    }
  }

  bool gone() {
    std::lock_guard lock(m);
    return status || wait_error;
  }

  void kill_self() {
    std::lock_guard lock(m);
    // Until it is reaped, the id cannot be taken by another process.
    if (!status && !wait_error && pid > 0) ::kill(pid, SIGKILL);
  }

  ~State() {
    if (pidfd) {
      boost::system::error_code ec;
      pidfd->close(ec);
    }
  }
};

namespace {

asio::awaitable<void> reap_in_background(std::shared_ptr<TreeChild::State> s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto delay = 5ms;
  while (!s->try_reap()) {
    timer.expires_after(delay);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    delay = std::min<std::chrono::milliseconds>(delay * 2, 500ms);
  }
}

}  // namespace

TreeChild::TreeChild() = default;
TreeChild::TreeChild(std::shared_ptr<State> state) : state_(std::move(state)) {}
TreeChild::TreeChild(TreeChild&& other) noexcept
    : stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)),
      pid(other.pid),
      state_(std::move(other.state_)) {
  // A moved-from child holds nothing.
  other.stdout_pipe.reset();
  other.stderr_pipe.reset();
  other.pid.reset();
}

TreeChild& TreeChild::operator=(TreeChild&& other) noexcept {
  if (this != &other) {
    TreeChild old(std::move(*this));  // the old process is killed like a drop
    stdout_pipe = std::move(other.stdout_pipe);
    stderr_pipe = std::move(other.stderr_pipe);
    pid = other.pid;
    state_ = std::move(other.state_);
    other.stdout_pipe.reset();
    other.stderr_pipe.reset();
    other.pid.reset();
  }
  return *this;
}

TreeChild::~TreeChild() {
  if (!state_ || state_->gone()) return;
  state_->kill_self();
  core::runtime::spawn(reap_in_background(std::move(state_)), asio::detached);
}

namespace {

// The pause between two looks at a running child: until its pidfd becomes
// readable, or at most `most` (the timer only guards against a readiness
// edge that came before the wait was queued); without a pidfd, a short poll.
asio::awaitable<void> pause_for_exit(TreeChild::State& s, asio::steady_timer& timer,
                                     std::chrono::steady_clock::duration most) {
  using namespace asio::experimental::awaitable_operators;
  if (s.pidfd) {
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(most, 200ms));
    boost::system::error_code ec1, ec2;
    co_await (s.pidfd->async_wait(Pipe::wait_read, asio::redirect_error(asio::use_awaitable, ec1)) ||
              timer.async_wait(asio::redirect_error(asio::use_awaitable, ec2)));
  } else {
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(most, 20ms));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

asio::awaitable<base::Result<ExitStatus>> TreeChild::wait() {
  std::shared_ptr<State> s = state_;
  if (!s) co_return base::err(base::errno_text(ECHILD));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    if (auto r = s->try_reap()) co_return std::move(*r);
    co_await pause_for_exit(*s, timer, std::chrono::steady_clock::duration::max());
  }
}

asio::awaitable<std::optional<base::Result<ExitStatus>>> TreeChild::wait_exited(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::shared_ptr<State> s = state_;
  if (!s) co_return base::Result<ExitStatus>(base::err(base::errno_text(ECHILD)));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    if (auto r = s->peek_exit()) co_return std::move(*r);
    auto now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) co_return std::nullopt;
    co_await pause_for_exit(*s, timer, deadline ? *deadline - now : std::chrono::steady_clock::duration::max());
  }
}

std::optional<ExitStatus> TreeChild::try_wait() {
  if (!state_) return std::nullopt;
  auto r = state_->try_reap();
  if (r && r->ok()) return r->value();
  return std::nullopt;
}

void TreeChild::kill() {
  if (state_) state_->kill_self();
}

void TreeChild::kill_tree() const {
  if (pid) kill_process_group(*pid);
}

bool TreeChild::reaped() const { return !state_ || state_->gone(); }

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

void kill_process_group(pid_t pgid) {
  if (pgid > 1) ::kill(-pgid, SIGKILL);
}

std::optional<std::string> effective_proxy(const std::optional<std::string>& proxy) {
  if (!proxy) return std::nullopt;
  std::string_view t = base::trim_unicode_space(*proxy);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::vector<std::pair<std::string, std::string>> proxy_variables(const std::optional<std::string>& proxy) {
  std::vector<std::pair<std::string, std::string>> out;
  if (auto value = effective_proxy(proxy)) {
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) out.emplace_back(name, *value);
  }
  return out;
}

// ---------------------------------------------------------------- start

namespace {

// Everything the child needs between the fork and the exec, made ready
// before the fork: after it, the child makes only async-signal-safe calls
// (no allocation, no lock), as another thread of this process may have
// held any lock at the moment of the fork.
struct ChildPlan {
  const char* exe;
  char* const* argv;
  char* const* envp;
  const char* dir;  // null: stay in this process's folder
  int out_fd, err_fd;
  int release_fd;  // read end: one byte once the group is on record, EOF if this process died first
  int report_fd;   // write end, close-on-exec: the errno of a step that failed
  int open_max;    // where closing descriptors one by one stops, when close_range cannot
  sigset_t defaults;
};

[[noreturn]] void fail_in_child(int report_fd, int err) {
  // A short write to a pipe is atomic; a reader that is gone (this
  // process's parent died) leaves nothing to tell.
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

void close_from_to(unsigned first, unsigned last, int open_max) {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(open_max); ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void run_child(ChildPlan p) {
  // The error report first, so every later step can use it.
  if (p.report_fd < 3) {
    int moved = ::fcntl(p.report_fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) ::_exit(127);
    p.report_fd = moved;
  }
  if (::setpgid(0, 0) != 0) fail_in_child(p.report_fd, errno);
  // The descriptors this set-up still reads from go above 2, so placing 0,
  // 1 and 2 overwrites none of them (an invalid one fails here).
  for (int* fd : {&p.out_fd, &p.err_fd, &p.release_fd}) {
    if (*fd >= 3) continue;
    int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) fail_in_child(p.report_fd, errno);
    *fd = moved;
  }
  int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0) fail_in_child(p.report_fd, errno);
  if (null_fd != 0) {
    if (::dup2(null_fd, 0) < 0) fail_in_child(p.report_fd, errno);
    if (null_fd > 2) ::close(null_fd);
  }
  if (::dup2(p.out_fd, 1) < 0 || ::dup2(p.err_fd, 2) < 0) fail_in_child(p.report_fd, errno);
  // Nothing else of this process: a stray write end of another child's
  // pipe would keep that pipe from ever ending, one of another start's
  // release would keep that child from seeing this process die.
  const unsigned low = static_cast<unsigned>(std::min(p.release_fd, p.report_fd));
  const unsigned high = static_cast<unsigned>(std::max(p.release_fd, p.report_fd));
  close_from_to(3, low - 1, p.open_max);
  close_from_to(low + 1, high - 1, p.open_max);
  close_from_to(high + 1, ~0u, p.open_max);
  if (p.dir && ::chdir(p.dir) != 0) fail_in_child(p.report_fd, errno);
  // Handlers of this process must not run here, and the listed signals
  // start at their defaults; whatever else this process ignores stays
  // ignored, as across any exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                         (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (!handled && !sigismember(&p.defaults, sig)) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Held until the group is on record. An end of the stream instead means
  // this process died before: the tool never runs unrecorded.
  char go = 0;
  ssize_t n;
  do {
    n = ::read(p.release_fd, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) fail_in_child(p.report_fd, ECANCELED);
  ::close(p.release_fd);
  ::execve(p.exe, p.argv, p.envp);
  fail_in_child(p.report_fd, errno);
}

}  // namespace

base::Result<pid_t> start_in_new_group(const std::string& exe, const std::vector<std::string>& argv_in,
                                       char** envp, const std::optional<std::filesystem::path>& working_dir,
                                       int stdout_fd, int stderr_fd) {
  std::vector<std::string> argv_store(argv_in);
  std::vector<char*> argv;
  argv.reserve(argv_store.size() + 1);
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string dir;
  if (working_dir) dir = working_dir->string();

  ChildPlan plan{};
  plan.exe = exe.c_str();
  plan.argv = argv.data();
  plan.envp = envp;
  plan.dir = working_dir ? dir.c_str() : nullptr;
  plan.out_fd = stdout_fd;
  plan.err_fd = stderr_fd;
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  plan.open_max = open_max > 0 && open_max < (1 << 20) ? static_cast<int>(open_max) : (1 << 20);
  sigemptyset(&plan.defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN,
                  SIGTTOU})
    sigaddset(&plan.defaults, sig);

  // The release travels over a socket, so that releasing a child that
  // already died raises no SIGPIPE here.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::err(base::errno_text(errno));
  base::Fd release_r(fds[0]), release_w(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::err(base::errno_text(errno));
  base::Fd report_r(fds[0]), report_w(fds[1]);
  plan.release_fd = release_r.get();
  plan.report_fd = report_w.get();

  // No handler of this process may run in the child before it has set its
  // own dispositions: every signal waits until then.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t child = ::_Fork();
  if (child == 0) run_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  release_r.reset();
  report_w.reset();
  if (child < 0) return base::err(base::errno_text(fork_error));
  // The group exists before it is recorded, whichever of the two runs
  // first (the child does the same).
  ::setpgid(child, child);
  try {
    // In the ledger, and recorded, before the tool runs: every end of this
    // process ends the group too, whoever started it (a task, a probe),
    // and after a kill -9 the next start finds it.
    note_started_group(child);
  } catch (...) {
    release_w.reset();  // the child ends without running the tool
    report_r.reset();
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    note_reaped_leader(child);
    throw;
  }
  const char go = 1;
  while (::send(release_w.get(), &go, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  release_w.reset();

  // The exec closes the report unwritten; a failed step writes its errno.
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report_r.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  report_r.reset();
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    note_reaped_leader(child);
    return base::err(base::errno_text(child_error));
  }
  return child;
}

base::Result<TreeChild> spawn_tree(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const std::optional<std::filesystem::path>& working_dir,
                                   const std::optional<std::string>& path_env,
                                   const std::optional<std::string>& proxy, asio::any_io_executor executor) {
  if (!executor) executor = core::runtime::io().get_executor();

  auto exe = locate_program(program.string(), path_env);
  if (!exe) return base::err(exe.error());

  // Environment: ours, with PATH and the three proxy variables replaced.
  const auto proxy_env = proxy_variables(proxy);
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    if (path_env && has_name(*e, "PATH")) continue;
    if (std::any_of(proxy_env.begin(), proxy_env.end(), [&](const auto& kv) { return has_name(*e, kv.first); }))
      continue;
    env_store.emplace_back(*e);
  }
  if (path_env) env_store.push_back("PATH=" + *path_env);
  for (const auto& [name, value] : proxy_env) env_store.push_back(name + "=" + value);

  std::vector<char*> envp;
  envp.reserve(env_store.size() + 1);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  argv_store.push_back(program.string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::err(base::errno_text(errno));
  base::Fd out_r(fds[0]), out_w(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::err(base::errno_text(errno));
  base::Fd err_r(fds[0]), err_w(fds[1]);

  auto started = start_in_new_group(*exe, argv_store, envp.data(), working_dir, out_w.get(), err_w.get());
  if (!started) return base::err(started.error());
  pid_t child = *started;

  // Only the child holds the write ends now.
  out_w.reset();
  err_w.reset();

  auto state = std::make_shared<TreeChild::State>();
  state->pid = child;
  if (base::Fd pidfd(open_pidfd(child)); pidfd) {
    try {
      state->pidfd.emplace(executor, pidfd.get());
      pidfd.release();
    } catch (...) {
      // None then: waits poll.
    }
  }

  TreeChild tc(state);
  tc.pid = child;
  tc.stdout_pipe.emplace(executor, out_r.release());
  tc.stderr_pipe.emplace(executor, err_r.release());
  return tc;
}

}  // namespace core::process
