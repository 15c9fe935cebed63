#include "base/fd_io.hpp"
#include "base/errno_text.hpp"
#include "base/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace base {

int write_all(int fd, std::string_view bytes, std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

int write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  return write_all(fd, bytes, written);
}

base::Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  auto failed = [](int code) { return base::err(errno_text(code)); };
  // Without O_NONBLOCK a FIFO in the file's place would hold the open until
  // some writer came; the kind is judged on what was opened, not on a name
  // that may change in between.
  const Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return failed(errno);
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(errno);
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  if (!S_ISREG(st.st_mode)) return base::err(std::string(kNotRegularFileText));
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > limit) return failed(EFBIG);
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
  char buffer[16384];
  while (true) {
    // One byte past the limit tells a file that grew over it.
    const std::size_t room = limit - std::min(limit, bytes.size());
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room == SIZE_MAX ? room : room + 1));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > room) return failed(EFBIG);
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace base
