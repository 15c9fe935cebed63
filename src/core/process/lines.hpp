#pragma once
// Splitting a child's output into lines.
//
// A line ends at LF; every CR and LF at its end is removed and the rest is
// decoded with decode_line. Bytes at the end of the stream without an LF form
// a last line. A CR inside a line is kept in the line, and in addition the
// text since the previous CR (or the line start) is handed on as a "progress
// segment" when the CR is reached, so tools that redraw their progress with
// CR and write LF only when a file is done can be followed live. CRs directly
// before the LF that ends the line (in the same data) give no segment, nor do
// empty segments; a CR that is the last byte read so far gives its segment at
// once (should an LF follow in the next read, that text is handed on again
// with the line).
// A line is never longer than kMaxLineBytes: the rest continues as the next
// line (the cut is moved back to a UTF-8 character start where possible).
//
// A reader of text that must be UTF-8 as it stands (a tool's own result
// line, say) takes the lines as they are instead of decoded: the first line
// or segment that is not UTF-8 ends the lines there, like the end of the
// output; nothing of it or after it reaches the sink, while the rest of the
// stream is still taken (and dropped), so the writer goes on undisturbed.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/process/spawn.hpp"

namespace core::process {

inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
inline constexpr std::size_t kReadBufferBytes = 8192;

// Receives the decoded lines and progress segments.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void line(std::string text) = 0;
  virtual void segment(std::string text) { (void)text; }
};

// What the sink gets of a line's bytes.
enum class LineText {
  decoded,    // decode_line's UTF-8 text
  utf8_only,  // the bytes as they are, up to the first line that is not UTF-8
};

// The splitting rules above without any I/O: feed chunks, then finish.
class LineSplitter {
 public:
  explicit LineSplitter(LineSink& sink, std::size_t max_line = kMaxLineBytes, LineText text = LineText::decoded);
  void feed(std::string_view chunk);
  // End of stream: a pending unterminated line is delivered.
  void finish();
  // A line that is not UTF-8 ended the lines (LineText::utf8_only): what
  // is fed from then on is dropped.
  bool ended() const { return ended_; }

 private:
  void append(std::string_view piece, bool line_ends);
  void scan_crs(bool at_data_end);
  void cut_line();
  void emit_line(std::string_view bytes);
  void hand_line(std::string_view bytes);
  void hand_segment(std::string_view bytes);

  LineSink& sink_;
  std::size_t max_line_;
  LineText text_;
  bool ended_ = false;
  std::string buf_;            // the open line (never holds an LF)
  std::size_t seg_start_ = 0;  // start of the current segment in buf_
  std::size_t scan_pos_ = 0;   // CRs before this position are settled
};

using LineFn = std::function<void(std::string)>;

// Reads the pipe to its end through an 8192-byte buffer and calls on_line for
// every line and on_segment (when set) for every progress segment, in the
// order of the pipe. A read error (or a cancel) ends it quietly, without the
// unfinished line.
boost::asio::awaitable<void> stream_lines(Pipe pipe, LineFn on_line, LineFn on_segment = {});

// The same with a sink, which must outlive the returned operation; a line
// is cut at max_line bytes. The pipe is read to its end also after a line
// that is not UTF-8 ended the lines of LineText::utf8_only.
boost::asio::awaitable<void> stream_lines(Pipe pipe, LineSink& sink, std::size_t max_line = kMaxLineBytes,
                                          LineText text = LineText::decoded);

}  // namespace core::process
