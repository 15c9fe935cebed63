#pragma once
// Whether the file under one output's name is its task's own: the one rule
// that every removal of an unfinished output asks. A file there is removed
// only on proof that the run wrote it: the tool's process group seen holding
// it open for writing (by the watch, by a look right before a cancel's kill,
// by the next start's look at a crashed run's group that still lives), or,
// after a crash, an identity a newer file cannot share. Where proof is
// missing the file stays and the task's log says so.
//
// Only a write is proof. A change of a file's status alone (its times set
// by `touch`, its mode, a link to it made elsewhere, an extended attribute)
// changes its change time, and a `touch` its modification time as well, but
// writes nothing: the watch tells the hub of writes only (a file coming
// under the name, a write to it, a truncation), which inotify reports as
// such and never for a status change, and what no write has reached since
// it was there is not the run's, whatever its times say.
//
// `OutputClaim` holds what is known of one name of one running task and
// answers from it; the facts come in from the hub (what was at the name at
// the start, what the looks saw, the tool's lines), so it does no I/O and
// reads no clock, and a test drives it fact by fact.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task/types.hpp"

namespace core::task {

// How the tool's writes under a name are followed while it runs.
enum class OutputWatching {
  none,    // no tool has started
  events,  // a watch of the folder tells of every event under the name
  looks,   // no watch could be had: the name is looked at once a second
};

// What to do with the file under a name once its task has not succeeded.
struct OutputVerdict {
  enum class Kind {
    keep,           // not the run's, or nothing there
    remove,         // the run's own
    keep_and_note,  // may be the run's, unproven: kept, and the log says so
  };
  Kind kind = Kind::keep;
  // For `remove`: the file the name must still stand for when it is
  // removed; with `same_state`, its size and change time as well (no birth
  // time tells it from a newer file that took its inode).
  OutputFile file{};
  bool same_state = false;
  bool operator==(const OutputVerdict&) const = default;
};

class OutputClaim {
 public:
  // Whether a name can become a task's own at all: nothing is at it when
  // the task starts (`taken` false), or a regular file (`regular`), which the
  // tool, told to overwrite, truncates. A folder, a link, or what cannot be
  // told is never the task's.
  static bool claimable(bool taken, const std::optional<OutputFile>& regular);

  // The claim on a name at its task's start: the regular file there then
  // (none: nothing was), and the line the tool prints when it leaves the
  // name alone because a file is there (empty: it never does).
  OutputClaim(std::optional<OutputFile> before, std::string refusal);

  // The tool has started, its writes under the name followed so.
  void started(OutputWatching how);
  // The watch lost events (its queue overflowed): not every change under
  // the name was seen.
  void events_lost();
  // The watch saw the name written: a file came under it, or the file there
  // was written to or truncated (by anyone). A change of its status alone
  // is no write.
  void wrote();
  // A line the tool printed (decoded, not redacted).
  void line(std::string_view text);
  // A look found the name standing for this file while the tool's group
  // held it open for writing. True when it is the first such file: the one
  // to keep with the task.
  bool held(const OutputFile& file);
  // A look found the name standing for this file while the tool was alive
  // and did not hold it: what was written there until then is not the
  // tool's.
  void not_held(const OutputFile& file);
  // A later look at the held file found it so. True when what is kept of
  // it must change: on a file system without birth times its identity is
  // kept with its size and change time as last seen, since a newer file may
  // take its inode once it is gone.
  bool seen(const OutputFile& file);
  // A look at the living tool's open files right before a cancel's kill has
  // judged the name (telling held or not_held what it found there).
  void judged();

  // The task has ended without success: `now` is the regular file at the
  // name in the folder the task started with (none: nothing is there, or
  // the folder is no longer that one); `shared`: another active task is to
  // write the name.
  OutputVerdict at_end(const std::optional<OutputFile>& now, bool shared) const;

  // What the task's record keeps, for a start after a crash.
  const std::optional<OutputFile>& before() const { return before_; }
  // The file the tool was seen holding, as last seen.
  const std::optional<OutputFile>& written() const { return written_; }

  // What a start after a crash knows of one name of a task the crash cut
  // short: what its record kept (`before`, `written` as above), `now` as for
  // at_end, and the files that the crashed run's group, still alive, holds
  // open for writing (none: the group is gone).
  struct Kept {
    std::optional<OutputFile> before;
    std::optional<OutputFile> written;
  };
  static OutputVerdict after_crash(const Kept& kept, const std::optional<OutputFile>& now,
                                   const std::optional<std::vector<FileIdentity>>& held);

 private:
  std::optional<OutputFile> before_;
  std::string refusal_;
  OutputWatching how_ = OutputWatching::none;
  bool events_lost_ = false;
  bool refused_ = false;
  bool judged_ = false;
  // A write under the name since the tool started, or since the last look
  // that found the file there someone else's.
  bool wrote_ = false;
  std::optional<OutputFile> written_;
  // The file last seen at the name while the tool lived and did not hold it.
  std::optional<OutputFile> foreign_;
};

}  // namespace core::task
