#include "core/task/output_claim.hpp"

#include <algorithm>
#include <utility>

namespace core::task {

namespace {

OutputVerdict keep() { return {}; }
OutputVerdict keep_and_note() { return {OutputVerdict::Kind::keep_and_note, {}, false}; }
OutputVerdict remove(const OutputFile& file, bool same_state = false) {
  return {OutputVerdict::Kind::remove, file, same_state};
}

}  // namespace

bool OutputClaim::claimable(bool taken, const std::optional<OutputFile>& regular) {
  return !taken || regular.has_value();
}

OutputClaim::OutputClaim(std::optional<OutputFile> before, std::string refusal)
    : before_(std::move(before)), refusal_(std::move(refusal)) {}

void OutputClaim::started(OutputWatching how) { how_ = how; }

void OutputClaim::events_lost() { events_lost_ = true; }

void OutputClaim::wrote() { wrote_ = true; }

void OutputClaim::line(std::string_view text) {
  // A tool that says it leaves the name alone has not written what is there.
  if (!refusal_.empty() && text == refusal_) refused_ = true;
}

bool OutputClaim::held(const OutputFile& file) {
  if (written_) return false;  // the first file held is the one written
  written_ = file;
  return true;
}

void OutputClaim::not_held(const OutputFile& file) {
  // Empty or not, a file the living tool does not hold is not proven its
  // own: an empty one may be a user's (made, or emptied, by a program that
  // fills it later), as well as the tool's own whose open did not show yet;
  // the tool's is told by a later look that sees it held, or by a write.
  if (written_) return;
  foreign_ = file;
  wrote_ = false;  // the look came after those writes
}

bool OutputClaim::seen(const OutputFile& file) {
  if (!written_ || file.identity != written_->identity) return false;
  // With a birth time the identity is enough: nothing newer shares it.
  if (file.identity.born_ns != 0 || file == *written_) return false;
  written_ = file;
  return true;
}

void OutputClaim::judged() { judged_ = true; }

OutputVerdict OutputClaim::at_end(const std::optional<OutputFile>& now, bool shared) const {
  if (how_ == OutputWatching::none || shared || !now) return keep();
  // The tool was seen writing a file there: that very file is the run's,
  // any other is not (the tool held its own while alive, so no newer file
  // took its inode meanwhile).
  if (written_) return now->identity == written_->identity ? remove(*now) : keep();
  if (refused_) return keep();
  // What was there before, or what another put there while the tool was
  // alive and not holding it, is not the run's while it is unchanged.
  if (before_ && *now == *before_) return keep();
  // An empty file may still be the tool's own, seen in the moment between
  // its open and the open showing among the tool's files: kept with a note.
  if (foreign_ && *now == *foreign_) return foreign_->size == 0 ? keep_and_note() : keep();
  // The tool ended before any look saw it hold the file. Only where a watch
  // saw every event under the name is anything known of what happened
  // there: with no write since the start (or since a look found the file
  // someone else's) what is there is that file, its status changed at most;
  // what was written there is the run's own, unless a cancel's look saw
  // the living tool not holding it, which leaves it unproven.
  if (how_ == OutputWatching::events && !events_lost_) {
    if (!wrote_) return keep();
    if (!judged_) return remove(*now);
  }
  return keep_and_note();
}

OutputVerdict OutputClaim::after_crash(const Kept& kept, const std::optional<OutputFile>& now,
                                       const std::optional<std::vector<FileIdentity>>& held) {
  if (!now) return keep();
  // The crashed run's tool outlived it in a group of its own: what it still
  // holds open under the name is what it was writing.
  if (held && std::find(held->begin(), held->end(), now->identity) != held->end()) return remove(*now);
  if (kept.written) {
    if (now->identity != kept.written->identity) return keep();  // another file since
    if (now->identity.born_ns != 0) return remove(*now);
    // No birth time: a file made after the crash may have taken the freed
    // inode. Only the size and change time last seen tell the run's file;
    // a file the tool wrote on after that look is not told from it.
    if (now->size == kept.written->size && now->changed_ns == kept.written->changed_ns) return remove(*now, true);
    return keep_and_note();
  }
  // Nothing was kept of a file written: the tool had not opened one, or the
  // crash came before its open was kept. No proof a later file could not
  // pass is left, so what is there stays, with a note unless it is, as it
  // was, the file there at the start, or one the living tool does not hold.
  if (kept.before && *now == *kept.before) return keep();
  if (held && now->size > 0) return keep();
  return keep_and_note();
}

}  // namespace core::task
