#include "core/process/lines.hpp"

#include <array>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "core/process/decode.hpp"

namespace core::process {

namespace asio = boost::asio;

LineSplitter::LineSplitter(LineSink& sink, std::size_t max_line, LineText text)
    : sink_(sink), max_line_(max_line == 0 ? 1 : max_line), text_(text) {}

void LineSplitter::feed(std::string_view chunk) {
  while (!chunk.empty() && !ended_) {
    auto nl = chunk.find('\n');
    // The usual line: whole in this chunk, within the limit and without a
    // CR, so it has no segment; it is decoded straight from the chunk
    // rather than copied into the open line first.
    if (buf_.empty() && nl != std::string_view::npos && nl <= max_line_ &&
        chunk.substr(0, nl).find('\r') == std::string_view::npos) {
      hand_line(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      continue;
    }
    append(chunk.substr(0, nl), nl != std::string_view::npos);
    if (nl == std::string_view::npos || ended_) return;
    emit_line(buf_);
    buf_.clear();
    seg_start_ = scan_pos_ = 0;
    chunk.remove_prefix(nl + 1);
  }
}

void LineSplitter::finish() {
  if (!buf_.empty() && !ended_) emit_line(buf_);
  buf_.clear();
  seg_start_ = scan_pos_ = 0;
}

void LineSplitter::append(std::string_view piece, bool line_ends) {
  while (!piece.empty() && !ended_) {
    // Cut only when another byte has to go in: a line of exactly the
    // limit followed by LF stays one line.
    if (buf_.size() >= max_line_) cut_line();
    if (ended_) return;
    std::size_t take = std::min(max_line_ - buf_.size(), piece.size());
    buf_.append(piece.data(), take);
    piece.remove_prefix(take);
    scan_crs(piece.empty() && !line_ends);
  }
}

// Each run of CRs followed by something other than the line end closes a
// progress segment. A run followed by the LF of the same data is part of the
// line end. A run that ends the data read so far (a tool that writes
// "text\r" for each redraw) closes its segment at once when at_data_end is
// set; otherwise its follower, still in the piece being appended, decides.
void LineSplitter::scan_crs(bool at_data_end) {
  while (true) {
    auto p = buf_.find('\r', scan_pos_);
    if (p == std::string::npos) {
      scan_pos_ = buf_.size();
      return;
    }
    auto q = p;
    while (q < buf_.size() && buf_[q] == '\r') ++q;
    if (q == buf_.size() && !at_data_end) {
      scan_pos_ = p;
      return;
    }
    if (p > seg_start_) hand_segment(std::string_view(buf_).substr(seg_start_, p - seg_start_));
    if (ended_) return;
    seg_start_ = scan_pos_ = q;
  }
}

void LineSplitter::cut_line() {
  std::size_t cut = buf_.size();
  // Keep a UTF-8 character whole: move the cut back to its lead byte.
  for (std::size_t back = 0; back < 3 && cut - back > 0; ++back) {
    auto c = static_cast<unsigned char>(buf_[cut - back - 1]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte, look further back
    if (c >= 0xC0) {
      std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (back + 1 < need) cut -= back + 1;  // the character is incomplete
    }
    break;
  }
  emit_line(std::string_view(buf_).substr(0, cut));
  buf_.erase(0, cut);
  seg_start_ = seg_start_ > cut ? seg_start_ - cut : 0;
  scan_pos_ = scan_pos_ > cut ? scan_pos_ - cut : 0;
}

void LineSplitter::emit_line(std::string_view bytes) {
  while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n')) bytes.remove_suffix(1);
  hand_line(bytes);
}

void LineSplitter::hand_line(std::string_view bytes) {
  if (text_ == LineText::decoded) {
    sink_.line(decode_line(bytes));
  } else if (base::is_valid_utf8(bytes)) {
    sink_.line(std::string(bytes));
  } else {
    ended_ = true;
  }
}

void LineSplitter::hand_segment(std::string_view bytes) {
  if (text_ == LineText::decoded) {
    sink_.segment(decode_line(bytes));
  } else if (base::is_valid_utf8(bytes)) {
    sink_.segment(std::string(bytes));
  } else {
    ended_ = true;
  }
}

namespace {

struct FnSink final : LineSink {
  LineFn on_line, on_segment;
  void line(std::string text) override {
    if (on_line) on_line(std::move(text));
  }
  void segment(std::string text) override {
    if (on_segment) on_segment(std::move(text));
  }
};

}  // namespace

asio::awaitable<void> stream_lines(Pipe pipe, LineSink& sink, std::size_t max_line, LineText text) {
  LineSplitter splitter(sink, max_line, text);
  std::array<char, kReadBufferBytes> buf;
  // Read directly while data is waiting and go through the reactor only
  // when the pipe is empty: a trip through the scheduler for every 8 KiB
  // would cost more than splitting the lines. After a run of direct reads
  // the reader yields, so a fast writer cannot hold a runtime thread.
  boost::system::error_code ec;
  pipe.non_blocking(true, ec);
  const bool direct = !ec;
  constexpr int kReadsBeforeYield = 16;
  int run = 0;
  while (true) {
    std::size_t n = 0;
    if (direct) {
      n = pipe.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        run = 0;
        co_await pipe.async_wait(Pipe::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;  // cancelled or failed
        continue;
      }
    } else {
      n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (n > 0) splitter.feed(std::string_view(buf.data(), n));
    if (ec == asio::error::eof || (!ec && n == 0)) {
      // Bytes at the end of the stream without an LF form a last line.
      splitter.finish();
      break;
    }
    // A read error (or a cancel) ends reading quietly; an unfinished line
    // is dropped.
    if (ec) break;
    if (direct && ++run >= kReadsBeforeYield) {
      run = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

asio::awaitable<void> stream_lines(Pipe pipe, LineFn on_line, LineFn on_segment) {
  FnSink sink;
  sink.on_line = std::move(on_line);
  sink.on_segment = std::move(on_segment);
  co_await stream_lines(std::move(pipe), sink);
}

}  // namespace core::process
