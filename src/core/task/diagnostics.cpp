/*
 * Builds the text of one task's diagnostics report and saves it. compose fills a translated header
 * from the task record and the caller's HeaderInput, then appends the log section, which reads the
 * log from disk. Titles, folders, arguments, output paths and log lines pass through redact with
 * the same home folder. Problems with reading the log become a message inside the report, while a
 * failed save is returned to the caller by write_beside.
 */
#include "core/task/diagnostics.hpp"
#include "base/errno_text.hpp"
#include "base/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <fmt/format.h>
#include <utility>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/language.hpp"
#include "core/redaction.hpp"
#include "core/task/logfile.hpp"

namespace core::task::diagnostics {

namespace {

constexpr const char* kDash = "\u2014";

std::string fraction_text(std::int64_t nanos) {
  // Uses the shortest of the widths 3, 6 and 9 that loses nothing: 120000000 gives ".120", 1500000
  // gives ".001500" and 1500 gives ".000001500". Expects a value from 0 to 999999999.
  if (nanos == 0) return {};
  if (nanos % 1000000 == 0) return fmt::format(".{:03}", nanos / 1000000);
  if (nanos % 1000 == 0) return fmt::format(".{:06}", nanos / 1000);
  return fmt::format(".{:09}", nanos);
}

// Every value of the header stays on its own line, whatever a title, a
// folder or an argument holds.
std::string redact(std::string_view text, const std::optional<std::string>& home) {
  return escape_line_breaks(core::redaction::sanitize_diagnostic_text(text, home));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
    // from reading past the end.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses code points written with more bytes than needed, surrogates and values above
    // 0x10FFFF. The bytes C0 AF, for example, decode to 0x2F, which fits in one byte, so they fail
    // the first test.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::string rfc3339_offset(Timestamp t, bool local) {
  using namespace std::chrono;
  // floor rounds towards the past, so the rest is not negative even before 1970: half a second
  // before the epoch gives -1 s and 500000000 ns. The count is printed as nanoseconds, so
  // Timestamp must tick in nanoseconds.
  auto secs = floor<seconds>(t);
  std::int64_t nanos = (t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  long offset = 0;
  if (local) {
    localtime_r(&tt, &tm);
    offset = tm.tm_gmtoff;
  } else {
    gmtime_r(&tt, &tm);
  }
  char sign = offset < 0 ? '-' : '+';
  // The sign is split off first so that both parts divide as positive numbers: -12600 s becomes
  // '-', 12600 / 3600 = 3 and 1800 / 60 = 30, shown as -03:30.
  long abs_off = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction_text(nanos), sign, abs_off / 3600,
                     (abs_off % 3600) / 60);
}

std::string memory_text(std::uint64_t bytes) {
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / 1073741824.0);
}

std::optional<std::string> home_from_env() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  return std::string(h);
}

std::string log_section(const std::optional<std::string>& log_path, const std::optional<std::string>& home) {
  if (!log_path) return core::translate_message("backend.task.diagnostics.noLogFile");
  // The whole log, however long the task ran; only a file of another kind
  // in its place is refused.
  auto read = base::read_file(*log_path, std::numeric_limits<std::size_t>::max());
  if (!read) return core::translate_message("backend.task.diagnostics.logReadFailed", {{"error", read.error()}});
  std::string text = std::move(read).value();
  // The whole log is checked before a line is used: one invalid byte sequence replaces the section
  // with a message, and compose still delivers the header.
  if (!valid_utf8(text)) {
    return core::translate_message("backend.task.diagnostics.logReadFailed",
                                   {{"error", "stream did not contain valid UTF-8"}});
  }
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line(text.data() + pos, end - pos);
    // Drops the carriage return of a CRLF ending; one at the end of a last line without a newline
    // is left for redact.
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Lines are redacted one by one because redact escapes line breaks, which would join the log
    // into a single line. A last line without a newline still gets one, and an empty log adds
    // nothing.
    out += redact(line, home);
    out += '\n';
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string compose(const TaskEnvelope& task, const HeaderInput& in) {
  const auto& home = in.home;
  auto utc = [](const std::optional<Timestamp>& t) { return t ? rfc3339_offset(*t, false) : std::string(kDash); };
  std::string arch_line = fmt::format("{} \u00b7 {} \u00b7 {}", in.arch, in.system.cpu, in.system.memory);
  // Tests whether a code is present, not its value, so an exit code of 0 is shown as 0 and only a
  // missing one as the "none" text.
  std::string exit_code = task.exit_code ? std::to_string(*task.exit_code)
                                         : core::translate_message("backend.task.diagnostics.none");
  std::string outputs = task.output_paths.empty() ? std::string(kDash) : redact(join(task.output_paths, "; "), home);
  std::vector<std::pair<std::string, std::string>> values = {
      {"createdAt", in.created_at},
      {"appVersion", in.app_version},
      {"os", in.os},
      {"osVersion", in.system.os_version},
      {"osBuild", in.system.os_build},
      {"archLine", arch_line},
      {"cpu", in.system.cpu},
      {"memory", in.system.memory},
      {"taskId", task.id},
      {"title", redact(task.title, home)},
      {"status", std::string(to_text(task.status))},
      {"tool", task.tool},
      {"toolVersion", task.tool_version.value_or("")},
      {"exitCode", exit_code},
      {"created", rfc3339_offset(task.created_at, false)},
      {"started", utc(task.started_at)},
      {"finished", utc(task.finished_at)},
      {"workingDir", task.working_dir ? redact(*task.working_dir, home) : std::string(kDash)},
      {"command", task.argv_redacted.empty() ? std::string() : redact(join(task.argv_redacted, " "), home)},
      {"outputs", outputs},
  };
  std::string text = core::translate_message("backend.task.diagnostics.header", values);
  text += log_section(task.log_path, home);
  return text;
}

base::Status write_beside(const std::filesystem::path& target, const std::string& text) {
  // The file holds titles, links and the log: readable by its owner only.
  // It replaces an existing file whole; the old file stays in place if the
  // rename fails.
  auto failed = core::atomic_file::replace(target, text, 0600);
  if (!failed) return {};
  // A failure while renaming or syncing the folder is worded as a failed save, and one in another
  // step as a failed write.
  bool saving = failed->step == core::atomic_file::Step::Rename || failed->step == core::atomic_file::Step::SyncFolder;
  return base::err(core::translate_message(saving ? "backend.task.diagnostics.saveFailed"
                                                  : "backend.task.diagnostics.writeFailed",
                                           {{"error", base::errno_text(failed->error)}}));
}

}  // namespace core::task::diagnostics
