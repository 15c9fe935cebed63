#pragma once
// The watch of a running task's outputs, from before its tool starts until
// its pipes have ended: it tells the hub which file under each name the
// tool's process group holds open for writing (HubMsg::OutputHeld), what
// came there while the tool was alive and did not hold it (OutputNotHeld),
// how the held file goes on changing where no birth time tells it from a
// newer one (OutputChanged), that something was written under a name not
// held (OutputWritten: a change of a file's status alone is none), and that
// events were lost (OutputEventsLost).
//
// Events of inotify on the folders the task's start resolved make it look at
// a name. Where no watch can be had for a name (inotify_init1 fails, or
// inotify_add_watch on its folder), the name is looked at once a second
// instead, so that a crash mid-write still finds the file kept with its
// task. What a look finds is the hub's to judge (OutputClaim).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/task/messages.hpp"
#include "core/task/queue.hpp"

namespace core::task {

class OutputWatch : public std::enable_shared_from_this<OutputWatch> {
 public:
  // How often the names without a watch, and the held files without a
  // birth time, are looked at.
  static constexpr std::chrono::seconds kLookEvery{1};

  // Opens the watch of the names, before their tool starts so that none of
  // its opens goes unseen; none when there is no name.
  static std::shared_ptr<OutputWatch> open(const std::vector<WatchedOutput>& outputs);
  ~OutputWatch();
  OutputWatch(const OutputWatch&) = delete;
  OutputWatch& operator=(const OutputWatch&) = delete;

  // The names no event watch could be had for: they are looked at only.
  std::vector<std::filesystem::path> unwatched() const;

  // Readies the following of the started tool's group on the executor (a
  // strand: everything of the watch runs there), telling the hub under the
  // task's id.
  void start(const boost::asio::any_io_executor& ex, std::string id, pid_t pgid, HubSender sender);
  // Follows, on that strand, until stop(); completes once the watch has
  // sent its last message.
  boost::asio::awaitable<void> follow();
  // Once the tool's pipes have ended, on the same strand: tells the writes
  // whose events are still queued, then stops following.
  void stop();

  struct Impl;

 private:
  explicit OutputWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace core::task
