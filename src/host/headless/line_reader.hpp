#pragma once
// Request lines from a descriptor, read a block at a time. The reader takes
// from the descriptor only when asked to (fill), so what it was not asked
// to read stays there for whoever reads the descriptor next: the image that
// a restart puts in this process's place.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"

namespace host::headless {

// The longest request line served, in bytes (its "\n" not counted). The
// largest real request is a media batch: 10,000 files whose paths may each
// be as long as the system allows (PATH_MAX, 4096 bytes) make 40 MiB, and
// the rest of the request is small beside that. A longer line is refused
// unread, so that no client can make the host hold what it sends.
inline constexpr std::size_t kMaxRequestLine = 64u << 20;

// The most one read of the descriptor takes.
inline constexpr std::size_t kReadBlock = 64u << 10;

enum class LineRead { line, too_long, end };

class LineReader {
 public:
  explicit LineReader(int fd, std::size_t cap = kMaxRequestLine, std::size_t block = kReadBlock);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line among the bytes already read, without its "\n", or
  // nothing while none is whole yet (fill() reads on). A line of more than
  // `cap` bytes is not kept: too_long, with `line` left empty. Once the
  // input has ended, a last line without "\n" counts too, and then `end`.
  std::optional<LineRead> take(std::string& line);

  // One read of the descriptor, of a block. With `to_line_end` the read
  // takes no byte past the next "\n" (still up to a block): whatever
  // follows the line at hand stays in the descriptor. A pipe is looked
  // into with tee(2), a stream socket with MSG_PEEK, and a regular file is
  // read on and wound back to the line's end; any other descriptor is read
  // a byte at a time. False once the input has ended (or cannot be read).
  bool fill(bool to_line_end = false);

  // Part of a line has been read and its "\n" has not: fill(true) until
  // take() hands it over reads nothing past it.
  bool inside_line() const { return pos_ < end_ || skipping_ || !partial_.empty(); }

  // take(), reading blocks as needed.
  LineRead next(std::string& line);

 private:
  enum class Input { pipe, stream_socket, file, other };

  void keep(const char* bytes, std::size_t n);
  // One read into `into` of at most `room` bytes that stops after the
  // first "\n"; as read(2) for its result and errno.
  ssize_t read_to_line_end(char* into, std::size_t room);
  // Takes `n` bytes from the descriptor that are known to be there.
  ssize_t take_known(char* into, std::size_t n);

  int fd_;
  Input input_ = Input::other;
  // The pipe tee(2) copies the input's bytes into: its read and write ends.
  base::Fd scratch_read_, scratch_write_;
  std::size_t cap_;
  std::vector<char> block_;
  std::size_t pos_ = 0;  // block_[pos_, end_) is read but not yet split
  std::size_t end_ = 0;
  std::string partial_;    // the line at hand, up to its "\n"
  bool skipping_ = false;  // the line at hand is over the cap: read away, not kept
  bool ended_ = false;
};

}  // namespace host::headless
