// The hub's effects on the world: child processes with their readers and
// waiter, preparation tasks and their cancel signal, settings, log files.

#include "core/task/execution.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/process/lines.hpp"
#include "core/task/line_batch.hpp"
#include "core/task/output_watch.hpp"
#include "core/process/spawn.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"

namespace asio = boost::asio;

namespace core::task {

// ---------------------------------------------------------------- reporter

PreparationReporter make_reporter(std::string task_id, HubSender sender) {
  if (!sender) return [](std::string) {};
  auto batch = std::make_shared<LineBatch>(std::move(task_id), std::move(sender));
  return [batch](std::string line) { batch->push({LogStream::Stdout, false, std::move(line)}); };
}

// ---------------------------------------------------------------- readers and waiter

namespace {

// Splits one pipe's bytes into lines and segments for the task's batch; the
// entries of one read are handed over together.
class BatchSink final : public core::process::LineSink {
 public:
  BatchSink(LineBatch& batch, LogStream stream) : batch_(batch), stream_(stream) {}
  void line(std::string text) override { pending_.push_back({stream_, false, std::move(text)}); }
  void segment(std::string text) override { pending_.push_back({stream_, true, std::move(text)}); }
  void hand_over() {
    if (!batch_.push_all(pending_)) alive_ = false;
  }
  bool alive() const { return alive_; }

 private:
  LineBatch& batch_;
  LogStream stream_;
  std::vector<LineBatch::Entry> pending_;
  bool alive_ = true;
};

asio::awaitable<void> read_pipe(std::shared_ptr<LineBatch> batch, std::optional<core::process::Pipe> pipe,
                                LogStream stream) {
  if (!pipe) co_return;
  BatchSink sink(*batch, stream);
  core::process::LineSplitter splitter(sink);
  std::array<char, 8192> buf;
  // The descriptor answers "would block" at once to the plain reads below.
  boost::system::error_code ec;
  pipe->non_blocking(true, ec);
  bool at_eof = false;  // a read error drops the unfinished line, the end of stream delivers it
  for (;;) {
    auto [rec, n] = co_await pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) splitter.feed(std::string_view(buf.data(), n));
    sink.hand_over();
    if (rec) {
      at_eof = rec == asio::error::eof;
      break;
    }
    // Take what the pipe already holds without another trip through the
    // event loop, a bounded number of 8192-byte reads at a time.
    bool ended = false;
    for (int i = 0; i < 32; ++i) {
      std::size_t more = pipe->read_some(asio::buffer(buf), ec);
      if (more > 0) {
        splitter.feed(std::string_view(buf.data(), more));
        sink.hand_over();
      }
      if (ec) {
        ended = ec != asio::error::would_block && ec != asio::error::try_again;
        at_eof = ec == asio::error::eof;
        break;
      }
    }
    if (ended) break;
    // Back-pressure: the pipe fills and the child waits while the hub is behind.
    if (sink.alive()) {
      auto room = batch->wait_for_room();
      co_await std::move(room);
    }
  }
  if (at_eof) {
    splitter.finish();
    sink.hand_over();
  }
}

asio::awaitable<void> stream_task(std::string id, core::process::TreeChild child, HubSender sender,
                                  std::shared_ptr<OutputWatch> watch) {
  auto ex = co_await asio::this_coro::executor;
  // The watch follows the outputs while the pipes are open, on this strand.
  if (!child.pid) watch.reset();
  if (watch) watch->start(ex, id, *child.pid, sender);
  std::optional<core::process::Pipe> out = std::move(child.stdout_pipe);
  std::optional<core::process::Pipe> err = std::move(child.stderr_pipe);
  child.stdout_pipe.reset();
  child.stderr_pipe.reset();
  // Both readers and the watch run at once, joined as one group on this
  // strand; the watch stops once both pipes have ended, and the waiter
  // starts only after all of them, so every line of the process and every
  // message of the watch reach the hub before its exit.
  auto batch = std::make_shared<LineBatch>(id, sender);
  int open_pipes = 2;
  auto reader = [&](std::optional<core::process::Pipe> pipe, LogStream stream) -> asio::awaitable<void> {
    try {
      co_await read_pipe(batch, std::move(pipe), stream);
    } catch (...) {
      // A reader that stops abnormally counts as ended.
    }
    if (--open_pipes == 0 && watch) watch->stop();
  };
  auto following = [&]() -> asio::awaitable<void> {
    if (watch) co_await watch->follow();
  };
  // Every branch ends on its own (none is cancelled by another's end).
  (void)co_await asio::experimental::make_parallel_group(
      asio::co_spawn(ex, reader(std::move(out), LogStream::Stdout), asio::deferred),
      asio::co_spawn(ex, reader(std::move(err), LogStream::Stderr), asio::deferred),
      asio::co_spawn(ex, following(), asio::deferred))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);

  std::optional<std::int32_t> code;
  try {
    auto waiting = child.wait();
    auto status = co_await std::move(waiting);
    if (status && status->code) code = static_cast<std::int32_t>(*status->code);
  } catch (...) {
  }
  sender->send(HubMsg{HubMsg::Exited{id, code}});
}

}  // namespace

void spawn_and_stream(std::string task_id, core::process::TreeChild child, HubSender sender,
                      std::shared_ptr<OutputWatch> watch) {
  core::runtime::spawn(stream_task(std::move(task_id), std::move(child), std::move(sender), std::move(watch)),
                       asio::detached);
}

// ---------------------------------------------------------------- preparation

namespace {

// The race between a step and its cancel signal, on one strand.
struct PrepRace {
  explicit PrepRace(asio::any_io_executor ex) : bell(ex, 1) {}
  bool done = false;
  bool canceled = false;
  std::optional<base::Result<PreparedLaunch>> outcome;
  asio::cancellation_signal step_cancel;  // kept alive for as long as the step runs
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;

  void finish(std::optional<base::Result<PreparedLaunch>> r, bool by_cancel) {
    if (done) return;
    done = true;
    canceled = by_cancel;
    outcome = std::move(r);
    bell.try_send(boost::system::error_code{});
  }
};

asio::awaitable<void> preparation_task(std::string id, PreparationStep step, PreparationReporter reporter,
                                       std::unique_ptr<PendingSpec> pending, std::shared_ptr<CancelSignal> cancel,
                                       HubSender sender) {
  auto preparing = run_preparation(std::move(cancel), std::move(step), std::move(reporter));
  auto outcome = co_await std::move(preparing);
  base::Result<PreparedLaunch> result =
      outcome ? std::move(*outcome) : base::Result<PreparedLaunch>(base::err("Preparation canceled"));
  sender->send(HubMsg{HubMsg::Prepared{id, std::move(result), std::move(pending)}});
}

}  // namespace

asio::awaitable<std::optional<base::Result<PreparedLaunch>>> run_preparation(std::shared_ptr<CancelSignal> cancel,
                                                                              PreparationStep step,
                                                                              PreparationReporter reporter) {
  auto ex = co_await asio::this_coro::executor;
  if (cancel->fired()) co_return std::nullopt;
  auto race = std::make_shared<PrepRace>(ex);

  asio::co_spawn(
      ex,
      [step = std::move(step), reporter = std::move(reporter), race]() mutable -> asio::awaitable<void> {
        std::optional<base::Result<PreparedLaunch>> r;
        try {
          auto running = step(std::move(reporter));
          r.emplace(co_await std::move(running));
        } catch (const std::exception& e) {
          r.emplace(base::err(e.what()));
        } catch (...) {
          r.emplace(base::err("Preparation failed"));
        }
        race->finish(std::move(r), false);
      },
      asio::bind_cancellation_slot(race->step_cancel.slot(), [race](std::exception_ptr) {}));

  asio::co_spawn(
      ex,
      [cancel, race]() -> asio::awaitable<void> {
        auto waiting = cancel->wait();
        co_await std::move(waiting);
        race->finish(std::nullopt, true);
      },
      asio::detached);

  co_await race->bell.async_receive(asio::as_tuple(asio::use_awaitable));
  // The cancel signal is looked at first.
  if (race->canceled || cancel->fired()) {
    if (!race->canceled) race->outcome.reset();
    // Drop the step: it receives a terminal cancellation and unwinds on its own.
    race->step_cancel.emit(asio::cancellation_type::terminal);
    co_return std::nullopt;
  }
  co_return std::move(race->outcome);
}

// ---------------------------------------------------------------- effects

namespace {

class SystemEffects final : public HubEffects {
 public:
  Timestamp now() override { return now_utc(); }

  std::optional<std::string> current_dir() override {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return path_text(p);
  }

  base::Result<std::unique_ptr<TaskLog>> create_log(const std::filesystem::path& logs_dir,
                                                    const std::string& task_id) override {
    auto w = TaskLogWriter::create(logs_dir, task_id);
    if (!w) return base::err(w.error());
    return std::unique_ptr<TaskLog>(std::move(w).value());
  }

  std::optional<std::string> load_proxy(const core::AppHandle& app) override {
    return core::settings::load_app_settings(app).proxy;
  }

  base::Result<Started> spawn(const std::string& task_id, PendingSpec& pending,
                              const std::optional<std::string>& proxy, const HubSender& sender) override {
    // Watched from before the start, so that no open of the tool's is missed.
    auto watch = OutputWatch::open(pending.watched_outputs);
    auto child = core::process::spawn_tree(pending.program, pending.args, pending.working_dir, pending.path_env,
                                           proxy);
    if (!child) return base::err(child.error());
    Started s{child->pid, watch ? watch->unwatched() : std::vector<std::filesystem::path>{}};
    spawn_and_stream(task_id, std::move(child).value(), sender, std::move(watch));
    return s;
  }

  void kill_group(pid_t pgid) override { core::process::kill_process_group(pgid); }

  void start_preparation(std::string task_id, PreparationStep step, PreparationReporter reporter,
                         std::unique_ptr<PendingSpec> pending, std::shared_ptr<CancelSignal> cancel,
                         HubSender sender) override {
    core::runtime::spawn(preparation_task(std::move(task_id), std::move(step), std::move(reporter),
                                          std::move(pending), std::move(cancel), std::move(sender)),
                         asio::detached);
  }
};

}  // namespace

std::shared_ptr<HubEffects> system_effects() { return std::make_shared<SystemEffects>(); }

}  // namespace core::task
