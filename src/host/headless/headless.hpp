#pragma once
// The headless host: JSON lines on stdin and stdout in place of the window.
// One request per input line, {"id": <number or text>, "cmd": "<name>",
// "args": {...}}, read by the rules both hosts share (core::request; a
// leading UTF-8 byte-order mark is skipped); one object per output line: {"id", "ok"} or {"id",
// "error"}, and events as {"event", "payload"}. Only the main thread writes
// to the output, whole lines, each with one write; diagnostics go to stderr.
// Desktop services keep the host interface's defaults (dialogs answer null).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/app.hpp"
#include "core/command_table.hpp"

namespace host::headless {

// The longest request line served, in bytes (its "\n" not counted). The
// largest real request is a media batch: 10,000 files whose paths may each
// be as long as the system allows (PATH_MAX, 4096 bytes) make 40 MiB, and
// the rest of the request is small beside that. A longer line is refused
// unread, so that no client can make the host hold what it sends.
inline constexpr std::size_t kMaxRequestLine = 64u << 20;

// The refusal of a line longer than kMaxRequestLine, answered under id null.
std::string line_too_long_error();

enum class LineRead { line, too_long, end };

// Reads the next line of `in` into `line`, without its "\n" (a last line
// without one counts too). A line of more than `cap` bytes is read to its
// end but not kept: too_long, with `line` left empty. `end` once nothing is
// left.
LineRead read_request_line(std::istream& in, std::string& line, std::size_t cap = kMaxRequestLine);

// The text of the member "id" of a request line that parsed as a JSON object,
// exactly as it stands in the line (the last one when the key repeats).
std::string raw_request_id(std::string_view text);

class HeadlessHost final : public core::Host, public std::enable_shared_from_this<HeadlessHost> {
 public:
  using LineWriter = std::function<void(const std::string&)>;

  explicit HeadlessHost(LineWriter out) : out_(std::move(out)) {}
  // Each line with one write() on the descriptor: no stream buffer that
  // another thread (or a tied stream) could flush.
  static std::shared_ptr<HeadlessHost> on_descriptor(int fd);
  static std::shared_ptr<HeadlessHost> on_stream(std::ostream& out);

  void emit(const std::string& event, const base::Json& payload) override;
  void post(std::function<void()> fn) override;
  void exit(int code) override;
  // After the answers of running commands are written (or a while has
  // passed), serve() returns and restart_requested() tells the caller to
  // start the program again.
  void restart() override;
  bool restart_requested() const { return restart_requested_; }

  // Reads requests from `in` on a thread of its own and serves each on the
  // main (calling) thread through handler, until the application asks to
  // exit or the input ends (then answers of commands already running are
  // awaited for a while). Gives the exit code.
  int serve(std::istream& in, core::CommandHandler handler);

 private:
  void write_line(const std::string& text);
  void handle_line(const core::CommandHandler& handler, std::string text);
  int loop();

  LineWriter out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  // Touched on the main thread only (inside posted functions or the loop,
  // which reads them under the queue lock after running them).
  bool exit_requested_ = false;
  int exit_code_ = 0;
  bool input_ended_ = false;
  bool restart_requested_ = false;
  int pending_ = 0;
  std::chrono::steady_clock::time_point drain_deadline_{};
};

}  // namespace host::headless
