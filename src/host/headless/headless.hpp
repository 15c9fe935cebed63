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
#include "host/headless/line_reader.hpp"

namespace host::headless {

// The refusal of a line longer than kMaxRequestLine, answered under id null.
std::string line_too_long_error();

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
  // From here on the input is read only to the end of a line already begun
  // (however long its client takes to send it). Every line read is served;
  // after the answers of running commands are written (or a while has
  // passed), serve() returns and restart_requested() tells the caller to
  // start the program again. What was not read stays in the input, for the
  // program that follows.
  void restart() override;
  bool restart_requested() const { return restart_requested_; }

  // Reads requests from the descriptor `in` on a thread of its own and
  // serves each on the main (calling) thread through handler, until the
  // application asks to exit or the input ends (then answers of commands
  // already running are awaited for a while). Gives the exit code.
  int serve(int in, core::CommandHandler handler);

 private:
  void write_line(const std::string& text);
  void handle_line(const core::CommandHandler& handler, std::string text);
  int loop();
  // Queues the serving of one line read; the end waits for it.
  void post_line(std::function<void()> serve);
  void read_requests(int in, const std::shared_ptr<core::CommandHandler>& handler);
  // Waits until `in` can be read (true) or a restart wakes the reader.
  bool wait_for_input(int in) const;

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
  // Under mu_: a restart was decided, so the reader ends the line at hand
  // and reads no further; the reader has handed over its last line.
  bool stop_reading_ = false;
  bool reader_stopped_ = false;
  int lines_waiting_ = 0;  // lines handed over, queued and not yet served
  int wake_fd_ = -1;  // an eventfd that interrupts the reader's wait for input
};

}  // namespace host::headless
