#include "host/headless/headless.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <thread>
#include <utility>

#include "base/fd_io.hpp"
#include "core/request.hpp"

namespace host::headless {

namespace {

// How long the end of the input waits for answers of commands already running.
constexpr auto kDrainLimit = std::chrono::seconds(10);

// The answer as one line of text: {"id":ID,"ok":…} or {"id":ID,"error":…},
// where ID is the request's id exactly as its JSON text was received (a
// number beyond 64 bits comes back digit for digit), or null.
std::string answer_text(const std::string& raw_id, const core::Answer& answer) {
  base::Json rest = base::Json::object();
  if (answer.ok()) {
    rest["ok"] = answer.value();
  } else {
    rest["error"] = answer.error();
  }
  std::string body = base::dump_json(rest);  // {"ok":…} or {"error":…}
  return "{\"id\":" + (raw_id.empty() ? std::string("null") : raw_id) + "," + body.substr(1);
}

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// End of the JSON string that starts at t[i] (the opening quote).
std::size_t string_end(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\')
      ++i;
    else if (t[i] == '"')
      return i + 1;
  }
  return t.size();
}

// End of the JSON value that starts at t[i]; nested values are skipped by
// counting brackets, not by recursion.
std::size_t value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return string_end(t, i);
  if (t[i] == '[' || t[i] == '{') {
    std::size_t depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        i = string_end(t, i);
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' &&
         t[i] != '\n' && t[i] != '\r')
    ++i;
  return i;
}

}  // namespace

std::string line_too_long_error() {
  return "invalid request: the line is longer than " + std::to_string(kMaxRequestLine) + " bytes";
}

// The text of the last member "id" of the JSON object in text (which has
// already parsed as one), as it stands in the text.
std::string raw_request_id(std::string_view text) {
  std::string found;
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') return found;
  ++i;
  while (true) {
    i = skip_space(text, i);
    if (i >= text.size() || text[i] != '"') return found;
    std::size_t key_end = string_end(text, i);
    base::Json key;
    bool is_id = base::parse_json(text.substr(i, key_end - i), key) && key == "id";
    i = skip_space(text, key_end);
    if (i >= text.size() || text[i] != ':') return found;
    i = skip_space(text, i + 1);
    std::size_t end = value_end(text, i);
    if (is_id) found.assign(text.substr(i, end - i));
    i = skip_space(text, end);
    if (i >= text.size() || text[i] != ',') return found;
    ++i;
  }
}

std::shared_ptr<HeadlessHost> HeadlessHost::on_descriptor(int fd) {
  // A failed write means the reader has gone: nothing to tell it.
  return std::make_shared<HeadlessHost>([fd](const std::string& line) { (void)base::write_all(fd, line); });
}

std::shared_ptr<HeadlessHost> HeadlessHost::on_stream(std::ostream& out) {
  return std::make_shared<HeadlessHost>([&out](const std::string& line) {
    out << line;
    out.flush();
  });
}

void HeadlessHost::emit(const std::string& event, const base::Json& payload) {
  base::Json line = base::Json::object();
  line["event"] = event;
  line["payload"] = payload;
  // Through the queue, so events keep the order of the emit calls.
  post([this, text = base::dump_json(line)] { write_line(text); });
}

void HeadlessHost::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void HeadlessHost::exit(int code) {
  post([this, code] {
    exit_requested_ = true;
    exit_code_ = code;
  });
}

void HeadlessHost::restart() {
  {
    std::lock_guard lock(mu_);
    stop_reading_ = true;
  }
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)base::write_all(wake_fd_, {reinterpret_cast<const char*>(&one), sizeof one});
  }
  post([this] {
    restart_requested_ = true;
    drain_deadline_ = std::chrono::steady_clock::now() + kDrainLimit;
  });
}

void HeadlessHost::write_line(const std::string& text) { out_(text + '\n'); }

int HeadlessHost::loop() {
  while (!exit_requested_) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      // Every line the reader handed over is served before the end (at a
      // restart the reader hands over the line it has begun, too); events
      // still queued then are not written, as no one waits for them.
      for (;;) {
        const bool draining = input_ended_ || restart_requested_;
        const bool all_read = draining && reader_stopped_ && lines_waiting_ == 0;
        if (all_read && (pending_ == 0 || std::chrono::steady_clock::now() >= drain_deadline_)) return exit_code_;
        if (!queue_.empty()) break;
        if (all_read) {
          cv_.wait_until(lock, drain_deadline_);
        } else {
          cv_.wait(lock);
        }
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
  return exit_code_;
}

void HeadlessHost::handle_line(const core::CommandHandler& handler, std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::string_view text = core::request::without_bom(line);
  std::string id;  // the id's JSON text; empty (null) until the request names a usable id
  auto refuse = [&](const std::string& error) { write_line(answer_text(id, base::err(error))); };
  auto request = core::request::parse_object(line);
  if (!request) return refuse(request.error());
  auto id_it = request->find("id");
  if (id_it == request->end()) return refuse("invalid request: missing \"id\"");
  if (!id_it->is_number() && !id_it->is_string()) return refuse("invalid request: \"id\" must be a number or a text");
  id = raw_request_id(text);
  auto call = core::request::read_call(*request);
  if (!call) return refuse(call.error());
  const std::string cmd = std::move(call->cmd);
  const base::Json args = std::move(call->args);

  ++pending_;
  auto respond = [self = shared_from_this(), id](core::Answer answer) {
    --self->pending_;
    self->write_line(answer_text(id, answer));
  };
  if (!handler(cmd, args, respond)) respond(base::err(core::command_not_found_error(cmd)));
}

void HeadlessHost::post_line(std::function<void()> serve) {
  {
    std::lock_guard lock(mu_);
    ++lines_waiting_;
    queue_.push_back([this, serve = std::move(serve)] {
      {
        std::lock_guard lock(mu_);
        --lines_waiting_;
      }
      serve();
    });
  }
  cv_.notify_one();
}

bool HeadlessHost::wait_for_input(int in) const {
  pollfd fds[2] = {{in, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  // Without its eventfd (none could be made) the reader looks at the
  // restart flag every tenth of a second instead.
  const int ready = wake_fd_ >= 0 ? ::poll(fds, 2, -1) : ::poll(fds, 1, 100);
  if (ready <= 0) return false;  // EINTR or the tenth has passed: look again
  return fds[1].revents == 0 && fds[0].revents != 0;
}

void HeadlessHost::read_requests(int in, const std::shared_ptr<core::CommandHandler>& handler) {
  auto self = shared_from_this();
  LineReader reader(in);
  for (;;) {
    std::string line;
    std::optional<LineRead> got;
    while ((got = reader.take(line)) && *got != LineRead::end) {
      if (*got == LineRead::too_long) {
        post_line([self] { self->write_line(answer_text({}, base::err(line_too_long_error()))); });
      } else {
        post_line([self, handler, text = std::move(line)]() mutable { self->handle_line(*handler, std::move(text)); });
      }
    }
    bool stopping = false;
    bool stopped = false;
    {
      std::lock_guard lock(mu_);
      stopping = stop_reading_;
      const bool ended = got == LineRead::end;
      if (ended || (stopping && !reader.inside_line())) {
        if (ended) {
          queue_.push_back([self] {
            self->input_ended_ = true;
            self->drain_deadline_ = std::chrono::steady_clock::now() + kDrainLimit;
          });
        }
        reader_stopped_ = stopped = true;
      }
    }
    if (stopped) {
      cv_.notify_one();
      return;
    }
    if (stopping) {
      // The line begun is read to its end, in blocks, and not a byte
      // further: the rest of the input is the next program's.
      (void)reader.fill(true);
    } else if (wait_for_input(in)) {
      (void)reader.fill();
    }
  }
}

int HeadlessHost::serve(int in, core::CommandHandler handler) {
  // Closed on exec: the program a restart starts has none of it.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  auto self = shared_from_this();
  auto shared_handler = std::make_shared<core::CommandHandler>(std::move(handler));
  std::thread([self, shared_handler, in] { self->read_requests(in, shared_handler); }).detach();
  return loop();
}

}  // namespace host::headless
