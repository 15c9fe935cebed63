#pragma once
// Short probe processes: a program started directly (no shell) in its own
// process group, standard input from the null device, standard output and
// standard error read together so that neither pipe can fill up and block the
// child. An optional time limit ends the whole group with SIGKILL, also when
// a grandchild still holds the pipes open after the child itself has exited;
// reading stops at that moment and whatever arrived until then is kept.
// Like a task's group, the probe's group is in the ledger of started groups
// until nothing of it is left, so no end of the host leaves it running.
//
// Used by the tool manager (version probes, health checks, Python probes, the
// encoder listing) and by the features' own short probes.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace core::process {

struct ProbeOptions {
  // Arguments after the program.
  std::vector<std::string> args;
  // Replaces PATH in the child's environment when set (an empty text sets
  // PATH to empty).
  std::optional<std::string> path_env;
  // Further environment variables, set after PATH (a repeated name replaces
  // the inherited value).
  std::vector<std::pair<std::string, std::string>> env;
  // The proxy setting: when not blank, the child gets it as HTTP_PROXY,
  // HTTPS_PROXY and ALL_PROXY (after env).
  std::optional<std::string> proxy;
  // Where the child starts; the application's own directory when unset.
  std::optional<std::filesystem::path> working_dir;
  // No limit when unset. A probe abandoned by its caller (its coroutine
  // cancelled or destroyed) kills its process group all the same.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct ProbeOutput {
  enum class End { exited, signaled, timed_out };
  End end = End::exited;
  int exit_code = 0;    // when end == exited
  int signal = 0;       // when end == signaled
  std::string out;      // bytes of standard output, as read
  std::string err;      // bytes of standard error, as read

  bool timed_out() const { return end == End::timed_out; }
  // Exited with code 0.
  bool success() const { return end == End::exited && exit_code == 0; }
  // "exit status: N" for an exit code, "signal: N" for a signal, "timed out".
  std::string status_text() const;
};

// Runs the probe on the calling coroutine's executor, which must be a strand
// (as every coroutine core::runtime::spawn starts is on): the two pipes, the
// exit and the time limit are one composed wait. `program` is started
// as given (a path; it is not searched for along PATH). Fails when the
// program cannot be started, or when reading its output or waiting for it
// fails; the error is the system's text (for example "No such file or
// directory"). A time limit that passes is not a failure: see `timed_out`.
boost::asio::awaitable<base::Result<ProbeOutput>> run_probe(std::filesystem::path program,
                                                      ProbeOptions options);

// The same, for synchronous callers: runs on a private event loop in the
// calling thread (safe on any thread, also on the runtime's own threads).
base::Result<ProbeOutput> run_probe_blocking(const std::filesystem::path& program, ProbeOptions options);

}  // namespace core::process
