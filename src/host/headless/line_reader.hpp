#pragma once
// Request lines from a descriptor, read a block at a time. The reader takes
// from the descriptor only when asked to (fill), so what it was not asked
// to read stays there for whoever reads the descriptor next: the image that
// a restart puts in this process's place.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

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

  // The next line among the bytes already read, without its "\n", or
  // nothing while none is whole yet (fill() reads on). A line of more than
  // `cap` bytes is not kept: too_long, with `line` left empty. Once the
  // input has ended, a last line without "\n" counts too, and then `end`.
  std::optional<LineRead> take(std::string& line);

  // One read of the descriptor, of a block, or with `one_byte` of a single
  // byte: whatever follows the line at hand then stays in the descriptor.
  // False once the input has ended (or cannot be read).
  bool fill(bool one_byte = false);

  // Part of a line has been read and its "\n" has not: fill(true) until
  // take() hands it over reads nothing past it.
  bool inside_line() const { return pos_ < end_ || skipping_ || !partial_.empty(); }

  // take(), reading blocks as needed.
  LineRead next(std::string& line);

 private:
  void keep(const char* bytes, std::size_t n);

  int fd_;
  std::size_t cap_;
  std::vector<char> block_;
  std::size_t pos_ = 0;  // block_[pos_, end_) is read but not yet split
  std::size_t end_ = 0;
  std::string partial_;    // the line at hand, up to its "\n"
  bool skipping_ = false;  // the line at hand is over the cap: read away, not kept
  bool ended_ = false;
};

}  // namespace host::headless
