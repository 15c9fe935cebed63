/*
 * Carries file names through JSON without losing bytes, and runs short external programs a few at
 * a time. A name leaves through path_json and returns through read_media_path as raw bytes, which
 * refuse_nul can then check as a separate step. run_external_query waits for a permit, runs the
 * program through the core probe and turns a closed gate, a failed launch or a timeout into a
 * translated error. A program that ran but exited nonzero still gives a QueryResult, so callers
 * must look at success().
 */
#include "features/media/query.hpp"

#include <fmt/format.h>
#include <utility>

#include "base/base64.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "core/language.hpp"
#include "core/process/probe.hpp"
#include "core/task/types.hpp"

// g++ 12 reports Asio's coroutine frames, which pair their own operator new
// and delete, as mismatched once the frame allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace features::media::query {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using core::translate_message;

// ---------------------------------------------------------------- paths

base::Json path_json(const fs::path& path) {
  const std::string& bytes = path.native();
  if (base::is_valid_utf8(bytes)) return base::Json(bytes);
  base::Json out = base::Json::object();
  // For display only: read_media_path ignores this text and rebuilds the name from `bytes`. The
  // name 'a' followed by byte 0xFF gets `bytes` "Yf8=".
  out["path"] = core::task::path_text(path);
  out["bytes"] = base::base64_encode(bytes);
  return out;
}

base::Result<std::string> read_media_path(const base::Json& value) {
  if (!value.is_object()) return base::read_text(value);
  auto bytes = value.find("bytes");
  // An object holding only `path` is refused too, since its text may have lost the real bytes.
  if (bytes == value.end() || !bytes->is_string())
    return base::err("invalid type: expected a string or an object with the text `bytes`");
  // Padded base64 only, as path_json writes it.
  auto decoded = base::base64_decode(bytes->get_ref<const std::string&>());
  if (!decoded) return base::err("invalid value: `bytes` is not base64");
  // The result may be invalid UTF-8 or hold NUL; neither is checked here.
  return std::move(*decoded);
}

base::Result<std::vector<std::string>> read_media_path_list(const base::Json& value) {
  return base::read_list(value, read_media_path);
}
base::Status refuse_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return base::err(translate_message("backend.task.controlCharacter"));
  return {};
}

base::Status refuse_nul(const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (auto ok = refuse_nul(p); !ok) return ok;
  return {};
}

// ---------------------------------------------------------------- queries

FifoSemaphore& query_gate() {
  // Never destroyed: queries may still be finishing on the runtime's threads
  // while the process exits.
  static FifoSemaphore* gate = new FifoSemaphore(kQueryPermitCount);
  return *gate;
}

namespace {
std::string timeout_message(const std::string& operation, std::chrono::milliseconds limit) {
  // Whole seconds, rounded down: 30000 ms reads as 30, 1500 ms as 1.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return translate_message("backend.media.query.timeout",
                           {{"operation", operation}, {"seconds", fmt::format("{}", seconds)}});
}

std::string launch_failed(const std::string& operation, const std::string& error) {
  return translate_message("backend.media.query.launchFailed", {{"operation", operation}, {"error", error}});
}

}  // namespace

// The command and operation are taken by value so they live in the coroutine frame across
// suspensions; the gate is a reference and must outlive the query.
asio::awaitable<base::Result<QueryResult>> run_external_query(QueryCommand command, std::string operation,
                                                              FifoSemaphore& gate,
                                                              std::chrono::milliseconds time_limit) {
  // Held as a local until the coroutine ends, so the permit covers the whole run of the process.
  auto permit = co_await gate.acquire();
  if (!permit) co_return base::err(translate_message("backend.media.query.concurrencyClosed"));

  core::process::ProbeOptions options;
  options.args = std::move(command.args);
  options.path_env = std::move(command.path_env);
  options.time_limit = time_limit;
  auto run = co_await core::process::run_probe(command.program, std::move(options));
  if (!run) co_return base::err(launch_failed(operation, run.error()));
  // Checked before the result is filled, so output gathered before a timeout is dropped.
  if (run->timed_out()) co_return base::err(timeout_message(operation, time_limit));
  QueryResult result;
  result.exited = run->end == core::process::ProbeOutput::End::exited;
  result.exit_code = run->exit_code;
  result.out = std::move(run->out);
  result.err = std::move(run->err);
  co_return result;
}

}  // namespace features::media::query
