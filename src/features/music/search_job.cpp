#include "features/music/search_job.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>

#include "core/deps/tool_name.hpp"
#include "core/language.hpp"
#include "core/process/lines.hpp"
#include "core/redaction.hpp"
#include "core/runtime.hpp"
#include "features/music/types.hpp"

// g++ 12 reports Asio's coroutine frames, which pair their own operator new
// and delete, as mismatched once the frame allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace features::music::search_job {

namespace asio = boost::asio;
using core::process::Pipe;

namespace {

// Every line of a pipe to its end as UTF-8 text, however long (the result
// is one line of JSON, as long as the results it holds). A line that is not
// UTF-8, or a read error, ends the lines like the end of the output; the
// rest of the pipe is still read and dropped, so the adapter never writes
// into a closed pipe and ends as it would have.
class Utf8Lines final : public core::process::LineSink {
 public:
  explicit Utf8Lines(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}
  void line(std::string text) override { on_line_(text); }

 private:
  std::function<void(std::string_view)> on_line_;
};

asio::awaitable<void> read_utf8_lines(Pipe pipe, std::function<void(std::string_view)> on_line) {
  Utf8Lines sink(std::move(on_line));
  co_await core::process::stream_lines(std::move(pipe), sink, std::numeric_limits<std::size_t>::max(),
                                       core::process::LineText::utf8_only);
}

asio::awaitable<std::optional<MusicdlAdapterOutput>> read_result(Pipe pipe) {
  std::optional<MusicdlAdapterOutput> first;
  co_await read_utf8_lines(std::move(pipe), [&](std::string_view line) {
    if (first) return;
    if (auto parsed = adapter_output_from_line(line)) first = std::move(*parsed);
  });
  co_return first;
}

asio::awaitable<std::deque<std::string>> read_tail(Pipe pipe) {
  std::deque<std::string> tail;
  co_await read_utf8_lines(std::move(pipe), [&](std::string_view line) {
    if (tail.size() == kStderrTailLines) tail.pop_front();
    tail.emplace_back(line);
  });
  co_return tail;
}

asio::awaitable<void> run_waiter(std::shared_ptr<SearchJob> job) {
  using namespace asio::experimental::awaitable_operators;
  using core::query::JobStatus;

  Pipe out = std::move(*job->child.stdout_pipe);
  Pipe err = std::move(*job->child.stderr_pipe);
  job->child.stdout_pipe.reset();
  job->child.stderr_pipe.reset();
  std::optional<pid_t> pid = job->child.pid;

  JobStatus state = JobStatus::Failed;
  std::optional<std::int32_t> code;
  std::string message;

  auto watch_exit = [&]() -> asio::awaitable<void> {
    if (!pid) {
      // Already reaped at the start: its status is all there is to know.
      auto st = co_await job->child.wait();
      if (!st) {
        message = core::translate_message("backend.music.searchWaitFailed", {{"error", st.error()}});
      } else if (st->success()) {
        state = JobStatus::Completed, code = 0;
      } else {
        code = st->code;
        message = core::translate_message("backend.music.searchFailed");
      }
      co_return;
    }
    // The adapter is not reaped here, so its group id stays reserved for a
    // cancel until the entry is finished below.
    auto seen = co_await job->child.wait_exited(std::chrono::steady_clock::now() + job->time_limit);
    bool timed_out = !seen;
    if (timed_out) {
      core::process::kill_process_group(*pid);
      seen = co_await job->child.wait_exited(std::nullopt);
    }
    const auto& r = *seen;
    if (!r) {
      message = core::translate_message("backend.music.searchWaitFailed", {{"error", r.error()}});
      code.reset();
    } else if (r->success() && !timed_out) {
      state = JobStatus::Completed;
      code = 0;
    } else {
      code = r->code;
      message = core::translate_message(timed_out ? "backend.music.searchTimeout" : "backend.music.searchFailed");
    }
  };

  auto [result, tail] = co_await (watch_exit() && read_result(std::move(out)) && read_tail(std::move(err)));

  if (job->registry->finish(job->session_id) || job->canceled->load(std::memory_order_acquire)) {
    state = JobStatus::Canceled;
    message = core::translate_message("backend.music.searchCanceled");
  }
  // Only now is the adapter reaped: until the entry was finished, a cancel
  // could still signal its group.
  (void)co_await job->child.wait();

  std::optional<MusicdlSearchResponse> response;
  if (state == JobStatus::Completed) {
    if (result) {
      message = core::translate_message("backend.music.searchCompletedWithCount",
                                        {{"count", std::to_string(result->results.size())}});
      response = MusicdlSearchResponse{job->session_id, std::move(result->results)};
    } else {
      state = JobStatus::Failed;
      message = core::translate_message("backend.music.searchResultParseFailed");
    }
  }
  if (state == JobStatus::Failed && !tail.empty()) {
    // The adapter's own words reach the page: they pass the redaction of
    // task output lines.
    for (const auto& line : tail)
      message += "\n" + core::redaction::redact_task_line(core::redaction::mask_values(line, job->secrets));
  }
  if (state == JobStatus::Completed) {
    (void)job->session.into_path();
  } else {
    sessions::PreparedSessionDir drop = std::move(job->session);
  }
  // The page's events are published guarded: a host that fails to take
  // one cannot keep the final state from going out.
  if (response) {
    try {
      job->app.emit("musicdl-search-result", to_json(*response));
    } catch (...) {
    }
  }
  publish_state(job->app, job->session_id, state, code, std::move(message));
}

}  // namespace

void publish_state(const core::AppHandle& app, const std::string& id, core::query::JobStatus state,
                   std::optional<std::int32_t> code, std::string message) {
  core::query::publish_job_state(app, {.job_id = id,
                                       .tool = core::deps::ToolName::Musicdl,
                                       .state = state,
                                       .exit_code = code,
                                       .message = std::move(message)});
}

void watch(SearchJob job) {
  core::runtime::spawn(run_waiter(std::make_shared<SearchJob>(std::move(job))), asio::detached);
}

}  // namespace features::music::search_job
