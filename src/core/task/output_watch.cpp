#include "core/task/output_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "base/fd.hpp"
#include "core/task/outputs.hpp"

namespace asio = boost::asio;

namespace core::task {

namespace {

using EventBuffer = std::array<char, 8192>;

// Every event that can stand for an open by the tool, and a file coming
// under the name.
constexpr std::uint32_t kEvents = IN_CREATE | IN_OPEN | IN_MODIFY | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;
// Those that tell of a write under the name: a file coming there, a write
// to the file or its truncation. A change of its status alone comes as
// IN_ATTRIB (a `touch`, which sets both its times, a chmod) or as nothing
// at all to a watch of the folder (a link made elsewhere, an extended
// attribute), never as one of these; an open for writing and its close,
// which a `touch` makes as well, write nothing either.
constexpr std::uint32_t kWrites = IN_CREATE | IN_MODIFY | IN_MOVED_TO;

}  // namespace

struct OutputWatch::Impl {
  struct Watched {
    WatchedOutput output;
    std::string name;
    int wd = -1;  // none: looked at on the timer only
    // The file told to the hub as held, as last told.
    std::optional<OutputFile> held;
  };
  base::Fd fd;  // inotify; none when it could not be had
  std::vector<Watched> outputs;

  std::string id;
  pid_t pgid = 0;
  HubSender sender;
  std::unique_ptr<asio::posix::stream_descriptor> events;
  std::unique_ptr<asio::steady_timer> timer;
  // Set once the tool's pipes have ended: a follower that resumes after
  // that stops, whatever it had read.
  bool stopped = false;
  bool lost_told = false;

  // Marks the outputs that the events read name, and those written; true
  // when events were lost (then every output counts as named).
  bool note_events(const char* data, std::size_t n, std::vector<bool>& touched, std::vector<bool>& wrote) const {
    bool lost = false;
    for (std::size_t at = 0; at + sizeof(struct inotify_event) <= n;) {
      struct inotify_event ev {};
      std::memcpy(&ev, data + at, sizeof ev);  // the buffer keeps no alignment
      const char* name = data + at + sizeof ev;
      const std::size_t name_bytes = std::min<std::size_t>(ev.len, n - at - sizeof ev);
      const std::string_view named(name, strnlen(name, name_bytes));
      if (ev.mask & IN_Q_OVERFLOW) lost = true;
      for (std::size_t i = 0; i < outputs.size(); ++i)
        if ((ev.mask & IN_Q_OVERFLOW) || (ev.len && ev.wd == outputs[i].wd && outputs[i].name == named)) {
          touched[i] = true;
          if (ev.mask & kWrites) wrote[i] = true;
        }
      at += sizeof ev + ev.len;
    }
    return lost;
  }

  // Looks at what the output's name stands for now and tells the hub what
  // is news: the file the tool holds, one it does not, or the held file
  // changed where it has no birth time. `held` caches the group's files for
  // one round of looks.
  void look(Watched& o, std::optional<std::vector<FileIdentity>>& held) {
    auto file = regular_file_at(o.output.folder, o.output.path);
    if (!file) return;
    if (o.held) {
      if (file->identity == o.held->identity && file->identity.born_ns == 0 && *file != *o.held) {
        o.held = *file;
        sender->send(HubMsg{HubMsg::OutputChanged{id, o.output.path, *file}});
      }
      return;
    }
    auto holds = [&] { return std::find(held->begin(), held->end(), file->identity) != held->end(); };
    if (!held) held = held_files(pgid);
    // The tool's open shows in its table of files a moment after the event:
    // a file not held is looked for once more before it counts as another's.
    if (held && !holds()) held = held_files(pgid);
    if (held && holds()) {
      o.held = *file;
      sender->send(HubMsg{HubMsg::OutputHeld{id, o.output.path, *file}});
    } else if (held) {
      sender->send(HubMsg{HubMsg::OutputNotHeld{id, o.output.path, *file}});
    }
  }
};

namespace {

// After a read of `first` bytes: takes what else is queued, tells the
// writes under the outputs not held, then, with `looking`, looks at the
// outputs the events name. False once every watched output has been told
// held (the timer follows what changes after that).
bool tell_events(OutputWatch::Impl& w, EventBuffer& buf, std::size_t first, bool looking) {
  std::vector<bool> touched(w.outputs.size(), false), wrote(w.outputs.size(), false);
  bool lost = w.note_events(buf.data(), first, touched, wrote);
  boost::system::error_code ec;
  for (;;) {
    std::size_t more = w.events->read_some(asio::buffer(buf), ec);
    if (ec || more == 0) break;
    lost = w.note_events(buf.data(), more, touched, wrote) || lost;
  }
  if (lost && !w.lost_told) {
    w.lost_told = true;
    w.sender->send(HubMsg{HubMsg::OutputEventsLost{w.id}});
  }
  std::optional<std::vector<FileIdentity>> held;
  bool left = false;
  for (std::size_t i = 0; i < w.outputs.size(); ++i) {
    auto& o = w.outputs[i];
    if (o.wd < 0 || o.held) continue;
    // Told before the look, which then comes after the write.
    if (wrote[i]) w.sender->send(HubMsg{HubMsg::OutputWritten{w.id, o.output.path}});
    if (looking && touched[i]) w.look(o, held);
    if (!o.held) left = true;
  }
  return left;
}

asio::awaitable<void> follow_events(OutputWatch::Impl& w) {
  if (!w.events) co_return;
  EventBuffer buf;
  // Plain reads take what is queued without another trip through the event
  // loop.
  boost::system::error_code ec;
  w.events->non_blocking(true, ec);
  for (;;) {
    // A read, not a wait: events that came while none was pending are read
    // at once rather than waited for again.
    auto [rec, n] = co_await w.events->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) break;  // the tool's pipes have ended
    if (w.stopped) {
      // Read before the pipes ended: what the events tell of writes still
      // counts; the tool is gone, so there is nothing to look at.
      (void)tell_events(w, buf, n, false);
      break;
    }
    if (!tell_events(w, buf, n, true)) break;
  }
}

// Once a second: the names without a watch, and the held files without a
// birth time. Ends once every name is held with a birth time.
asio::awaitable<void> follow_looks(OutputWatch::Impl& w) {
  for (;;) {
    w.timer->expires_after(OutputWatch::kLookEvery);
    auto [rec] = co_await w.timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (rec || w.stopped) break;
    std::optional<std::vector<FileIdentity>> held;
    bool left = false;
    for (auto& o : w.outputs) {
      if (o.held ? o.held->identity.born_ns == 0 : o.wd < 0) w.look(o, held);
      if (!o.held || o.held->identity.born_ns == 0) left = true;
    }
    if (!left) break;
  }
}

}  // namespace

OutputWatch::OutputWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OutputWatch::~OutputWatch() = default;

std::shared_ptr<OutputWatch> OutputWatch::open(const std::vector<WatchedOutput>& outputs) {
  if (outputs.empty()) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  bool any = false;
  for (const auto& output : outputs) {
    Impl::Watched o{output, output.path.filename().native(), -1, std::nullopt};
    if (impl->fd) o.wd = ::inotify_add_watch(impl->fd.get(), output.folder.path.c_str(), kEvents);
    any = any || o.wd >= 0;
    impl->outputs.push_back(std::move(o));
  }
  if (!any) impl->fd.reset();
  return std::shared_ptr<OutputWatch>(new OutputWatch(std::move(impl)));
}

std::vector<std::filesystem::path> OutputWatch::unwatched() const {
  std::vector<std::filesystem::path> out;
  for (const auto& o : impl_->outputs)
    if (o.wd < 0) out.push_back(o.output.path);
  return out;
}

void OutputWatch::start(const asio::any_io_executor& ex, std::string id, pid_t pgid, HubSender sender) {
  auto& w = *impl_;
  w.id = std::move(id);
  w.pgid = pgid;
  w.sender = std::move(sender);
  if (w.fd) w.events = std::make_unique<asio::posix::stream_descriptor>(ex, w.fd.release());
  w.timer = std::make_unique<asio::steady_timer>(ex);
}

asio::awaitable<void> OutputWatch::follow() {
  auto& w = *impl_;
  if (!w.timer || w.stopped) co_return;
  // The watch stays while its followers run.
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  (void)co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, follow_events(w), asio::deferred),
                                                         asio::co_spawn(ex, follow_looks(w), asio::deferred))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

void OutputWatch::stop() {
  auto& w = *impl_;
  w.stopped = true;  // for a read or a tick already done, its resumption pending
  boost::system::error_code ignored;
  if (w.events) {
    // Every write the tool made came before its pipes ended, so its events
    // are queued by now: the ones not read yet are told before the exit,
    // however quickly the tool ended.
    EventBuffer buf;
    w.events->non_blocking(true, ignored);
    (void)tell_events(w, buf, 0, false);
    w.events->cancel(ignored);
  }
  if (w.timer) w.timer->cancel();
}

}  // namespace core::task
