#pragma once
// Starting the external tools that are followed line by line and may have to
// be killed as a whole tree: every task process, the magnet metadata fetch,
// the music search adapter.
//
// The child leads a new process group (its pid is the group id), standard
// input is the null device, stdout and stderr are pipes whose read ends are
// stream descriptors on the runtime; no other descriptor of this process
// reaches the child. No shell takes part: the arguments are passed one by
// one as given.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/result.hpp"

namespace core::process {

using Pipe = boost::asio::posix::stream_descriptor;

// How a process ended: an exit code (0 to 255) or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code && *code == 0; }
};

// A started child. Owns the process: dropping a child that has not been
// reaped sends SIGKILL to the process itself (not its group) and reaps it in
// the background. Move-only.
class TreeChild {
 public:
  struct State;

  TreeChild();
  explicit TreeChild(std::shared_ptr<State> state);
  TreeChild(TreeChild&&) noexcept;
  TreeChild& operator=(TreeChild&&) noexcept;
  TreeChild(const TreeChild&) = delete;
  TreeChild& operator=(const TreeChild&) = delete;
  ~TreeChild();

  // Read ends of the child's stdout and stderr; callers move them out before
  // handing the child on.
  std::optional<Pipe> stdout_pipe;
  std::optional<Pipe> stderr_pipe;

  // Process id, which is also the process-group id. Absent when the process
  // was already reaped at the start.
  std::optional<pid_t> pid;

  // Waits for the process to end and reaps it (one wait at a time). A second
  // wait gives the same status at once. The error is the system's text of a
  // failed wait.
  boost::asio::awaitable<base::Result<ExitStatus>> wait();

  // Waits for the process to end without reaping it (waitid with WNOWAIT),
  // so its id, and with it the group id, stays reserved until wait() or
  // try_wait() reaps it: the status, or nothing once the deadline passed
  // first. Shares the one wait at a time with wait(). The error is the
  // system's text of a failed wait.
  boost::asio::awaitable<std::optional<base::Result<ExitStatus>>> wait_exited(
      std::optional<std::chrono::steady_clock::time_point> deadline);

  // Reaps without waiting: the status when the process has ended.
  std::optional<ExitStatus> try_wait();

  // SIGKILL to the process itself (nothing once it was reaped).
  void kill();

  // SIGKILL to the whole process group (-pid); the result is ignored.
  void kill_tree() const;

  bool reaped() const;

 private:
  std::shared_ptr<State> state_;
};

// A descriptor that becomes readable once the process pid has ended, or -1
// (errno set) where the kernel offers none.
int open_pidfd(pid_t pid);

// SIGKILL to the process group pgid; the result of the call is ignored.
void kill_process_group(pid_t pgid);

// Starts program with args in a new process group.
// - working_dir: the child starts there (it must exist).
// - path_env: replaces the inherited PATH.
// - proxy: trimmed of Unicode white space; when something is left, the
//   child gets HTTP_PROXY, HTTPS_PROXY and ALL_PROXY set to it.
// - executor: where the pipes and the descriptor of the exit live: the
//   caller's strand (co_await this_coro::executor) when the caller waits
//   on them itself; the shared runtime when empty, for a child handed on to
//   a coroutine of its own (each wait completes on the strand of the
//   coroutine that waits, wherever the object lives).
// A program without "/" is looked up in the child's PATH. The error is the
// operating system's text ("No such file or directory", ...).
base::Result<TreeChild> spawn_tree(const std::filesystem::path& program,
                                   const std::vector<std::string>& args,
                                   const std::optional<std::filesystem::path>& working_dir,
                                   const std::optional<std::string>& path_env,
                                   const std::optional<std::string>& proxy,
                                   boost::asio::any_io_executor executor = {});

// The one place where a child process is started, for spawn_tree and the
// short probes alike: `exe` exactly as given (no lookup), `argv` with its
// first element, `envp` a null-terminated environment. The child leads a new
// process group, reads the null device, writes to stdout_fd and stderr_fd,
// holds no other descriptor of this process, and starts with an empty signal
// mask and default dispositions; it runs in working_dir when one is given.
// The group enters the ledger of started groups (core/process/groups.hpp),
// with its record when a records folder is set, before the program runs:
// the child waits for that before its exec, and ends without running it if
// this process dies first. Whoever reaps the leader tells the ledger
// (note_reaped_leader). Gives the process id, or the operating system's
// text: of the start itself, or of a step of its set-up that failed, the
// exec included (nothing is left running then).
base::Result<pid_t> start_in_new_group(const std::string& exe, const std::vector<std::string>& argv,
                                       char** envp, const std::optional<std::filesystem::path>& working_dir,
                                       int stdout_fd, int stderr_fd);

// The proxy value after trimming Unicode white space, or nothing when blank.
std::optional<std::string> effective_proxy(const std::optional<std::string>& proxy);

// The environment variables a child gets for a proxy setting: HTTP_PROXY,
// HTTPS_PROXY and ALL_PROXY set to its effective value; none when it is blank.
std::vector<std::pair<std::string, std::string>> proxy_variables(const std::optional<std::string>& proxy);

}  // namespace core::process
