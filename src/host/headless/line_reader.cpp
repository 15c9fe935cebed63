#include "host/headless/line_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace host::headless {

LineReader::LineReader(int fd, std::size_t cap, std::size_t block)
    : fd_(fd), cap_(cap), block_(std::max<std::size_t>(block, 1)) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return;
  if (S_ISFIFO(st.st_mode)) {
    input_ = Input::pipe;
  } else if (S_ISREG(st.st_mode)) {
    input_ = Input::file;
  } else if (S_ISSOCK(st.st_mode)) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) input_ = Input::stream_socket;
  }
}

LineReader::~LineReader() = default;

void LineReader::keep(const char* bytes, std::size_t n) {
  const std::size_t need = partial_.size() + n;
  if (need > partial_.capacity()) {
    // Doubled from one block up to the cap, each step a fresh string of
    // exactly that size (reserve on a string that already has room rounds
    // up to twice that room), so a line at the cap is held in the cap.
    std::size_t room = std::max(block_.size(), partial_.capacity());
    while (room < need) room *= 2;
    room = std::min(room, std::max(cap_, need));
    std::string grown;
    grown.reserve(room);
    grown.append(partial_);
    partial_.swap(grown);
  }
  partial_.append(bytes, n);
}

std::optional<LineRead> LineReader::take(std::string& line) {
  line.clear();
  while (pos_ < end_) {
    const char* from = block_.data() + pos_;
    const std::size_t left = end_ - pos_;
    const char* nl = static_cast<const char*>(std::memchr(from, '\n', left));
    const std::size_t piece = nl ? static_cast<std::size_t>(nl - from) : left;
    pos_ += nl ? piece + 1 : piece;
    if (!skipping_ && partial_.size() + piece > cap_) {
      // From here on the line is only read away.
      skipping_ = true;
      std::string().swap(partial_);
    }
    if (!skipping_) keep(from, piece);
    if (!nl) break;
    if (skipping_) {
      skipping_ = false;
      return LineRead::too_long;
    }
    line = std::move(partial_);
    partial_ = std::string();
    return LineRead::line;
  }
  if (!ended_) return std::nullopt;
  if (skipping_) {
    skipping_ = false;
    return LineRead::too_long;
  }
  if (!partial_.empty()) {
    line = std::move(partial_);
    partial_ = std::string();
    return LineRead::line;
  }
  return LineRead::end;
}

ssize_t LineReader::take_known(char* into, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd_, into + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      // Cannot happen to bytes that were there; what came is kept.
      return got > 0 ? static_cast<ssize_t>(got) : r;
    }
  }
  return static_cast<ssize_t>(n);
}

ssize_t LineReader::read_to_line_end(char* into, std::size_t room) {
  auto through_line_end = [into](std::size_t n) {
    const void* nl = std::memchr(into, '\n', n);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - into) + 1 : n;
  };
  if (input_ == Input::pipe) {
    if (!scratch_read_) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        scratch_read_.reset(fds[0]);
        scratch_write_.reset(fds[1]);
      }
    }
    if (!scratch_read_) {
      input_ = Input::other;
    } else {
      // A copy of what the pipe holds, left in it; then exactly the bytes up
      // to the line's end are taken out.
      const ssize_t n = ::tee(fd_, scratch_write_.get(), room, SPLICE_F_NONBLOCK);
      if (n < 0 && errno == EINVAL) {
        input_ = Input::other;  // tee(2) refused this pipe: a byte at a time
      } else if (n <= 0) {
        return n;
      } else {
        std::size_t copied = 0;
        while (copied < static_cast<std::size_t>(n)) {
          const ssize_t r = ::read(scratch_read_.get(), into + copied, static_cast<std::size_t>(n) - copied);
          if (r > 0) {
            copied += static_cast<std::size_t>(r);
          } else if (!(r < 0 && errno == EINTR)) {
            break;
          }
        }
        if (copied < static_cast<std::size_t>(n)) {
          // The copy could not be read back: give it up for the slow way.
          scratch_read_.reset();
          scratch_write_.reset();
          input_ = Input::other;
        } else {
          return take_known(into, through_line_end(copied));
        }
      }
    }
  }
  if (input_ == Input::stream_socket) {
    const ssize_t n = ::recv(fd_, into, room, MSG_PEEK);
    if (n <= 0) return n;
    return take_known(into, through_line_end(static_cast<std::size_t>(n)));
  }
  if (input_ == Input::file) {
    const ssize_t n = ::read(fd_, into, room);
    if (n <= 0) return n;
    const std::size_t keep = through_line_end(static_cast<std::size_t>(n));
    const off_t back = static_cast<off_t>(static_cast<std::size_t>(n) - keep);
    if (back == 0 || ::lseek(fd_, -back, SEEK_CUR) >= 0) return static_cast<ssize_t>(keep);
    return n;  // not to be wound back: what was read is served here rather than lost
  }
  return ::read(fd_, into, 1);
}

bool LineReader::fill(bool to_line_end) {
  if (ended_) return false;
  if (pos_ > 0) {
    std::memmove(block_.data(), block_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  const std::size_t room = block_.size() - end_;
  if (room == 0) return true;  // take() first
  for (;;) {
    ssize_t n = to_line_end ? read_to_line_end(block_.data() + end_, room) : ::read(fd_, block_.data() + end_, room);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor handed over in non-blocking mode: wait until it has bytes.
      pollfd p{fd_, POLLIN, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    ended_ = true;
    return false;
  }
}

LineRead LineReader::next(std::string& line) {
  for (;;) {
    if (auto got = take(line)) return *got;
    (void)fill();
  }
}

}  // namespace host::headless
