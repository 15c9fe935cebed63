#include "app/headless.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include <unistd.h>
#include <cerrno>

#include "app/dispatcher.hpp"
#include "app/host_services.hpp"
#include "app/startup.hpp"
#include "core/app.hpp"
#include "core/json.hpp"

namespace app {

namespace {

// How long the end of stdin waits for answers of commands already running.
constexpr auto kDrainLimit = std::chrono::seconds(10);

using LineWriter = std::function<void(const std::string&)>;

class HeadlessHost final : public core::Host {
 public:
  explicit HeadlessHost(LineWriter out) : out_(std::move(out)) {}

  void emit(const std::string& event, const core::Json& payload) override {
    core::Json line = core::Json::object();
    line["event"] = event;
    line["payload"] = payload;
    // Through the queue, so events keep the order of the emit calls.
    post([this, text = core::dump_json(line)] { write_line(text); });
  }

  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  void exit(int code) override {
    post([this, code] {
      exit_requested_ = true;
      exit_code_ = code;
    });
  }

  void write_line(const std::string& text) { out_(text + '\n'); }

  // The main loop: runs posted functions until exit() or the end of input.
  int loop() {
    while (!exit_requested_) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        if (input_ended_ && pending_ == 0) break;
        if (input_ended_) {
          if (!cv_.wait_until(lock, drain_deadline_, [this] { return !queue_.empty(); })) break;
        } else {
          cv_.wait(lock, [this] { return !queue_.empty(); });
        }
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
    return exit_code_;
  }

  void input_ended() {
    input_ended_ = true;
    drain_deadline_ = std::chrono::steady_clock::now() + kDrainLimit;
  }

  // Main thread only.
  void begin_request() { ++pending_; }
  void end_request() { --pending_; }

 private:
  LineWriter out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  // Touched on the main thread only (inside posted functions or the loop,
  // which reads them under the queue lock after running them).
  bool exit_requested_ = false;
  int exit_code_ = 0;
  bool input_ended_ = false;
  int pending_ = 0;
  std::chrono::steady_clock::time_point drain_deadline_{};
};

core::Json answer_line(const core::Json& id, const Answer& answer) {
  core::Json line = core::Json::object();
  line["id"] = id;
  if (answer.ok()) {
    line["ok"] = answer.value();
  } else {
    line["error"] = answer.error();
  }
  return line;
}

void handle_line(HeadlessHost& host, const Dispatcher& dispatcher, std::string text) {
  if (!text.empty() && text.back() == '\r') text.pop_back();
  core::Json request;
  core::Json id;  // null until the request names a usable id
  auto refuse = [&](const std::string& why) {
    host.write_line(core::dump_json(answer_line(id, core::err("invalid request: " + why))));
  };
  if (!core::parse_json(text, request)) return refuse("not a JSON value");
  if (!request.is_object()) return refuse("not a JSON object");
  auto id_it = request.find("id");
  if (id_it == request.end()) return refuse("missing \"id\"");
  if (!id_it->is_number() && !id_it->is_string()) return refuse("\"id\" must be a number or a text");
  id = *id_it;
  auto cmd_it = request.find("cmd");
  if (cmd_it == request.end() || !cmd_it->is_string()) return refuse("\"cmd\" must be a text");
  std::string cmd = cmd_it->get<std::string>();
  core::Json args = core::Json::object();
  if (auto a = request.find("args"); a != request.end() && !a->is_null()) {
    if (!a->is_object()) return refuse("\"args\" must be an object");
    args = *a;
  }

  if (is_host_service(cmd)) {
    // Nothing here needs a person or a desktop: dialogs, window and opener
    // do nothing and answer null.
    Answer answer = cmd == "path.downloadDir" ? download_dir_answer() : Answer(core::Json(nullptr));
    host.write_line(core::dump_json(answer_line(id, answer)));
    return;
  }

  host.begin_request();
  auto respond = [&host, id](Answer answer) {
    host.end_request();
    host.write_line(core::dump_json(answer_line(id, answer)));
  };
  if (!dispatcher.dispatch(cmd, args, respond)) {
    host.end_request();
    host.write_line(core::dump_json(answer_line(id, core::err(command_not_found_error(cmd)))));
  }
}

int run_lines(std::istream& in, LineWriter out, std::ostream& err) {
  // The reader thread must never flush an output stream (std::cin is tied
  // to std::cout): only the main thread writes.
  in.tie(nullptr);
  auto host = std::make_shared<HeadlessHost>(std::move(out));
  core::AppHandle app{host};
  SetupResult setup_result = setup(app);
  if (!setup_result.state) {
    err << setup_result.message << std::endl;
    return setup_result.exit_code == 0 ? 1 : setup_result.exit_code;
  }
  auto dispatcher = std::make_shared<Dispatcher>(app, setup_result.state);

  // Reads stdin on its own thread; every line becomes a main-thread job.
  std::thread([host, dispatcher, &in] {
    std::string line;
    while (std::getline(in, line)) {
      host->post([host, dispatcher, line] { handle_line(*host, *dispatcher, line); });
    }
    host->post([host] { host->input_ended(); });
  }).detach();

  return host->loop();
}

}  // namespace

int run_headless(std::istream& in, std::ostream& out, std::ostream& err) {
  return run_lines(
      in,
      [&out](const std::string& line) {
        out << line;
        out.flush();
      },
      err);
}

int run_headless(std::istream& in, int out_fd, std::ostream& err) {
  return run_lines(
      in,
      [out_fd](const std::string& line) {
        const char* p = line.data();
        std::size_t left = line.size();
        while (left > 0) {
          ssize_t n = ::write(out_fd, p, left);
          if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the reader has gone; nothing to tell it
          }
          p += n;
          left -= static_cast<std::size_t>(n);
        }
      },
      err);
}

}  // namespace app
