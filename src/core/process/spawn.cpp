#include "core/process/spawn.hpp"

#include "base/text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text (not always buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  return text ? std::string(text) : std::string("error ") + std::to_string(err);
}

ExitStatus status_of(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus))
    s.code = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    s.signal = WTERMSIG(wstatus);
  return s;
}

// Closes a descriptor at scope exit unless released.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A program without "/" is looked up in the given PATH (the way execvp
// would, but in the child's PATH rather than ours). Empty entries mean the
// current directory.
base::Result<std::string> locate_program(const std::string& program, const std::optional<std::string>& path_env) {
  if (program.empty()) return base::err(os_error_text(ENOENT));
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
  return base::err(os_error_text(denied ? EACCES : ENOENT));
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
        note_reaped_leader(static_cast<std::uint32_t>(pid));
        return base::Result<ExitStatus>(*status);
      }
      if (r == 0) return std::nullopt;
      if (errno == EINTR) continue;
      // ECHILD and the like: the process is not ours to wait for any more;
      // never signal that id again.
      wait_error = os_error_text(errno);
      note_reaped_leader(static_cast<std::uint32_t>(pid));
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
        return base::Result<ExitStatus>(base::err(os_error_text(errno)));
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
  asio::co_spawn(core::runtime::io(), reap_in_background(std::move(state_)), asio::detached);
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
  if (!s) co_return base::err(os_error_text(ECHILD));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    if (auto r = s->try_reap()) co_return std::move(*r);
    co_await pause_for_exit(*s, timer, std::chrono::steady_clock::duration::max());
  }
}

asio::awaitable<std::optional<base::Result<ExitStatus>>> TreeChild::wait_exited(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::shared_ptr<State> s = state_;
  if (!s) co_return base::Result<ExitStatus>(base::err(os_error_text(ECHILD)));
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

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

void kill_process_group(std::uint32_t pgid) {
  if (pgid > 1) ::kill(-static_cast<pid_t>(pgid), SIGKILL);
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

base::Result<int> start_in_new_group(const std::string& exe, const std::vector<std::string>& argv_in, char** envp,
                                     const std::optional<std::filesystem::path>& working_dir, int stdout_fd,
                                     int stderr_fd) {
  std::vector<std::string> argv_store(argv_in);
  std::vector<char*> argv;
  argv.reserve(argv_store.size() + 1);
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Each action and attribute is checked: a start that could not be set up
  // as asked (a working folder, a descriptor) must not run at all.
  posix_spawn_file_actions_t fa;
  if (int e = posix_spawn_file_actions_init(&fa)) return base::err(os_error_text(e));
  posix_spawnattr_t attr;
  if (int e = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&fa);
    return base::err(os_error_text(e));
  }
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  std::string dir;
  if (working_dir) dir = working_dir->string();
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN,
                  SIGTTOU})
    sigaddset(&defaults, sig);

  int rc = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, stderr_fd, 2);
  // Descriptors this process inherited without close-on-exec (or that a
  // library opened without it) must not reach the child: a stray write end
  // of another child's pipe would keep that pipe from ever ending.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (rc == 0 && working_dir) rc = posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return base::err(os_error_text(rc));

  pid_t child = -1;
  rc = ::posix_spawn(&child, exe.c_str(), &fa, &attr, argv.data(), envp);
  if (rc != 0) return base::err(os_error_text(rc));
  // In the ledger from now on, so that every end of this process ends the
  // group too, whoever started it (a task, a probe).
  note_started_group(static_cast<std::uint32_t>(child));
  return static_cast<int>(child);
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

  int out_fds[2], err_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return base::err(os_error_text(errno));
  Fd out_r(out_fds[0]), out_w(out_fds[1]);
  if (::pipe2(err_fds, O_CLOEXEC) != 0) return base::err(os_error_text(errno));
  Fd err_r(err_fds[0]), err_w(err_fds[1]);

  auto started = start_in_new_group(*exe, argv_store, envp.data(), working_dir, out_w.fd, err_w.fd);
  if (!started) return base::err(started.error());
  pid_t child = *started;

  // Only the child holds the write ends now.
  ::close(out_w.release());
  ::close(err_w.release());

  auto state = std::make_shared<TreeChild::State>();
  state->pid = child;
  int pidfd = open_pidfd(child);
  if (pidfd >= 0) {
    try {
      state->pidfd.emplace(executor, pidfd);
    } catch (...) {
      ::close(pidfd);
    }
  }

  TreeChild tc(state);
  tc.pid = static_cast<std::uint32_t>(child);
  tc.stdout_pipe.emplace(executor, out_r.release());
  tc.stderr_pipe.emplace(executor, err_r.release());
  return tc;
}

}  // namespace core::process
