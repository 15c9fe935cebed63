#pragma once
// The media feature's look at files: scanning picked files and folders for
// media files, short query processes (MediaInfo, FFprobe) under a
// process-wide limit, the inspection summary, and the stream probe of the
// editing-compatible conversion.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app.hpp"
#include "core/permits.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "features/media/adapter.hpp"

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

// ---------------------------------------------------------------- scanning

// The media files below a directory, depth first in the order the file
// system lists them: hidden names and symbolic links skipped, files kept by
// their extension (ASCII case-insensitive). The first unreadable directory
// anywhere below ends the walk with its error.
base::Result<std::vector<std::filesystem::path>> media_files_in(const std::filesystem::path& dir);

// The path's extension is one of the 15 text subtitle extensions.
bool is_text_subtitle_file(const std::filesystem::path& path);

// A path holding NUL names no file the system can open (it would be read
// cut at the NUL): "backend.task.controlCharacter" for the first such path.
base::Status refuse_nul(std::string_view path);
base::Status refuse_nul(const std::vector<std::string>& paths);

// Files stay as named (a text subtitle file only when allowed); folders give
// their media files (text subtitles dropped unless allowed). Sorted by text,
// without repeats. The error of the first failing input; a path holding NUL
// is refused before any is looked at.
base::Result<std::vector<std::string>> expand_media_inputs(const std::vector<std::string>& inputs,
                                                           std::optional<bool> allow_subtitles);
// The same files by their real names, in the same order: a name found in a
// folder that is not UTF-8 keeps its own bytes here, where the list above
// holds its text.
base::Result<std::vector<std::filesystem::path>> expand_media_paths(const std::vector<std::string>& inputs,
                                                                    std::optional<bool> allow_subtitles);

// Body of `media_scan_inputs`: the files of expand_media_paths as a JSON
// array, each in the form of path_json.
base::Result<base::Json> media_scan_inputs(const std::vector<std::string>& inputs, bool include_subtitles);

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

// ---------------------------------------------------------------- inspection

// The readable summary of a MediaInfo JSON document, in the current language.
base::Result<std::string> media_info_summary(const base::Json& doc, std::string_view path);

// Body of `inspect_media`: {"path","summary"}.
boost::asio::awaitable<base::Result<base::Json>> inspect_media(core::AppHandle app, std::string path);

// ---------------------------------------------------------------- stream probe

// The codec names of FFprobe's stream list.
adapter::PrProbe streams_from_probe(const base::Json& doc);

// Runs FFprobe on one file under the query gate and reads its streams.
boost::asio::awaitable<base::Result<adapter::PrProbe>> probe_streams(std::filesystem::path ffprobe,
                                                                     std::filesystem::path file);

}  // namespace features::media::query
