#include "host/headless/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace host::headless {

LineReader::LineReader(int fd, std::size_t cap, std::size_t block)
    : fd_(fd), cap_(cap), block_(std::max<std::size_t>(block, 1)) {}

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

bool LineReader::fill(bool one_byte) {
  if (ended_) return false;
  if (pos_ > 0) {
    std::memmove(block_.data(), block_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  const std::size_t room = block_.size() - end_;
  if (room == 0) return true;  // take() first
  for (;;) {
    ssize_t n = ::read(fd_, block_.data() + end_, one_byte ? 1 : room);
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
