/*
 * Connects callers to the hub, whose state is owned by one coroutine, hub_loop, that handles the
 * messages of a shared queue. Most methods of the handle only put a message in that queue;
 * snapshot and delete_tasks also pass a reply channel and wait on it. submit_all works
 * differently: it writes the records through the store on the caller's side before it queues the
 * tasks, so success means that the store accepted them. start_hub reconciles the store first, then
 * builds the queue and the state, and only then starts the loop.
 */
#include "core/task/hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <random>

#include "core/language.hpp"
#include "core/redaction.hpp"
#include "core/runtime.hpp"
#include "core/task/queue.hpp"
#include "core/task/reply.hpp"
#include "core/task/state.hpp"
#include "core/task/store_writer.hpp"

namespace asio = boost::asio;

namespace core::task {

namespace {

TaskHub start_hub(std::shared_ptr<RecordStore> store, std::shared_ptr<EventSink> sink,
                  std::uint64_t download_capacity, std::uint64_t local_capacity, std::filesystem::path logs_dir,
                  core::AppHandle app, std::shared_ptr<HubEffects> effects, std::shared_ptr<StoreNotices> notices);

asio::awaitable<void> hub_loop(std::unique_ptr<HubState> state, HubSender queue) {
  // One message is finished before the next is taken, so handlers need no lock against each other.
  // The loop ends, and frees the state with it, once receive yields nothing.
  while (auto msg = co_await queue->receive()) {
    try {
      state->handle(std::move(*msg));
    } catch (...) {
      // A handler that throws loses its message, never the hub.
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- handle

std::string new_task_id() {
  // Each thread has its own generator, seeded once on first use, so ids can be made on several
  // threads without a lock.
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::uint64_t hi = rng(), lo = rng();
  // Bits 12 to 15 are cleared and set to 4, so low bits 0xABCD become 0x4BCD. In the same way the
  // top two bits of lo become 10, so its first digit is 8, 9, a or b.
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  auto put = [&](std::uint64_t v, int from_nibble, int count) {
    // Nibble 0 is the highest: position 0 shifts by 60 bits and position 15 by 0, so the digits
    // come out in reading order.
    for (int i = 0; i < count; ++i) out += hex[(v >> ((15 - (from_nibble + i)) * 4)) & 0xF];
  };
  put(hi, 0, 8);
  out += '-';
  put(hi, 8, 4);
  out += '-';
  put(hi, 12, 4);
  out += '-';
  put(lo, 0, 4);
  out += '-';
  put(lo, 4, 12);
  return out;
}

TaskHub TaskHub::create(TaskStore store, std::shared_ptr<EventSink> sink, std::uint64_t download_capacity,
                        std::uint64_t local_capacity, std::filesystem::path logs_dir, core::AppHandle app) {
  auto effects = system_effects();
  auto notices = std::make_shared<StoreNotices>(app);
  // The writer's report uses the same effects and notices objects as the hub, so both must exist
  // before the writer is built.
  auto writer = std::make_shared<StoreWriter>(std::move(store), store_trouble_report(effects, notices));
  return start_hub(std::move(writer), std::move(sink), download_capacity, local_capacity, std::move(logs_dir),
                   std::move(app), std::move(effects), std::move(notices));
}

TaskHub TaskHub::create(std::shared_ptr<RecordStore> store, std::shared_ptr<EventSink> sink,
                        std::uint64_t download_capacity, std::uint64_t local_capacity,
                        std::filesystem::path logs_dir, core::AppHandle app, std::shared_ptr<HubEffects> effects,
                        std::shared_ptr<StoreNotices> notices) {
  if (!effects) effects = system_effects();
  // What the tasks about to be marked interrupted had begun to write was
  // dealt with before (recover_interrupted_run).
  return start_hub(std::move(store), std::move(sink), download_capacity, local_capacity, std::move(logs_dir),
                   std::move(app), std::move(effects), std::move(notices));
}

StoreWriter::Report store_trouble_report(std::shared_ptr<HubEffects> effects, std::shared_ptr<StoreNotices> notices) {
  return [effects = std::move(effects), notices = std::move(notices)](const StoreWriter::Trouble& trouble) {
    using Kind = StoreWriter::Trouble::Kind;
    // The error text is redacted once, before it goes into either the effects' report or the
    // notice.
    const auto error = core::redaction::redact_task_line(trouble.error);
    std::string text;
    switch (trouble.kind) {
      case Kind::stalled:
        text = core::translate_message("backend.task.storeStalled", {{"error", error}});
        break;
      case Kind::landed:
        text = core::translate_message("backend.task.storeLanded");
        break;
      case Kind::unread:
        text = core::translate_message("backend.task.storeUnread", {{"error", error}});
        break;
    }
    std::string tasks;
    // Ids a and b give "task a, b", which the report puts before the text; the notice shows the
    // text without ids.
    for (const auto& id : trouble.task_ids) tasks += (tasks.empty() ? "task " : ", ") + id;
    if (effects) effects->report((tasks.empty() ? "" : tasks + ": ") + text);
    if (notices) notices->tell(trouble.kind == Kind::landed ? "green" : "yellow", text);
  };
}

namespace {

TaskHub start_hub(std::shared_ptr<RecordStore> store, std::shared_ptr<EventSink> sink,
                  std::uint64_t download_capacity, std::uint64_t local_capacity, std::filesystem::path logs_dir,
                  core::AppHandle app, std::shared_ptr<HubEffects> effects, std::shared_ptr<StoreNotices> notices) {
  (void)store->reconcile();  // a failure is ignored
  auto queue = std::make_shared<HubQueue>();
  // The store, effects and queue are copied here, not moved, because the handle returned below
  // keeps its own references to them.
  auto state = std::make_unique<HubState>(store, std::move(sink), download_capacity, local_capacity,
                                          std::move(logs_dir), std::move(app), effects, queue);
  core::runtime::spawn(hub_loop(std::move(state), queue), asio::detached);
  return TaskHub(queue, std::move(store), std::move(effects), std::move(notices));
}

}  // namespace

bool TaskHub::send(HubMsg msg) const { return sender_ && sender_->send(std::move(msg)); }

std::string TaskHub::submit(TaskSpec spec) const {
  std::string id = new_task_id();
  // Copied before the spec moves into the message, since after a refused message the directory has
  // to be removed here. The id is returned either way; submit_durable and submit_all are the
  // variants that report a failure.
  auto cleanup = spec.cleanup;
  if (!send(HubMsg{HubMsg::Submit{id, std::make_unique<TaskSpec>(std::move(spec))}})) {
    if (cleanup) remove_cleanup_dir(*cleanup);
  }
  return id;
}

namespace {

std::string store_failed(const std::string& error) {
  return core::translate_message("backend.task.storeFailed", {{"error", error}});
}

void remove_cleanups(const std::vector<std::optional<std::filesystem::path>>& paths) {
  for (const auto& p : paths)
    if (p) remove_cleanup_dir(*p);
}

}  // namespace

base::Result<std::string> TaskHub::submit_durable(TaskSpec spec) const {
  std::vector<TaskSpec> one;
  one.push_back(std::move(spec));
  auto ids = submit_all(std::move(one));
  if (!ids) return base::err(ids.error());
  // submit_all gives one id for each spec, so a successful result holds exactly one here and front
  // is valid.
  return std::move(ids->front());
}

base::Result<std::vector<std::string>> TaskHub::submit_all(std::vector<TaskSpec> specs) const {
  if (specs.empty()) return std::vector<std::string>{};
  std::vector<std::optional<std::filesystem::path>> cleanups;
  cleanups.reserve(specs.size());
  // The paths are gathered first because each failure below has to remove them, and the last loop
  // moves the specs away.
  for (const auto& s : specs) cleanups.push_back(s.cleanup);
  if (!store_ || !effects_) {
    remove_cleanups(cleanups);
    return base::err(store_failed("no task store is open"));
  }
  std::vector<std::string> ids;
  std::vector<TaskEnvelope> records;
  ids.reserve(specs.size());
  records.reserve(specs.size());
  // Read once, so that all records of the batch are built with the same current directory.
  const auto cwd = effects_->current_dir();
  for (const auto& s : specs) {
    ids.push_back(new_task_id());
    records.push_back(queued_record(ids.back(), s, effects_->now(), cwd));
  }
  // Stored before anything is queued: if the write fails, the caller gets the error and the hub
  // has heard of none of these tasks.
  auto stored = records.size() == 1 ? store_->upsert(records.front()) : store_->upsert_all(records);
  if (!stored) {
    remove_cleanups(cleanups);
    return base::err(store_failed(stored.error()));
  }
  for (std::size_t i = 0; i < specs.size(); ++i) {
    // ids, records and specs share one index, so each message carries the id and the record that
    // were made for its spec.
    auto spec = std::make_unique<TaskSpec>(std::move(specs[i]));
    if (send(HubMsg{HubMsg::Submit{ids[i], std::move(spec), std::move(records[i])}})) continue;
    // The hub is gone: none of these tasks will ever run, so none stays.
    for (const auto& id : ids) (void)store_->remove(id);
    remove_cleanups(cleanups);
    return base::err(store_failed("the task queue has stopped"));
  }
  return ids;
}

void TaskHub::cancel(const std::string& id) const { send(HubMsg{HubMsg::Cancel{id}}); }
void TaskHub::promote(const std::string& id) const { send(HubMsg{HubMsg::Promote{id}}); }
void TaskHub::cancel_all() const { send(HubMsg{HubMsg::CancelAll{}}); }
void TaskHub::shutdown() const { send(HubMsg{HubMsg::Shutdown{}}); }

bool TaskHub::settle_writes(std::chrono::steady_clock::time_point deadline) const {
  // Without a store there are no writes to wait for, which counts as settled.
  return !store_ || store_->settle(deadline);
}

void TaskHub::page_asks_for_tasks() const {
  if (notices_) notices_->page_asked();
}

void TaskHub::close() const {
  if (sender_) sender_->close();
}

// Written without lambdas or temporaries inside co_await expressions: g++ 12
// destroys some of those twice.
asio::awaitable<std::vector<TaskEnvelope>> TaskHub::snapshot() const {
  using R = Reply<std::vector<TaskEnvelope>>;
  auto ex = co_await asio::this_coro::executor;
  // The reply channel has room for one message, so an answer can be left there even before this
  // coroutine starts to receive.
  auto ch = std::make_shared<R::Channel>(ex, 1);
  HubMsg msg{HubMsg::Snapshot{std::make_shared<R>(ch)}};
  if (!send(std::move(msg))) co_return std::vector<TaskEnvelope>{};
  auto answer = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
  // The first element is the error code. A failed receive gives an empty list, the same as a
  // refused message, so callers can't tell either from a hub without tasks; shutdown_app takes all
  // three as settled.
  if (std::get<0>(answer)) co_return std::vector<TaskEnvelope>{};
  co_return std::move(std::get<1>(answer));
}

asio::awaitable<std::vector<std::string>> TaskHub::delete_tasks(std::vector<std::string> ids) const {
  using R = Reply<std::vector<std::string>>;
  auto ex = co_await asio::this_coro::executor;
  auto ch = std::make_shared<R::Channel>(ex, 1);
  HubMsg msg{HubMsg::Delete{std::move(ids), std::make_shared<R>(ch)}};
  // A refused message gives an empty list, which tells the caller that no deletion was confirmed.
  if (!send(std::move(msg))) co_return std::vector<std::string>{};
  auto answer = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(answer)) co_return std::vector<std::string>{};
  co_return std::move(std::get<1>(answer));
}

}  // namespace core::task
