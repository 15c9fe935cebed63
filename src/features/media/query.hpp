#pragma once
// What the media feature's looks at files share: the form its commands take
// and give paths in, the refusal of a path holding NUL, and short query
// processes (MediaInfo, FFprobe) under a process-wide limit.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/permits.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace features::media::query {

// ---------------------------------------------------------------- paths

// A path as the media commands take and give it: a JSON string, its text,
// for a name that is valid UTF-8; else {"path": its text (each invalid byte
// shown as U+FFFD), "bytes": the base64 of its real bytes}, which reads back
// to those bytes, so that two names differing only in such bytes stay two.
base::Json path_json(const std::filesystem::path& path);
// The real bytes of a path in either form; the error of any other value.
base::Result<std::string> read_media_path(const base::Json& value);
base::Result<std::vector<std::string>> read_media_path_list(const base::Json& value);

// A path holding NUL names no file the system can open (it would be read
// cut at the NUL): "backend.task.controlCharacter" for the first such path.
base::Status refuse_nul(std::string_view path);
base::Status refuse_nul(const std::vector<std::string>& paths);

// ---------------------------------------------------------------- queries

inline constexpr std::size_t kQueryPermitCount = 4;
inline constexpr std::chrono::seconds kQueryTimeLimit{30};

// A counting semaphore for coroutines whose waiters are served in the order
// they arrived.
using FifoSemaphore = core::Permits;

// PROCESS_QUERY_GATE: four permits for inspections and stream probes
// together, created with the process and never closed.
FifoSemaphore& query_gate();

struct QueryCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::string path_env;
};

struct QueryResult {
  int exit_code = 0;   // meaningful when exited
  bool exited = true;  // false when a signal ended the process
  std::string out;     // standard output, bytes
  std::string err;     // standard error, bytes
  bool success() const { return exited && exit_code == 0; }
};

// Waits for a permit of `gate`, then runs the command for at most
// `time_limit` (counted from the permit), its whole process group killed at
// the limit or when the query is abandoned. Errors: the closed-gate,
// time-out and launch messages naming `operation`.
boost::asio::awaitable<base::Result<QueryResult>> run_external_query(
    QueryCommand command, std::string operation, FifoSemaphore& gate = query_gate(),
    std::chrono::milliseconds time_limit = kQueryTimeLimit);

}  // namespace features::media::query
