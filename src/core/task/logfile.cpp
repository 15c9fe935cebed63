#include "core/task/logfile.hpp"
#include "base/errno_text.hpp"
#include "base/fd_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/task/store.hpp"
#include "platform/paths.hpp"

namespace core::task {

namespace {

// "%H:%M:%S" of the local time now. The text changes once a second, so it
// is formatted again only when the second has changed.
void local_hhmmss(char (&buf)[16]) {
  thread_local time_t cached_second = -1;
  thread_local char cached[16] = {};
  time_t t = ::time(nullptr);
  if (t != cached_second) {
    struct tm tm {};
    ::localtime_r(&t, &tm);
    if (::strftime(cached, sizeof cached, "%H:%M:%S", &tm) == 0) cached[0] = '\0';
    cached_second = t;
  }
  std::memcpy(buf, cached, sizeof cached);
}

// One memchr for each of CR and LF, each resumed only past the break it
// found: find_first_of would look every byte up in the set with a call of
// its own, the dearest step of a logged line.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t from = 0, cr = text.find('\r'), lf = text.find('\n');
  while (true) {
    const std::size_t at = std::min(cr, lf);
    if (at == std::string_view::npos) break;
    out += text.substr(from, at - from);
    if (at == cr) {
      out += "\\r";
      cr = text.find('\r', at + 1);
    } else {
      out += "\\n";
      lf = text.find('\n', at + 1);
    }
    from = at + 1;
  }
  out += text.substr(from);
}

void append_line_to(std::string& out, std::string_view hhmmss, LogStream stream, std::string_view text) {
  out += '[';
  out += hhmmss;
  out += "][";
  out += to_text(stream);
  out += "] ";
  append_escaped(out, text);
  out += '\n';
}

}  // namespace

std::string escape_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::string format_log_line(std::string_view hhmmss, LogStream stream, std::string_view text) {
  std::string out;
  append_line_to(out, hhmmss, stream, text);
  return out;
}

base::Result<std::unique_ptr<TaskLogWriter>> TaskLogWriter::create(const std::filesystem::path& logs_dir,
                                                                   const std::string& task_id) {
  if (auto made = platform::paths::ensure_private_dir(logs_dir); !made) return base::err(made.error());
  auto path = logs_dir / (task_id + ".log");
  base::Fd fd(platform::paths::open_private_file(path, O_WRONLY | O_TRUNC));
  if (!fd) return base::err(base::errno_text(errno));
  return std::unique_ptr<TaskLogWriter>(new TaskLogWriter(std::move(fd), std::move(path)));
}

base::Result<std::unique_ptr<TaskLogWriter>> TaskLogWriter::reopen(const std::filesystem::path& path) {
  base::Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return base::err(base::errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::err(base::errno_text(errno ? errno : EINVAL));
  char last = '\n';
  if (st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
    (void)base::write_all(fd.get(), std::string_view("\n"));
  return std::unique_ptr<TaskLogWriter>(new TaskLogWriter(std::move(fd), path));
}

TaskLogWriter::TaskLogWriter(base::Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {
  buffer_.reserve(8192);
}

TaskLogWriter::~TaskLogWriter() = default;

void TaskLogWriter::append_line(LogStream stream, std::string_view text) {
  char hhmmss[16];
  local_hhmmss(hhmmss);
  append_line_to(buffer_, hhmmss, stream, text);
  if (buffer_.size() >= (1u << 16)) flush();
}

void TaskLogWriter::flush() {
  // A failed write loses the lines (a full disk, a removed file); one that
  // stopped inside a line leaves that line open, and the next record must
  // not run on from it: it starts on a line of its own, as after a crash.
  bool ready = !line_cut_ || buffer_.empty();
  if (!ready && base::write_all(fd_.get(), std::string_view("\n")) == 0) {
    line_cut_ = false;
    ready = true;
  }
  std::size_t written = 0;
  if (ready && base::write_all(fd_.get(), buffer_, written) != 0 && written > 0)
    line_cut_ = buffer_[written - 1] != '\n';
  buffer_.clear();
  if (buffer_.capacity() > (1u << 20)) {
    buffer_.shrink_to_fit();
    buffer_.reserve(8192);
  }
}

void cleanup_expired(RecordStore& store, Timestamp now, std::chrono::seconds retention) {
  auto cutoff = now - retention;
  auto records = store.all();
  if (!records) return;
  for (const auto& r : *records) {
    if (!is_finished(r.status) || !(r.created_at < cutoff)) continue;
    // Row first, then its log: a failed delete never leaves a record
    // without its log file, nor does one kept to be written that never
    // lands (the log goes once it has).
    if (!store.remove(r.id)) continue;
    if (r.log_path) {
      store.after_writes([path = *r.log_path] {
        std::error_code ec;
        std::filesystem::remove(path, ec);
      });
    }
  }
}

}  // namespace core::task
