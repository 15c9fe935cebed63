#pragma once
// The hub's messages.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "core/task/types.hpp"

namespace core::task {

// An output name the spawn's watch follows, in the folder the task's start
// resolved for it.
struct WatchedOutput {
  std::filesystem::path path;
  OutputFolder folder;
  bool operator==(const WatchedOutput&) const = default;
};

// The launch part of a TaskSpec, kept from submission until the process
// starts. Dropping it removes its cleanup path.
struct PendingSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::string> path_env;
  CleanupDir cleanup;
  ProgressParser progress_parser;
  std::optional<PreparationStep> preparation;
  std::vector<RemovableOutput> removable_outputs;
  // The names the hub judges as the task's possible own (resolved), each
  // with the folder its start resolved: the spawn watches them, and tells
  // the hub which of them the tool holds open.
  std::vector<WatchedOutput> watched_outputs;
  // What the task's lines must not show: the sensitive values of its
  // argument list.
  std::vector<std::string> secrets;
  std::vector<std::string> notes;  // TaskSpec::notes
};

template <typename T>
class Reply;  // reply.hpp

class LineBatch;  // line_batch.hpp

struct HubMsg {
  struct Submit {
    std::string id;
    std::unique_ptr<TaskSpec> spec;
    // The queued record, when the submitter has already committed it to the
    // store: the hub takes it as the live record and does not write it again.
    std::optional<TaskEnvelope> record{};
  };
  struct Cancel {
    std::string id;
  };
  struct CancelAll {};
  struct Shutdown {};
  struct Promote {
    std::string id;
  };
  struct Snapshot {
    std::shared_ptr<Reply<std::vector<TaskEnvelope>>> reply;
  };
  struct Delete {
    std::vector<std::string> ids;
    std::shared_ptr<Reply<std::vector<std::string>>> reply;
  };
  struct Prepared {
    std::string id;
    base::Result<PreparedLaunch> outcome;
    std::unique_ptr<PendingSpec> pending;
  };
  struct Exited {
    std::string id;
    std::optional<std::int32_t> code;
  };
  // The task's lines: its batch has entries, the lines of its pipes and of
  // its preparation, and the carriage-return segments of lines not ended
  // yet (for the progress parser only). Every line reaches the hub this way.
  struct Lines {
    std::string id;
    std::shared_ptr<LineBatch> batch;
  };
  // The task's tool holds open, for writing, the file that one of its
  // watched outputs stands for (as it was seen then).
  struct OutputHeld {
    std::string id;
    std::filesystem::path path;
    OutputFile file;
  };
  // Something happened under one of the task's watched outputs while its
  // tool was alive and not holding what the name stands for: that file, as
  // it was then, is not the tool's, unless it is empty (one the tool has
  // just created or truncated, its open not showing yet, may read so; see
  // OutputClaim::not_held).
  struct OutputNotHeld {
    std::string id;
    std::filesystem::path path;
    OutputFile file;
  };
  // A later look at the file the tool was told holding under one of its
  // outputs (on a file system without birth times, once its size or change
  // time has changed).
  struct OutputChanged {
    std::string id;
    std::filesystem::path path;
    OutputFile file;
  };
  // The watch of the task's outputs lost events (its queue overflowed).
  struct OutputEventsLost {
    std::string id;
  };
  // Something was written under one of the task's watched outputs (a file
  // came under the name, or the file there was written to or truncated),
  // by anyone, since the tool started: told before the look that follows
  // it, and for the last events once the tool's pipes have ended. A change
  // of the file's status alone is never told.
  struct OutputWritten {
    std::string id;
    std::filesystem::path path;
  };

  std::variant<Submit, Cancel, CancelAll, Shutdown, Promote, Snapshot, Delete, Prepared, Exited, Lines, OutputHeld,
               OutputNotHeld, OutputChanged, OutputEventsLost, OutputWritten>
      value;
};

}  // namespace core::task
