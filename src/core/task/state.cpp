/*
 * Keeps the state of all tasks and changes it one hub message at a time. A submitted task gets an
 * envelope, a pending spec and a place in the queue; a scheduling pass moves it to the running
 * table, where it is prepared if need be, spawned, and fed with lines until its exit settles the
 * final status. Each change of status goes to the store and then to the sink. Beside this, the
 * code tracks which files each task is to write, so that a canceled or failed run can have its
 * unfinished outputs removed without touching files of others.
 */
#include "core/task/state.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "base/fd_io.hpp"

#include "core/language.hpp"
#include "core/process/decode.hpp"
#include "core/redaction.hpp"
#include "core/task/line_batch.hpp"
#include "core/task/reply.hpp"
#include "core/task/scheduler.hpp"

namespace core::task {

namespace {

// Merges several lambdas into one callable, so that std::visit in HubState::handle picks the
// lambda by the type of the message. There is no catch-all among them: a message type added to the
// variant does not compile until it gets a lambda of its own.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

void erase_all(std::deque<std::string>& q, const std::string& id) {
  q.erase(std::remove(q.begin(), q.end(), id), q.end());
}

// A task id as the hub makes it: 8-4-4-4-12 lower-case hexadecimal. Only such
// a text is ever joined to the logs directory as a file name.
bool is_task_id(const std::string& id) {
  // 32 digits and 4 dashes make 36; after 8, 4, 4 and 4 digits the dashes fall at indexes 8, 13,
  // 18 and 23.
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Never throws: a file already gone is no error, and one that cannot be removed is left without a
// word, as the error code is not read.
void remove_file(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

const std::vector<std::string> kNoSecrets;

// A line of a task as its log and its page show it: the values the task was
// given to keep secret, credential keys and URL credentials masked alike.
std::string shown_line(const std::string& text, const std::vector<std::string>& secrets) {
  return core::redaction::redact_task_line(core::redaction::mask_values(text, secrets));
}

bool holds(const std::vector<FileIdentity>& held, const FileIdentity& identity) {
  return std::find(held.begin(), held.end(), identity) != held.end();
}

}  // namespace

// Line breaks are escaped before masking, so one note stays one line in the log. The shown text is
// returned even when there is no log, which lets handle_line send the page exactly what the log
// got.
std::string write_hub_note(TaskLog* log, LogStream stream, const std::string& note,
                           const std::vector<std::string>& secrets) {
  std::string text = shown_line(escape_line_breaks(note), secrets);
  if (log) log->write_line(stream, text);
  return text;
}

std::string output_note(const char* key, const std::filesystem::path& path) {
  return core::translate_message(key, {{"path", path_text(path)}});
}

std::optional<core::process::GroupIdentity> HubEffects::identify_group(pid_t pid) {
  return core::process::identify_group(pid);
}

void HubEffects::report(const std::string& text) { (void)base::write_all(2, "kelvaro: " + text + "\n"); }

std::optional<OutputFolder> HubEffects::resolve_folder(const std::filesystem::path& output, bool follow) {
  // The qualified name is needed: inside the member, a plain resolve_folder would find the member
  // itself and call it without end. The same holds for name_taken, remove_if_same and held_files
  // below.
  return core::task::resolve_folder(output, follow);
}

bool HubEffects::name_taken(const OutputFolder& folder, const std::filesystem::path& output) {
  return core::task::name_taken(folder, output);
}

std::optional<OutputFile> HubEffects::regular_file(const OutputFolder& folder, const std::filesystem::path& output) {
  return regular_file_at(folder, output);
}

bool HubEffects::remove_if_same(const OutputFolder& folder, const std::filesystem::path& output,
                                const OutputFile& file, bool same_state) {
  return core::task::remove_if_same(folder, output, file, same_state);
}

std::optional<std::vector<FileIdentity>> HubEffects::held_files(const core::process::GroupIdentity& group) {
  return core::task::held_files(group);
}

// Builds the first record of a task. URL credentials are masked in the title, the arguments and
// the intent here, before the record can reach the store or the page. The cwd argument counts only
// when the spec names no working directory.
TaskEnvelope queued_record(const std::string& id, const TaskSpec& spec, Timestamp now,
                           const std::optional<std::string>& cwd) {
  TaskEnvelope e;
  e.id = id;
  e.feature = spec.feature;
  e.pool = spec.pool;
  e.title = core::redaction::mask_url_credentials(spec.title);
  e.status = TaskStatus::Queued;
  e.created_at = now;
  e.tool = spec.tool;
  e.tool_version = spec.tool_version;
  e.argv_redacted = core::redaction::mask_url_credentials(spec.argv_redacted);
  e.working_dir = spec.working_dir ? std::optional<std::string>(path_text(*spec.working_dir)) : cwd;
  e.output_paths = spec.output_paths;
  e.intent = spec.intent;
  if (e.intent.kind == TaskIntent::Kind::Form)
    core::redaction::mask_url_credentials(e.intent.form);
  else
    e.intent.argv = core::redaction::mask_url_credentials(e.intent.argv);
  return e;
}

HubState::HubState(std::shared_ptr<RecordStore> store, std::shared_ptr<EventSink> sink,
                   std::uint64_t download_capacity, std::uint64_t local_capacity, std::filesystem::path logs_dir,
                   core::AppHandle app, std::shared_ptr<HubEffects> effects, HubSender self)
    : app_(std::move(app)),
      logs_dir_(std::move(logs_dir)),
      sink_(std::move(sink)),
      store_(std::move(store)),
      download_capacity_(download_capacity),
      local_capacity_(local_capacity),
      effects_(std::move(effects)),
      self_(std::move(self)) {}

// Gives a pointer into envelopes_, or null for an id the hub does not hold. It is good only while
// the entry stays: handle_delete erases entries, and emit_changed overwrites the record in place.
const TaskEnvelope* HubState::live(const std::string& id) const {
  auto it = envelopes_.find(id);
  return it == envelopes_.end() ? nullptr : &it->second;
}

const RunningTask* HubState::running(const std::string& id) const {
  auto it = running_.find(id);
  return it == running_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------- dispatch

void HubState::handle(HubMsg msg) {
  std::visit(overloaded{
                 [&](HubMsg::Submit& m) {
                   std::string id = m.id;
                   handle_submit(id, std::move(m.spec), std::move(m.record));
                   // A task submitted after Shutdown is still recorded and then canceled at once,
                   // so it ends as Canceled and does not wait in a queue for a start. No
                   // scheduling pass runs for it.
                   if (shutting_down_)
                     handle_cancel(id);
                   else
                     try_dispatch();
                 },
                 [&](HubMsg::Cancel& m) { handle_cancel(m.id); },
                 [&](HubMsg::CancelAll&) { cancel_all(); },
                 [&](HubMsg::Shutdown&) { shutting_down_ = true; },
                 [&](HubMsg::Promote& m) { promote(m.id); },
                 [&](HubMsg::Snapshot& m) {
                   auto list = snapshot();
                   if (m.reply) m.reply->deliver(std::move(list));
                 },
                 [&](HubMsg::Delete& m) {
                   auto ids = handle_delete(m.ids);
                   if (m.reply) m.reply->deliver(std::move(ids));
                 },
                 [&](HubMsg::Prepared& m) {
                   handle_prepared(m.id, std::move(m.outcome), std::move(m.pending));
                   // A preparation that failed or was canceled has ended its task inside
                   // handle_prepared and freed a place in its pool, so the queue is looked at
                   // again, as after an exit.
                   try_dispatch();
                 },
                 [&](HubMsg::Exited& m) {
                   handle_exited(m.id, m.code);
                   try_dispatch();
                 },
                 [&](HubMsg::Lines& m) {
                   if (m.batch) handle_lines(m.id, m.batch->take());
                 },
                 [&](HubMsg::OutputHeld& m) { handle_output_held(m.id, m.path, m.file); },
                 [&](HubMsg::OutputNotHeld& m) { handle_output_not_held(m.id, m.path, m.file); },
                 [&](HubMsg::OutputChanged& m) { handle_output_changed(m.id, m.path, m.file); },
                 [&](HubMsg::OutputEventsLost& m) { handle_output_events_lost(m.id); },
                 [&](HubMsg::OutputWritten& m) { handle_output_written(m.id, m.path); },
             },
             msg.value);
}

// ---------------------------------------------------------------- records

void HubState::handle_submit(std::string id, std::unique_ptr<TaskSpec> spec, std::optional<TaskEnvelope> record) {
  // Takes the spec apart into a PendingSpec, registers the names the task will write, and queues
  // it. A record that came with the message is only announced; without one, the record is built
  // here and written to the store too.
  if (!spec) return;
  const bool stored = record.has_value();
  TaskEnvelope e = stored ? std::move(*record) : queued_record(id, *spec, effects_->now(), effects_->current_dir());

  auto pending = std::make_unique<PendingSpec>();
  pending->program = std::move(spec->program);
  pending->args = std::move(spec->args);
  pending->working_dir = std::move(spec->working_dir);
  pending->path_env = std::move(spec->path_env);
  pending->cleanup = CleanupDir(std::move(spec->cleanup));
  pending->progress_parser = std::move(spec->progress_parser);
  pending->preparation = std::move(spec->preparation);
  pending->removable_outputs = std::move(spec->removable_outputs);
  pending->secrets = core::redaction::sensitive_values(pending->args, e.argv_redacted);
  pending->notes = std::move(spec->notes);
  // The names it is to write from now until it ends: the outputs it may
  // remove as its process sees them, and those its record names.
  std::vector<std::filesystem::path> writes;
  for (const auto& o : resolve_outputs(pending->removable_outputs, pending->working_dir)) writes.push_back(o.path);
  const std::optional<std::filesystem::path> base =
      e.working_dir ? std::optional<std::filesystem::path>(*e.working_dir) : std::nullopt;
  // Relative names are joined to the record's working directory: "a.mp4" with "/work" registers
  // "/work/a.mp4". add_writer makes the keys comparable and counts the task once for a name that
  // both lists hold.
  for (const auto& text : e.output_paths) {
    std::filesystem::path p(text);
    writes.push_back(p.is_relative() && base ? *base / p : p);
  }
  add_writer(id, writes);
  pending_[id] = std::move(pending);

  // The id is queued before its envelope exists. That is harmless because try_dispatch runs only
  // after this method returns, and it passes over ids without an envelope.
  queue_.push_back(id);
  if (stored)
    emit_changed(std::move(e));
  else
    persist_and_emit(std::move(e));
}

// The id is copied first because the envelope is moved into the table. The table is updated before
// the event goes out, so whatever looks the task up from then on finds the state the page was
// told.
void HubState::emit_changed(TaskEnvelope envelope) {
  std::string id = envelope.id;
  auto& slot = envelopes_[id];
  slot = std::move(envelope);
  sink_->emit(TaskEvent{TaskEvent::Changed{slot}});
}

// The write comes first, but its failure is told only after the new state is out, so the page
// knows the task before it gets the line about it. The state in memory moves on either way.
// Reporting goes through handle_line, which writes nothing to the store, so a failing store cannot
// start a loop here.
void HubState::persist_and_emit(TaskEnvelope envelope) {
  auto written = store_->upsert(envelope);  // a failed write stops nothing
  std::string id = envelope.id;
  emit_changed(std::move(envelope));
  if (!written) report_store_failure(id, written.error());
}

void HubState::report_store_failure(const std::string& id, const std::string& error) {
  std::string text = core::translate_message("backend.task.storeFailed", {{"error", error}});
  effects_->report("task " + id + ": " + core::redaction::redact_task_line(text));
  handle_line(id, LogStream::System, text);
}

// The list is made of the store's rows, but a live envelope replaces its row: progress values are
// kept in memory alone by publish_progress, and a row may lag behind after a failed write. A
// failed read gives an empty list. Newest come first, and tasks created at the same time keep the
// store's order.
std::vector<TaskEnvelope> HubState::snapshot() {
  auto stored = store_->all();
  if (!stored) return {};
  std::vector<TaskEnvelope> list = std::move(stored).value();
  for (auto& e : list) {
    auto it = envelopes_.find(e.id);
    if (it != envelopes_.end()) e = it->second;
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const TaskEnvelope& a, const TaskEnvelope& b) { return a.created_at > b.created_at; });
  return list;
}

// ---------------------------------------------------------------- scheduling

void HubState::try_dispatch() {
  std::vector<scheduler::QueuedView> rows;
  rows.reserve(queue_.size());
  for (const auto& id : queue_) {
    auto it = envelopes_.find(id);
    if (it != envelopes_.end()) rows.push_back({id, it->second.pool});
  }
  std::uint64_t download_active = 0, local_active = 0;
  for (const auto& [id, e] : envelopes_) {
    // A task being canceled still counts against its pool, because its process or preparation may
    // still be at work. Its place is freed only when handle_exited settles it.
    if (e.status == TaskStatus::Running || e.status == TaskStatus::Canceling)
      ++(e.pool == Pool::Download ? download_active : local_active);
  }
  auto selected =
      scheduler::select_dispatch(rows, download_capacity_, local_capacity_, download_active, local_active);
  // The ids in selected are copies, so the queue can shrink inside the loop. An id leaves the
  // queue whatever follows; if its spec is missing or its envelope is no longer Queued, nothing is
  // started.
  for (const auto& id : selected) {
    erase_all(queue_, id);
    auto pit = pending_.find(id);
    if (pit == pending_.end()) continue;
    auto pending = std::move(pit->second);
    pending_.erase(pit);
    auto eit = envelopes_.find(id);
    if (eit == envelopes_.end() || eit->second.status != TaskStatus::Queued) continue;  // dropped: cleanup removed
    start_task(id, eit->second, std::move(pending));
  }
}

// Only waiting tasks can move; an id that is running, finished or unknown changes nothing. No
// scheduling pass follows in handle, since a new order frees no room in either pool.
void HubState::promote(const std::string& id) {
  auto it = std::find(queue_.begin(), queue_.end(), id);
  if (it == queue_.end()) return;
  queue_.erase(it);
  queue_.push_front(id);
}

// ---------------------------------------------------------------- execution

void HubState::start_task(const std::string& id, TaskEnvelope record, std::unique_ptr<PendingSpec> pending) {
  // The record is a copy of the envelope; the table changes only when persist_and_emit stores this
  // one further down.
  record.status = TaskStatus::Running;
  record.started_at = effects_->now();

  RunningTask entry;
  // A log that cannot be created does not stop the task: it runs with no log path in its record,
  // and the code below checks entry.log before it writes.
  if (auto log = effects_->create_log(logs_dir_, id)) {
    record.log_path = path_text(log.value()->path());
    entry.log = std::move(log).value();
  }
  std::shared_ptr<CancelSignal> signal;
  if (pending->preparation) {
    record.progress = TaskProgress{std::nullopt, core::translate_message("backend.task.preparing")};
    // The signal is shared: the preparation step gets one end, and entry.prep_cancel keeps the
    // sending end that handle_cancel uses while there is no process to kill.
    signal = std::make_shared<CancelSignal>();
    entry.prep_cancel.emplace(signal);
  }
  entry.progress_parser = pending->progress_parser;
  // What no other active task is to write may become this task's own. Its
  // folder is resolved once, here: the tool is judged, and its output
  // removed, in that very folder, whatever comes in its place later.
  const auto removable = resolve_outputs(pending->removable_outputs, pending->working_dir);
  std::vector<RecordStore::TaskOutput> kept;
  for (const auto& output : removable) {
    if (claimed_by_other(id, output.path)) continue;
    auto folder = effects_->resolve_folder(output.path, true);
    if (!folder) continue;  // no folder there: the tool writes nothing under the name
    // The two calls tell three cases apart: nothing under the name, a regular file (before is
    // set), or something else there (taken, but before is empty). OutputClaim::claimable decides
    // from both whether the task may own the name.
    const bool taken = effects_->name_taken(*folder, output.path);
    auto before = taken ? effects_->regular_file(*folder, output.path) : std::nullopt;
    if (!OutputClaim::claimable(taken, before)) continue;
    kept.push_back({output.path, *folder, before, std::nullopt});
    entry.outputs.push_back(
        {output.path, *folder,
         OutputClaim(before, output.refusal.empty() ? std::string() : core::process::decode_line(output.refusal))});
  }
  entry.secrets = pending->secrets;
  // emplace would keep an entry already there, so an old one is erased first. The entry must be in
  // place before persist_and_emit and the notes: handle_line finds the log and the secrets to mask
  // through it.
  running_.erase(id);
  running_.emplace(id, std::move(entry));

  persist_and_emit(std::move(record));
  for (const auto& note : pending->notes) handle_line(id, LogStream::System, note);
  // Kept with the record until the task ends, so that a start after a crash
  // still removes what this run leaves half written.
  if (!kept.empty()) (void)store_->record_outputs(id, kept);

  if (pending->preparation) {
    // The step is moved out before pending itself is handed over. The pending spec comes back with
    // the Prepared message, and handle_prepared then calls start_process with it.
    PreparationStep step = std::move(*pending->preparation);
    pending->preparation.reset();
    effects_->start_preparation(id, std::move(step), make_reporter(id, self_), std::move(pending),
                                std::move(signal), self_);
  } else {
    start_process(id, std::move(pending));
  }
}

void HubState::start_process(const std::string& id, std::unique_ptr<PendingSpec> pending) {
  if (!pending) return;
  auto eit = envelopes_.find(id);
  auto rit = running_.find(id);
  if (eit != envelopes_.end() && rit != running_.end() && rit->second.log) {
    // The command line in the log is built from the redacted arguments, not from those the process
    // gets, and the known secret values are masked on top.
    std::string line = "$ " + eit->second.tool + " ";
    for (size_t i = 0; i < eit->second.argv_redacted.size(); ++i) {
      if (i) line += ' ';
      line += eit->second.argv_redacted[i];
    }
    rit->second.log->write_line(LogStream::System, core::redaction::mask_values(line, rit->second.secrets));
  }

  // A failed start is posted to the hub's own queue as an exit without a code. handle_exited then
  // makes it Failed, or Canceled if a cancel was handled in between, and the scheduling pass after
  // that message refills the place. Calling it directly would erase the running entry in the
  // middle of this method and of the loop in try_dispatch.
  auto fail = [&](const std::string& error) {
    handle_line(id, LogStream::System, core::translate_message("backend.task.startFailed", {{"error", error}}));
    self_->send(HubMsg{HubMsg::Exited{id, std::nullopt}});
    pending.reset();  // removes its cleanup path now
  };

  if (pending->working_dir) {
    std::error_code ec;
    // A folder that exists already is no error here, so the start fails only when the folder
    // cannot be made.
    std::filesystem::create_directories(*pending->working_dir, ec);
    if (ec) return fail(ec.message());
  }
  auto proxy = effects_->load_proxy(app_);
  if (rit != running_.end()) {
    // The proxy's values join the task's secrets before the process starts, so that its very first
    // line is already masked for them.
    core::redaction::add_proxy_values(rit->second.secrets, proxy);
    for (const auto& o : rit->second.outputs) pending->watched_outputs.push_back({o.path, o.folder});
  }
  auto started = effects_->spawn(id, *pending, proxy, self_);
  if (!started) return fail(started.error());

  rit = running_.find(id);
  if (rit == running_.end()) return;  // pending dropped: cleanup removed
  auto& entry = rit->second;
  entry.child_started = true;
  entry.pid = started->pid;
  for (auto& o : entry.outputs) {
    const auto& unwatched = started->unwatched;
    // True when the spawn listed this output as one it could not watch. The claim is then told to
    // rely on looks instead of events, and the task's log and the page get a note about it.
    const bool looked_at = std::find(unwatched.begin(), unwatched.end(), o.path) != unwatched.end();
    o.claim.started(looked_at ? OutputWatching::looks : OutputWatching::events);
    if (looked_at) handle_line(id, LogStream::System, output_note("backend.task.outputNotWatched", o.path));
  }
  if (started->pid) {
    // Kept until the exit, so that a start after a crash can end the group.
    entry.group = effects_->identify_group(*started->pid);
    if (entry.group) (void)store_->record_group(id, *entry.group);
  }
  // From here on a cancel goes through the process group, so the preparation's cancel sender has
  // no more use.
  entry.prep_cancel.reset();
  entry.cleanup = std::move(pending->cleanup);  // a path held before is removed at once
}

// The log and the page get the masked text, while the progress parser sees the line unmasked, with
// its line breaks escaped. The sequence number is raised before use: the first line of a task is
// 1, and handle_lines counts on from the same number.
void HubState::handle_line(const std::string& id, LogStream stream, const std::string& line) {
  auto rit = running_.find(id);
  RunningTask* entry = rit == running_.end() ? nullptr : &rit->second;
  std::string text =
      write_hub_note(entry ? entry->log.get() : nullptr, stream, line, entry ? entry->secrets : kNoSecrets);
  if (entry && entry->progress_parser) publish_progress(id, entry->progress_parser(escape_line_breaks(line)));
  sink_->emit(TaskEvent{TaskEvent::Log{id, stream, std::move(text), ++line_seq_[id]}});
}

// Works in two passes: all full lines go to the log, which is flushed once for the whole batch,
// and only then do the events go out. A line the page shows has thus been handed to the log first.
void HubState::handle_lines(const std::string& id, std::vector<LineBatch::Entry> entries) {
  if (entries.empty()) return;
  auto rit = running_.find(id);
  RunningTask* entry = rit == running_.end() ? nullptr : &rit->second;
  std::vector<std::string> texts(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].segment) continue;
    texts[i] = shown_line(entries[i].text, entry ? entry->secrets : kNoSecrets);
    if (entry && entry->log) entry->log->append_line(entries[i].stream, texts[i]);
    if (entry)
      for (auto& o : entry->outputs) o.claim.line(entries[i].text);
  }
  if (entry && entry->log) entry->log->flush();
  std::uint64_t& seq = line_seq_[id];
  for (size_t i = 0; i < entries.size(); ++i) {
    auto& e = entries[i];
    if (entry && entry->progress_parser) publish_progress(id, entry->progress_parser(e.text));
    if (e.segment) continue;
    sink_->emit(TaskEvent{TaskEvent::Log{id, e.stream, std::move(texts[i]), ++seq}});
  }
}

// Each value is sent as its own event, while the envelope keeps the last one. Nothing is written
// to the store here, so frequent progress costs no writes.
void HubState::publish_progress(const std::string& id, std::vector<TaskProgress> values) {
  if (values.empty()) return;
  auto eit = envelopes_.find(id);
  for (auto& v : values) {
    if (eit != envelopes_.end()) eit->second.progress = v;
    sink_->emit(TaskEvent{TaskEvent::Progress{id, std::move(v)}});
  }
}

// Settles a task once its process ended, never started, or its preparation failed. A second exit
// for the same id finds no running entry and does nothing.
void HubState::handle_exited(const std::string& id, std::optional<std::int32_t> code) {
  auto rit = running_.find(id);
  if (rit == running_.end()) return;
  if (rit->second.child_started && rit->second.pid) (void)store_->forget_group(id);

  auto eit = envelopes_.find(id);
  std::optional<TaskStatus> next;
  if (eit != envelopes_.end()) {
    // A canceled task ends as Canceled whatever the code, even 0. Otherwise 0 is Success, and any
    // other code, or none at all, is Failed.
    if (eit->second.status == TaskStatus::Canceling)
      next = TaskStatus::Canceled;
    else if (eit->second.status == TaskStatus::Running)
      next = code && *code == 0 ? TaskStatus::Success : TaskStatus::Failed;
  }
  // The envelope is gone or not in a running state, so there is no status to settle: only the
  // entry, its stored outputs and its registered names are let go.
  if (!next) {
    if (!rit->second.outputs.empty()) (void)store_->forget_outputs(id);
    running_.erase(rit);  // entry dropped here
    forget_writer(id);
    return;
  }

  TaskEnvelope record = eit->second;
  record.status = *next;
  record.exit_code = code;
  record.finished_at = effects_->now();
  record.progress.reset();

  RunningTask& entry = rit->second;
  // Without a started process there is no exit to sum up, so a failed start or preparation gets no
  // such line.
  if (entry.log && entry.child_started) {
    std::string code_text = code ? std::to_string(*code) : std::string("None");
    entry.log->write_line(LogStream::System,
                          core::translate_message("backend.task.processExited",
                                                  {{"code", code_text}, {"status", to_text(*next)}}));
  }
  // Done before the final record goes out, so a task shown as ended has its leftovers dealt with.
  // The stored outputs are forgotten only afterwards: after a crash in between, the next start can
  // still judge them.
  if (*next == TaskStatus::Canceled || *next == TaskStatus::Failed) remove_unfinished_outputs(id, entry);
  // The entry stays until the record is out, so that a failed write still
  // reaches the task's log.
  persist_and_emit(std::move(record));
  if (!entry.outputs.empty()) (void)store_->forget_outputs(id);
  running_.erase(id);  // log closed, cleanup removed, cancel sender dropped
  line_seq_.erase(id);
  forget_writer(id);
}

// ---------------------------------------------------------------- unfinished outputs

std::vector<RemovableOutput> HubState::resolve_outputs(const std::vector<RemovableOutput>& outputs,
                                                       const std::optional<std::filesystem::path>& base) {
  std::vector<RemovableOutput> out;
  out.reserve(outputs.size());
  for (const auto& o : outputs) {
    // An empty path joined to the base would name the folder itself, so it is dropped. Of the
    // others, "../out/a.mp4" with base "/work/in" becomes "/work/out/a.mp4"; without a base a
    // relative path stays relative.
    if (o.path.empty()) continue;
    out.push_back({(o.path.is_relative() && base ? *base / o.path : o.path).lexically_normal(), o.refusal});
  }
  return out;
}

std::string HubState::writer_key(const std::filesystem::path& path) const {
  // Compared as absolute paths; relative ones are the hub's own working
  // directory's, as they are for a tool started without one.
  if (path.is_absolute()) return path.lexically_normal().native();
  std::optional<std::filesystem::path> cwd;
  if (auto text = effects_->current_dir()) cwd = std::filesystem::path(*text);
  return (cwd ? *cwd / path : path).lexically_normal().native();
}

// Fills both directions: writers_ leads from a name to its tasks, writes_of_ from a task to its
// names. An id stands once under a name, though its own key list may hold the name twice;
// forget_writer copes with that, as its second pass finds nothing left to erase.
void HubState::add_writer(const std::string& id, const std::vector<std::filesystem::path>& paths) {
  auto& keys = writes_of_[id];
  for (const auto& p : paths) {
    auto key = writer_key(p);
    auto& ids = writers_[key];
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    keys.push_back(std::move(key));
  }
}

// Must run whenever a task ends, or its id would stay under its names. It may be called again for
// the same id: without a key list it returns at once.
void HubState::forget_writer(const std::string& id) {
  auto it = writes_of_.find(id);
  if (it == writes_of_.end()) return;
  for (const auto& key : it->second) {
    auto w = writers_.find(key);
    if (w == writers_.end()) continue;
    std::erase(w->second, id);
    if (w->second.empty()) writers_.erase(w);
  }
  writes_of_.erase(it);
}

// An id still listed under the name counts only while its envelope is active, so a finished task
// never blocks a claim. start_task asks this before it claims a name, remove_unfinished_outputs
// again at the end, since another task may have been submitted for the name meanwhile.
bool HubState::claimed_by_other(const std::string& id, const std::filesystem::path& path) const {
  auto w = writers_.find(writer_key(path));
  if (w == writers_.end()) return false;
  for (const auto& other : w->second) {
    if (other == id) continue;
    auto it = envelopes_.find(other);
    if (it != envelopes_.end() && is_active(it->second.status)) return true;
  }
  return false;
}

// Runs fn on the outputs of a running task with this exact path, or on all of them when path is
// null. A message that arrives after the task's exit finds no entry and is dropped.
template <class Fn>
void HubState::for_output(const std::string& id, const std::filesystem::path* path, Fn&& fn) {
  auto rit = running_.find(id);
  if (rit == running_.end()) return;
  for (auto& o : rit->second.outputs)
    if (!path || o.path == *path) fn(o);
}

void HubState::handle_output_held(const std::string& id, const std::filesystem::path& path, const OutputFile& file) {
  // Kept with the task, so that a start after a crash removes this file
  // and no other that comes under the name meanwhile.
  for_output(id, &path, [&](RunningTask::Output& o) {
    // The store is written only when the claim reports true for this file, so repeated messages
    // about the same output need not each cost a write.
    if (o.claim.held(file)) (void)store_->record_written(id, path, file);
  });
}

void HubState::handle_output_not_held(const std::string& id, const std::filesystem::path& path,
                                      const OutputFile& file) {
  for_output(id, &path, [&](RunningTask::Output& o) { o.claim.not_held(file); });
}

void HubState::handle_output_changed(const std::string& id, const std::filesystem::path& path,
                                     const OutputFile& file) {
  for_output(id, &path, [&](RunningTask::Output& o) {
    if (o.claim.seen(file)) (void)store_->record_written(id, path, file);
  });
}

void HubState::handle_output_events_lost(const std::string& id) {
  // Lost events cannot be tied to one name, so every output of the task is told.
  for_output(id, nullptr, [](RunningTask::Output& o) { o.claim.events_lost(); });
}

void HubState::handle_output_written(const std::string& id, const std::filesystem::path& path) {
  for_output(id, &path, [](RunningTask::Output& o) { o.claim.wrote(); });
}

// Must run before the group is killed: it asks which files the tool holds open, and a dead process
// holds none. Without an identified group nothing can be asked, and the claims go on what they
// learned before.
void HubState::judge_outputs(const std::string& id, RunningTask& entry) {
  if (entry.outputs.empty() || !entry.group) return;
  auto held = effects_->held_files(*entry.group);
  if (!held) return;  // the tool has ended on its own: its exit judges
  for (auto& o : entry.outputs) {
    // Only an output with no written file known yet is looked at. A file under the name that the
    // group does not hold open is marked as not the tool's; one it does hold is claimed and
    // recorded in the store, as in handle_output_held.
    if (!o.claim.written())
      if (auto now = effects_->regular_file(o.folder, o.path)) {
        if (!holds(*held, now->identity))
          o.claim.not_held(*now);
        else if (o.claim.held(*now))
          (void)store_->record_written(id, o.path, *now);
      }
    // Told to each output, also where no file was found, so the claim knows that the look before
    // the kill took place.
    o.claim.judged();
  }
}

void HubState::remove_unfinished_outputs(const std::string& id, RunningTask& entry) {
  for (auto& o : entry.outputs) {
    // The file is looked up in the folder resolved at the start, and the claim compares it with
    // what it learned during the run. The other-writer question is asked only when there is a file
    // to lose.
    const auto now = effects_->regular_file(o.folder, o.path);
    const auto verdict = o.claim.at_end(now, now && claimed_by_other(id, o.path));
    // Log records after the exit summary, as that is: what the page shows
    // of a failed task stays the tool's own last lines, its reason.
    if (verdict.kind == OutputVerdict::Kind::remove) {
      // The file may change between the look above and the removal, so remove_if_same gets the
      // judged file to compare with. The removal note is written only if it reports success.
      if (effects_->remove_if_same(o.folder, o.path, verdict.file, verdict.same_state) && entry.log)
        (void)write_hub_note(entry.log.get(), LogStream::System, output_note("backend.task.unfinishedOutputRemoved", o.path),
                         entry.secrets);
    } else if (verdict.kind == OutputVerdict::Kind::keep_and_note && entry.log) {
      (void)write_hub_note(entry.log.get(), LogStream::System, output_note("backend.task.unfinishedOutputKept", o.path),
                       entry.secrets);
    }
  }
}

// ---------------------------------------------------------------- preparation

void HubState::handle_prepared(const std::string& id, base::Result<PreparedLaunch> outcome,
                               std::unique_ptr<PendingSpec> pending) {
  auto eit = envelopes_.find(id);
  // The task was canceled while it was being prepared. handle_exited turns Canceling into
  // Canceled, and no process is started.
  if (eit == envelopes_.end() || eit->second.status != TaskStatus::Running) {
    handle_exited(id, std::nullopt);
    return;  // outcome and pending dropped now: their directories are removed
  }
  if (!outcome) {
    // The reason is written before the exit, because handle_exited closes the log and erases the
    // entry with the secrets that mask the line.
    handle_line(id, LogStream::System, outcome.error());
    handle_exited(id, std::nullopt);
    return;
  }
  PreparedLaunch& launch = outcome.value();
  TaskEnvelope record = eit->second;
  record.progress.reset();
  record.argv_redacted = core::redaction::mask_url_credentials(launch.argv_redacted);
  // The preparation may have brought new arguments with new secret values. They are added before
  // anything else is written for the task, so the command line that start_process logs is masked
  // for them.
  if (auto rit = running_.find(id); rit != running_.end())
    core::redaction::add_values(rit->second.secrets, core::redaction::sensitive_values(launch.args, record.argv_redacted));
  persist_and_emit(std::move(record));

  if (!pending) pending = std::make_unique<PendingSpec>();
  pending->args = std::move(launch.args);
  // The launch's own temporary folder, if it has one, takes the place of the cleanup path held so
  // far; start_process then passes it on to the running entry.
  if (auto dir = launch.temp_dir.take()) pending->cleanup = CleanupDir(std::move(dir));
  start_process(id, std::move(pending));
}

// ---------------------------------------------------------------- cancel, delete

void HubState::handle_cancel(const std::string& id) {
  // A waiting task ends right here, as no exit will come for it. A running one only becomes
  // Canceling, and handle_exited settles it later. In any other state nothing happens, so a second
  // cancel sends no second kill.
  auto eit = envelopes_.find(id);
  if (eit == envelopes_.end()) return;
  if (eit->second.status == TaskStatus::Queued) {
    erase_all(queue_, id);
    pending_.erase(id);  // removes its cleanup path; a preparation step never runs
    forget_writer(id);
    TaskEnvelope record = eit->second;
    record.status = TaskStatus::Canceled;
    record.finished_at = effects_->now();
    persist_and_emit(std::move(record));
    return;
  }
  if (eit->second.status != TaskStatus::Running) return;
  auto rit = running_.find(id);
  if (rit != running_.end()) {
    auto& entry = rit->second;
    // The outputs are judged first, while the tool still holds its files open; after the kill that
    // knowledge would be lost.
    if (entry.pid) {
      judge_outputs(id, entry);
      effects_->kill_group(*entry.pid);
    }
    if (entry.prep_cancel) {
      // The sender is moved out and the slot emptied before the signal goes, so it is sent at most
      // once.
      CancelSender s = std::move(*entry.prep_cancel);
      entry.prep_cancel.reset();
      s.send();
    }
  }
  TaskEnvelope record = eit->second;
  record.status = TaskStatus::Canceling;
  persist_and_emit(std::move(record));
}

void HubState::cancel_all() {
  // The ids are gathered first because handle_cancel changes the envelopes the loop walks over. No
  // scheduling pass runs between the cancels, so no waiting task starts in a place just freed.
  std::vector<std::string> ids;
  for (const auto& [id, e] : envelopes_)
    if (is_active(e.status)) ids.push_back(id);
  for (const auto& id : ids) handle_cancel(id);
}

std::vector<std::string> HubState::handle_delete(const std::vector<std::string>& ids) {
  // What is deleted, in request order, and the log each one leaves behind.
  struct Doomed {
    std::string id;
    std::optional<std::string> log;
  };
  std::vector<Doomed> doomed;
  std::unordered_set<std::string> seen;
  for (const auto& id : ids) {
    // An id asked for twice is taken once, so it appears once in the answer.
    if (!seen.insert(id).second) continue;
    // A live envelope decides alone: the store's row may be behind it, so a task still active here
    // is skipped without asking the store.
    if (auto it = envelopes_.find(id); it != envelopes_.end()) {
      if (is_finished(it->second.status)) doomed.push_back({id, it->second.log_path});
      continue;
    }
    auto stored = store_->get(id);
    if (!stored) {
      // The row exists but cannot be read back: it can never show again,
      // so deleting it (and its log) is the only way to be rid of it.
      auto probe = store_->probe(id);
      if (!probe || !probe->exists || probe->readable) continue;  // a failed query is no unreadable row
      if (probe->log_path)
        doomed.push_back({id, probe->log_path});
      else
        doomed.push_back({id, is_task_id(id) ? std::optional(path_text(logs_dir_ / (id + ".log"))) : std::nullopt});
      continue;
    }
    // An id the store does not know, or whose stored status is not finished, is passed over
    // silently; the asker sees this by its absence from the answer.
    if (*stored && is_finished((*stored)->status)) doomed.push_back({id, (*stored)->log_path});
  }
  if (doomed.empty()) return {};

  // Rows first, all in one commit, then the logs once the commit has
  // landed: a failed commit deletes nothing, and no record is ever left
  // without its log.
  std::vector<std::string> deleted, logs;
  deleted.reserve(doomed.size());
  for (const auto& d : doomed) {
    deleted.push_back(d.id);
    if (d.log) logs.push_back(*d.log);
  }
  if (!store_->remove_all(deleted)) return {};
  store_->after_writes([logs = std::move(logs)] {
    for (const auto& log : logs) remove_file(log);
  });
  // The hub forgets the tasks only once the store has accepted the removal. After a failure the
  // envelopes stay, and the page goes on showing them.
  for (const auto& d : doomed) {
    line_seq_.erase(d.id);
    envelopes_.erase(d.id);
  }
  return deleted;
}

}  // namespace core::task
