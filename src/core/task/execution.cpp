// The hub's effects on the world: child processes with their readers and
// waiter, preparation tasks and their cancel signal, settings, log files.

#include "core/task/execution.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <atomic>
#include <mutex>

#include "core/process/lines.hpp"
#include "core/process/spawn.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"

namespace asio = boost::asio;

namespace core::task {

namespace {
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}  // namespace

// ---------------------------------------------------------------- cancel signal

struct CancelSignal::Impl {
  std::atomic<bool> fired{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell{core::runtime::io(), 1};
};

CancelSignal::CancelSignal() : impl_(std::make_unique<Impl>()) {}
CancelSignal::~CancelSignal() = default;

void CancelSignal::fire() {
  if (!impl_->fired.exchange(true)) impl_->bell.try_send(boost::system::error_code{});
}

bool CancelSignal::fired() const { return impl_->fired.load(); }

asio::awaitable<void> CancelSignal::wait() {
  if (fired()) co_return;
  co_await impl_->bell.async_receive(asio::as_tuple(asio::use_awaitable));
}

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
  if (this != &other) {
    send();
    signal_ = std::move(other.signal_);
  }
  return *this;
}

CancelSender::~CancelSender() { send(); }

void CancelSender::send() {
  if (signal_) signal_->fire();
  signal_.reset();
}

// ---------------------------------------------------------------- reporter

PreparationReporter make_reporter(std::string task_id, HubSender sender) {
  return [id = std::move(task_id), sender = std::move(sender)](std::string line) {
    if (sender) sender->send(HubMsg{HubMsg::Line{id, std::move(line), LogStream::Stdout}});
  };
}

// ---------------------------------------------------------------- output batch

struct OutputBatch::Impl {
  Impl(std::string id, HubSender sender) : id(std::move(id)), sender(std::move(sender)) {}
  std::string id;
  HubSender sender;
  std::mutex mu;
  std::vector<Entry> entries;
  std::size_t bytes = 0;
  bool notified = false;  // an Output message is on its way
  bool gone = false;      // the hub cannot be reached any more
  int waiters = 0;
  Bell room{core::runtime::io(), 2};
};

OutputBatch::OutputBatch(std::string task_id, std::shared_ptr<HubQueue> sender)
    : impl_(std::make_unique<Impl>(std::move(task_id), std::move(sender))) {}
OutputBatch::~OutputBatch() = default;

bool OutputBatch::push(Entry entry) {
  std::vector<Entry> one;
  one.push_back(std::move(entry));
  return push_all(one);
}

bool OutputBatch::push_all(std::vector<Entry>& entries) {
  if (entries.empty()) return true;
  bool notify = false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->gone) {
      entries.clear();
      return false;
    }
    for (auto& e : entries) {
      impl_->bytes += e.text.size() + 16;
      impl_->entries.push_back(std::move(e));
    }
    if (!impl_->notified) impl_->notified = notify = true;
  }
  entries.clear();
  if (notify && !impl_->sender->send(HubMsg{HubMsg::Output{impl_->id, shared_from_this()}})) {
    std::lock_guard lock(impl_->mu);
    impl_->gone = true;
    impl_->entries.clear();
    return false;
  }
  return true;
}

asio::awaitable<void> OutputBatch::wait_for_room() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->gone || impl_->bytes <= kBatchLimitBytes) co_return;
    ++impl_->waiters;
  }
  co_await impl_->room.async_receive(asio::as_tuple(asio::use_awaitable));
}

std::vector<OutputBatch::Entry> OutputBatch::take() {
  std::vector<Entry> out;
  int wake = 0;
  {
    std::lock_guard lock(impl_->mu);
    out.swap(impl_->entries);
    impl_->bytes = 0;
    impl_->notified = false;
    wake = impl_->waiters;
    impl_->waiters = 0;
  }
  for (int i = 0; i < wake; ++i) impl_->room.try_send(boost::system::error_code{});
  return out;
}

// ---------------------------------------------------------------- readers and waiter

namespace {

// Splits one pipe's bytes into lines and segments for the task's batch; the
// entries of one read are handed over together.
class BatchSink final : public core::process::LineSink {
 public:
  BatchSink(OutputBatch& batch, LogStream stream) : batch_(batch), stream_(stream) {}
  void line(std::string text) override { pending_.push_back({stream_, false, std::move(text)}); }
  void segment(std::string text) override { pending_.push_back({stream_, true, std::move(text)}); }
  void hand_over() {
    if (!batch_.push_all(pending_)) alive_ = false;
  }
  bool alive() const { return alive_; }

 private:
  OutputBatch& batch_;
  LogStream stream_;
  std::vector<OutputBatch::Entry> pending_;
  bool alive_ = true;
};

asio::awaitable<void> read_pipe(std::shared_ptr<OutputBatch> batch, std::optional<core::process::Pipe> pipe,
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

asio::awaitable<void> stream_task(std::string id, core::process::TreeChild child, HubSender sender) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<core::process::Pipe> out = std::move(child.stdout_pipe);
  std::optional<core::process::Pipe> err = std::move(child.stderr_pipe);
  child.stdout_pipe.reset();
  child.stderr_pipe.reset();
  // Both readers run at once; the waiter starts only after both have ended,
  // so every line of the process reaches the hub before its exit.
  auto batch = std::make_shared<OutputBatch>(id, sender);
  auto err_done = std::make_shared<Bell>(ex, 1);
  const bool has_err = err.has_value();
  if (has_err) {
    asio::co_spawn(ex, read_pipe(batch, std::move(err), LogStream::Stderr),
                   [err_done](std::exception_ptr) { err_done->try_send(boost::system::error_code{}); });
  }
  try {
    auto out_reader = read_pipe(batch, std::move(out), LogStream::Stdout);
    co_await std::move(out_reader);
  } catch (...) {
    // A reader that stops abnormally counts as ended.
  }
  if (has_err) co_await err_done->async_receive(asio::as_tuple(asio::use_awaitable));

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

void spawn_and_stream(std::string task_id, core::process::TreeChild child, HubSender sender) {
  asio::co_spawn(asio::make_strand(core::runtime::io()),
                 stream_task(std::move(task_id), std::move(child), std::move(sender)), asio::detached);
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
    auto child = core::process::spawn_tree(pending.program, pending.args, pending.working_dir, pending.path_env,
                                           proxy);
    if (!child) return base::err(child.error());
    Started s{child->pid};
    spawn_and_stream(task_id, std::move(child).value(), sender);
    return s;
  }

  void kill_group(std::uint32_t pgid) override { core::process::kill_process_group(pgid); }

  void start_preparation(std::string task_id, PreparationStep step, PreparationReporter reporter,
                         std::unique_ptr<PendingSpec> pending, std::shared_ptr<CancelSignal> cancel,
                         HubSender sender) override {
    asio::co_spawn(asio::make_strand(core::runtime::io()),
                   preparation_task(std::move(task_id), std::move(step), std::move(reporter), std::move(pending),
                                    std::move(cancel), std::move(sender)),
                   asio::detached);
  }
};

}  // namespace

std::shared_ptr<HubEffects> system_effects() { return std::make_shared<SystemEffects>(); }

}  // namespace core::task
