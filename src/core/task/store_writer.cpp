#include "core/task/store_writer.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace core::task {

namespace {

// A wait between two tries of a write the lock refused: short at first,
// longer while the lock stays; longer still while it fails for a reason of
// its own (a full disk is not freed in a moment).
constexpr std::chrono::milliseconds kFirstRetry{10};
constexpr std::chrono::milliseconds kLongestRetry{250};
constexpr std::chrono::milliseconds kLongestRetryAfterFailure{1000};

// The rows of `tasks` as the file will hold them once every write asked
// has landed, in its storage order (a replaced row goes to the end, as
// INSERT OR REPLACE puts it).
class Records {
 public:
  void load(std::vector<TaskStore::Row> rows) {
    rows_.clear();
    index_.clear();
    for (auto& row : rows) {
      std::string id = row.id;
      erase(id);
      index_[id] = rows_.insert(rows_.end(), std::move(row));
    }
  }

  void put(TaskEnvelope e) {
    e.progress.reset();  // never stored
    erase(e.id);
    std::string id = e.id;
    auto log = e.log_path;
    index_[id] = rows_.insert(rows_.end(), TaskStore::Row{id, std::move(e), std::move(log)});
  }

  void erase(const std::string& id) {
    auto it = index_.find(id);
    if (it == index_.end()) return;
    rows_.erase(it->second);
    index_.erase(it);
  }

  void interrupt_active() {
    for (auto& row : rows_)
      if (row.record && is_active(row.record->status)) row.record->status = TaskStatus::Interrupted;
  }

  std::vector<TaskEnvelope> all() const {
    std::vector<TaskEnvelope> out;
    out.reserve(rows_.size());
    for (const auto& row : rows_)
      if (row.record) out.push_back(row.record.value());
    return out;
  }

  const TaskStore::Row* find(const std::string& id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &*it->second;
  }

 private:
  std::list<TaskStore::Row> rows_;
  std::unordered_map<std::string, std::list<TaskStore::Row>::iterator> index_;
};

// One write: a statement or a transaction of the store, tried again as a
// whole while the lock refuses it.
struct Write {
  std::vector<std::string> task_ids;  // for the report of a failure
  std::function<base::Status(TaskStore&)> apply;
  std::function<void(Records&)> change;  // what it changes of the records, if anything
  std::vector<std::function<void()>> then;
  bool is_load = false;  // the read of every row at the start
};

}  // namespace

struct StoreWriter::Impl {
  TaskStore store;
  Report report;

  // The queue and the connection. Held for one try of a write at a time,
  // never while waiting for a lock to go.
  std::mutex mu;
  std::condition_variable wake;  // a write queued, or the end
  std::condition_variable idle;  // nothing waits any more
  std::deque<Write> queue;
  int finishing = 0;  // writes landed whose followers are still running
  bool stop = false;
  // The first write of the queue failed for a reason of its own at its
  // last try (the error), and whether that was told.
  std::optional<std::string> failing;
  bool stalled = false;

  // Taken after mu where both are, and alone by the readers.
  mutable std::mutex records_mu;
  Records records;
  bool loaded = false;
  // The changes made since, while the read of the file waits.
  std::vector<std::function<void(Records&)>> since_load;

  std::thread thread;

  Impl(TaskStore s, Report r) : store(std::move(s)), report(std::move(r)) {}

  // Under mu.
  void note(const Write& w) {
    if (!w.change) return;
    std::lock_guard lock(records_mu);
    w.change(records);
    if (!loaded) since_load.push_back(w.change);
  }

  WriteResult submit(Write w) {
    std::unique_lock lock(mu);
    if (queue.empty()) {
      auto st = w.apply(store);
      if (st || !store.failed_on_lock()) {
        if (st) note(w);
        return st;
      }
    }
    note(w);
    queue.push_back(std::move(w));
    wake.notify_one();
    return WriteResult::kept_to_write();
  }

  bool waiting() {
    std::lock_guard lock(mu);
    return !queue.empty() || finishing != 0;
  }

  void tell(Trouble trouble) {
    if (report) report(trouble);
  }

  // The read of every row, tried again as the writes are.
  Write load_write() {
    Write w;
    w.is_load = true;
    w.apply = [this](TaskStore& s) -> base::Status {
      auto rows = s.rows();
      if (!rows && s.failed_on_lock()) return base::err(rows.error());
      std::lock_guard lock(records_mu);
      if (rows) {
        records.load(std::move(rows).value());
        for (const auto& change : since_load) change(records);
      }
      since_load.clear();
      loaded = true;  // a read that fails for good leaves the records written since
      if (!rows) return base::err(rows.error());
      return {};
    };
    return w;
  }

  void run() {
    std::unique_lock lock(mu);
    auto retry = kFirstRetry;
    for (;;) {
      wake.wait(lock, [&] { return stop || !queue.empty(); });
      if (stop) return;
      const bool is_load = queue.front().is_load;
      auto st = queue.front().apply(store);
      if (!st && (store.failed_on_lock() || !is_load)) {
        // Kept in its place: a lock goes, and so may a full disk.
        auto longest = kLongestRetry;
        if (store.failed_on_lock()) {
          failing.reset();
        } else {
          failing = st.error();
          longest = kLongestRetryAfterFailure;
          if (!stalled) {
            stalled = true;
            Trouble t{Trouble::Kind::stalled, queue.front().task_ids, st.error()};
            lock.unlock();
            tell(t);
            lock.lock();
          }
        }
        wake.wait_for(lock, retry, [&] { return stop; });
        retry = std::min(retry * 2, longest);
        continue;
      }
      retry = kFirstRetry;
      failing.reset();
      const bool recovered = stalled && st;
      if (recovered) stalled = false;
      Write done = std::move(queue.front());
      queue.pop_front();
      ++finishing;
      lock.unlock();
      if (!st) {
        tell({Trouble::Kind::unread, {}, st.error()});  // the read at the start, which is not tried again
      } else {
        if (recovered) tell({Trouble::Kind::landed, {}, {}});
        for (auto& fn : done.then) fn();
      }
      lock.lock();
      --finishing;
      if (queue.empty() && finishing == 0) idle.notify_all();
    }
  }
};

StoreWriter::StoreWriter(TaskStore store, Report report)
    : impl_(std::make_unique<Impl>(std::move(store), std::move(report))) {
  auto rows = impl_->store.rows();
  const bool locked = !rows && impl_->store.failed_on_lock();
  impl_->store.wait_for_locks(std::chrono::milliseconds(0));
  if (rows) {
    impl_->records.load(std::move(rows).value());
    impl_->loaded = true;
  } else if (locked) {
    impl_->queue.push_back(impl_->load_write());
  } else {
    impl_->loaded = true;
    impl_->tell({Trouble::Kind::unread, {}, rows.error()});
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

StoreWriter::~StoreWriter() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->wake.notify_all();
  impl_->thread.join();
}

base::Result<std::vector<TaskEnvelope>> StoreWriter::all() {
  std::lock_guard lock(impl_->records_mu);
  return impl_->records.all();
}

base::Result<std::optional<TaskEnvelope>> StoreWriter::get(const std::string& id) {
  std::lock_guard lock(impl_->records_mu);
  const auto* row = impl_->records.find(id);
  if (!row) return std::optional<TaskEnvelope>{};
  if (!row->record) return base::err(row->record.error());
  return std::optional<TaskEnvelope>{row->record.value()};
}

base::Result<RecordStore::RowProbe> StoreWriter::probe(const std::string& id) {
  std::lock_guard lock(impl_->records_mu);
  RowProbe p;
  const auto* row = impl_->records.find(id);
  if (!row) return p;
  p.exists = true;
  p.readable = row->record.ok();
  p.log_path = row->log_path;
  return p;
}

WriteResult StoreWriter::upsert(const TaskEnvelope& envelope) {
  return impl_->submit({{envelope.id},
                        [envelope](TaskStore& s) { return s.upsert(envelope); },
                        [envelope](Records& r) { r.put(envelope); },
                        {}});
}

WriteResult StoreWriter::upsert_all(const std::vector<TaskEnvelope>& envelopes) {
  std::vector<std::string> ids;
  for (const auto& e : envelopes) ids.push_back(e.id);
  return impl_->submit({std::move(ids),
                        [envelopes](TaskStore& s) { return s.upsert_all(envelopes); },
                        [envelopes](Records& r) {
                          for (const auto& e : envelopes) r.put(e);
                        },
                        {}});
}

WriteResult StoreWriter::remove(const std::string& id) {
  return impl_->submit(
      {{id}, [id](TaskStore& s) { return s.remove(id); }, [id](Records& r) { r.erase(id); }, {}});
}

WriteResult StoreWriter::remove_all(const std::vector<std::string>& ids) {
  if (ids.empty()) return impl_->waiting() ? WriteResult::kept_to_write() : WriteResult{};
  return impl_->submit({ids,
                        [ids](TaskStore& s) { return s.remove_all(ids); },
                        [ids](Records& r) {
                          for (const auto& id : ids) r.erase(id);
                        },
                        {}});
}

WriteResult StoreWriter::reconcile() {
  return impl_->submit({{}, [](TaskStore& s) { return s.reconcile(); }, [](Records& r) { r.interrupt_active(); }, {}});
}

WriteResult StoreWriter::record_group(const std::string& task_id, const core::process::GroupIdentity& group) {
  return impl_->submit({{task_id}, [task_id, group](TaskStore& s) { return s.record_group(task_id, group); }, {}, {}});
}

WriteResult StoreWriter::forget_group(const std::string& task_id) {
  return impl_->submit({{task_id}, [task_id](TaskStore& s) { return s.forget_group(task_id); }, {}, {}});
}

WriteResult StoreWriter::clear_groups() {
  return impl_->submit({{}, [](TaskStore& s) { return s.clear_groups(); }, {}, {}});
}

WriteResult StoreWriter::record_outputs(const std::string& task_id, const std::vector<TaskOutput>& outputs) {
  if (outputs.empty()) return impl_->waiting() ? WriteResult::kept_to_write() : WriteResult{};
  return impl_->submit(
      {{task_id}, [task_id, outputs](TaskStore& s) { return s.record_outputs(task_id, outputs); }, {}, {}});
}

WriteResult StoreWriter::record_written(const std::string& task_id, const std::filesystem::path& path,
                                         const OutputFile& file) {
  return impl_->submit(
      {{task_id}, [task_id, path, file](TaskStore& s) { return s.record_written(task_id, path, file); }, {}, {}});
}

WriteResult StoreWriter::forget_outputs(const std::string& task_id) {
  return impl_->submit({{task_id}, [task_id](TaskStore& s) { return s.forget_outputs(task_id); }, {}, {}});
}

WriteResult StoreWriter::clear_outputs() {
  return impl_->submit({{}, [](TaskStore& s) { return s.clear_outputs(); }, {}, {}});
}

void StoreWriter::after_writes(std::function<void()> fn) {
  if (!fn) return;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->queue.empty()) {
      impl_->queue.back().then.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

bool StoreWriter::settle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(impl_->mu);
  return impl_->idle.wait_until(lock, deadline, [&] { return impl_->queue.empty() && impl_->finishing == 0; });
}

bool StoreWriter::waiting() const { return impl_->waiting(); }

StoreWriter::Backlog StoreWriter::backlog() const {
  std::lock_guard lock(impl_->mu);
  Backlog out;
  out.writes = impl_->queue.size();
  for (const auto& w : impl_->queue)
    for (const auto& id : w.task_ids)
      if (std::find(out.task_ids.begin(), out.task_ids.end(), id) == out.task_ids.end()) out.task_ids.push_back(id);
  out.error = impl_->failing;
  return out;
}

}  // namespace core::task
