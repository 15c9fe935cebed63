/*
 * Runs a program in a process group of its own, collects its standard output and error in memory
 * and reports how it ended. run_probe starts the child, hands it to a ChildGuard, reads both pipes
 * to their end and only then waits for the exit, with an optional time limit racing the whole. The
 * guard carries the wait status from the reaping step to the result, and ends the group when the
 * probe stops early. run_probe_blocking drives the same coroutine on a private io_context for
 * callers that are not coroutines.
 */
#include "core/process/probe.hpp"
#include "base/errno_text.hpp"
#include "base/fd.hpp"
#include "core/process/groups.hpp"
#include "core/process/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

extern char** environ;

namespace core::process {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::string ProbeOutput::status_text() const {
  switch (end) {
    case End::exited: return "exit status: " + std::to_string(exit_code);
    case End::signaled: return "signal: " + std::to_string(signal);
    case End::timed_out: return "timed out";
  }
  return {};
}

namespace {

// The child's environment: the inherited one with PATH and the additions
// replacing variables of the same name.
std::vector<std::string> child_environment(const ProbeOptions& options) {
  std::vector<std::pair<std::string, std::string>> set;
  if (options.path_env) set.emplace_back("PATH", *options.path_env);
  for (const auto& kv : options.env) set.push_back(kv);
  for (auto& kv : proxy_variables(options.proxy)) set.push_back(std::move(kv));

  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // An entry without '=' gives npos here, so the whole entry counts as the name.
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& kv : set) {
      if (kv.first == name) {
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(entry);
  }
  // Of several additions with one name the last wins, so proxy variables beat options.env, which
  // beats path_env. With path_env "/a" and an env pair PATH, "/b", only "PATH=/b" is written.
  for (std::size_t i = 0; i < set.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < set.size(); ++j) {
      if (set[j].first == set[i].first) later = true;
    }
    if (!later) out.push_back(set[i].first + "=" + set[i].second);
  }
  return out;
}

// Plain numbers that own nothing: run_probe must pass them on to the guard and the stream
// descriptors, which take over reaping and closing.
struct Started {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

base::Result<Started> start(const std::filesystem::path& program, const ProbeOptions& options) {
  int fds[2];
  // Close-on-exec keeps these ends out of unrelated children started at the same time; a stray
  // copy of a write end would hold back the end of file that read_all waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::err(base::errno_text(errno));
  base::Fd out_r(fds[0]), out_w(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::err(base::errno_text(errno));
  base::Fd err_r(fds[0]), err_w(fds[1]);

  std::vector<std::string> argv;
  argv.reserve(options.args.size() + 1);
  argv.push_back(program.string());
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  // Both vectors live outside the block because env points into envp, and envp into the strings of
  // env_store, until the child is started.
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env = environ;
  if (options.path_env || !options.env.empty() || effective_proxy(options.proxy)) {
    env_store = child_environment(options);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  auto started = start_in_new_group(program.string(), argv, env, options.working_dir, out_w.get(), err_w.get());
  if (!started) return base::err(started.error());
  // The read ends go straight to their stream descriptors.
  return Started{*started, out_r.release(), err_r.release()};
}

// Owns the started child until it has been reaped: whatever way the probe
// ends (also when its coroutine is abandoned), the group is killed and the
// leader reaped.
struct ChildGuard {
  pid_t pid = -1;
  bool reaped = false;
  // The raw wait status, meaningful only once reaped is true.
  int status = 0;

  explicit ChildGuard(pid_t p) : pid(p) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (!reaped) kill_and_reap();
  }

  void kill_group() const { ::kill(-pid, SIGKILL); }

  void kill_and_reap() {
    // The kill comes before the wait: until the leader is reaped its pid cannot be reused, so the
    // group id still names this child's group.
    kill_group();
    if (!reaped) {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      mark_reaped();
    }
  }

  bool try_reap() {
    if (reaped) return true;
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    // With WNOHANG, waitpid gives 0 while the child is still running, and status is left alone.
    if (r == pid) {
      status = st;
      mark_reaped();
    }
    return reaped;
  }

  // The ledger keeps the group until nothing of it is left: a quiet
  // grandchild the probe left behind still ends with the host.
  void mark_reaped() {
    reaped = true;
    note_reaped_leader(pid);
  }
};

asio::awaitable<void> read_all(asio::posix::stream_descriptor& pipe, std::string& sink) {
  char buf[16384];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Bytes are stored before the error is looked at. End of file and read errors both end the
    // loop without throwing, so what was read so far stays in sink.
    sink.append(buf, n);
    if (ec) co_return;
  }
}

// Waits until the child has ended and reaps it. Returns false when the wait
// was cancelled first.
asio::awaitable<bool> wait_exit(ChildGuard& child) {
  auto ex = co_await asio::this_coro::executor;
  int pidfd = open_pidfd(child.pid);
  if (pidfd >= 0) {
    asio::posix::stream_descriptor d(ex, pidfd);
    // Reaping is tried before each wait, so a child that has already ended is noticed without
    // waiting. The pidfd turns readable when the process ends.
    while (!child.try_reap()) {
      boost::system::error_code ec;
      co_await d.async_wait(asio::posix::stream_descriptor::wait_read,
                            asio::redirect_error(asio::use_awaitable, ec));
      // A failed wait counts only if the child is still running; one that ended meanwhile keeps
      // its real status.
      if (ec && !child.try_reap()) throw boost::system::system_error(ec);
    }
    co_return true;
  }
  // No pidfd: poll.
  asio::steady_timer t(ex);
  while (!child.try_reap()) {
    t.expires_after(std::chrono::milliseconds(10));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec && !child.try_reap()) throw boost::system::system_error(ec);
  }
  co_return true;
}

void fill_end(ProbeOutput& result, int status) {
  // On Linux a raw status of 256 means exit code 1, and a raw status of 9 means killed by signal
  // 9.
  if (WIFEXITED(status)) {
    result.end = ProbeOutput::End::exited;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.end = ProbeOutput::End::signaled;
    result.signal = WTERMSIG(status);
  }
}

}  // namespace

asio::awaitable<base::Result<ProbeOutput>> run_probe(std::filesystem::path program, ProbeOptions options) {
  auto started = start(program, options);
  if (!started) co_return base::err(started.error());

  // Guarded before the first suspension, so a coroutine destroyed at any later co_await still
  // kills and reaps the child.
  ChildGuard child(started->pid);
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(ex, started->out_fd);
  asio::posix::stream_descriptor errd(ex, started->err_fd);

  ProbeOutput result;
  bool finished = false;
  bool timed_out = false;
  std::string failure;
  try {
    auto all = [&]() -> asio::awaitable<bool> {
      // Both pipes are read at once, since a child blocked on a full pipe nobody reads would never
      // exit. End of file needs every holder of a write end to close it, so a grandchild that
      // keeps one open prolongs this step past the child's own exit.
      co_await (read_all(out, result.out) && read_all(errd, result.err));
      co_return co_await wait_exit(child);
    };
    if (options.time_limit) {
      asio::steady_timer timer(ex);
      timer.expires_after(*options.time_limit);
      auto which = co_await (all() || timer.async_wait(asio::use_awaitable));
      // Index 0 is the probe, index 1 the timer; the side that loses is cancelled.
      timed_out = which.index() == 1;
      finished = which.index() == 0 && std::get<0>(which);
    } else {
      finished = co_await all();
    }
  } catch (const std::exception& e) {
    finished = false;
    failure = e.what();
  }

  if (!finished) {
    // Time is up, or reading or waiting failed: end the whole group, so that
    // no grandchild keeps running with our pipes.
    child.kill_and_reap();
    if (!timed_out) co_return base::err(failure.empty() ? std::string("waiting for the process failed") : failure);
    // The output read before the limit is still in result and is returned with it.
    result.end = ProbeOutput::End::timed_out;
    co_return result;
  }
  fill_end(result, child.status);
  co_return result;
}

base::Result<ProbeOutput> run_probe_blocking(const std::filesystem::path& program, ProbeOptions options) {
  asio::io_context ctx;
  std::optional<base::Result<ProbeOutput>> result;
  // The lambdas capture locals by reference, which holds because ctx.run() below returns only when
  // the coroutine is done.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> { result.emplace(co_await run_probe(program, std::move(options))); },
      [&](std::exception_ptr e) {
        // Without an exception the coroutine has already stored its result.
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          result.emplace(base::err(ex.what()));
        }
      });
  ctx.run();
  if (!result) return base::err("probe abandoned");
  return std::move(*result);
}

}  // namespace core::process
