// The rule of whose a failed task's output is, fact by fact: each row is
// one case a run meets (a tool that writes, one that refuses, another's file,
// a cancel, a crash and the next start, no watch, no birth time, ...), and
// the answer is what the hub then does with the file under the name.

#include "core/task/output_claim.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace core::task;

namespace {

constexpr const char* kRefusal = "File 'out.mkv' already exists. Exiting.";

// A file: inode, change time, size, and birth time (0: not told).
OutputFile file(std::uint64_t ino, std::int64_t changed, std::uint64_t size, std::int64_t born = 1000) {
  return {{7, ino, born}, changed, size};
}

// The run's file as the tool creates it (empty), and as it grows; the file
// that was there at the start, and it truncated in place; a user's file,
// and one just made (empty); the same without a birth time; a user's file
// that took the run's inode after it was gone.
const OutputFile kMine0 = file(10, 100, 0), kMine = file(10, 105, 4096), kMineMore = file(10, 109, 8192);
const OutputFile kBefore = file(20, 50, 300), kBeforeTruncated = file(20, 101, 0), kBeforeChanged = file(20, 60, 314);
const OutputFile kUsers = file(30, 102, 15), kUsers0 = file(30, 101, 0);
const OutputFile kPlain = file(40, 100, 0, 0), kPlainGrown = file(40, 107, 4096, 0), kPlainMore = file(40, 109, 8192, 0);
const OutputFile kUsersOnReusedInode = file(40, 120, 15, 0), kUsersReborn = file(10, 120, 15, 1200);
// The file there before, and the user's, with their status changed and
// nothing written: a new change time, the same size.
const OutputFile kBeforeRestated = file(20, 70, 300), kUsersRestated = file(30, 104, 15);

struct Fact {
  enum Kind { held, not_held, seen, refusal, other_line, judged, events_lost, wrote } kind;
  OutputFile file{};
};
Fact held(const OutputFile& f) { return {Fact::held, f}; }
Fact not_held(const OutputFile& f) { return {Fact::not_held, f}; }
Fact seen(const OutputFile& f) { return {Fact::seen, f}; }
const Fact kRefused{Fact::refusal}, kOtherLine{Fact::other_line}, kJudged{Fact::judged},
    kEventsLost{Fact::events_lost};
// The watch saw something written under the name (a file came there, or
// the file there was written to or truncated).
const Fact kWrote{Fact::wrote};

using Kind = OutputVerdict::Kind;

}  // namespace

TEST(OutputClaim, AFileIsRemovedOnlyOnProofItIsTheRunsAndKeptWithANoteWhereProofIsMissing) {
  // After the run: the task ends (at_end), or crashes and the next start
  // judges from what the store kept (after_crash), with what the crashed
  // run's group, if it still lives, holds now.
  enum class After { end, crash };
  struct Case {
    const char* name;
    std::optional<OutputFile> before;
    OutputWatching how;
    std::vector<Fact> facts;
    After after;
    std::optional<OutputFile> now;  // at the name in the run's folder
    Kind kind;
    bool same_state = false;  // for a removal: size and change time checked too
    int writes = 0;           // the times the claim asked the store to keep the file written
    bool shared = false;      // another active task is to write the name
    std::optional<std::vector<FileIdentity>> held_now{};  // after a crash
  };
  const auto ev = OutputWatching::events;
  const auto looks = OutputWatching::looks;
  const Case cases[] = {
      // A run that ends: the watch saw every event under the name.
      {"the tool seen holding what it began", {}, ev, {held(kMine0)}, After::end, kMine, Kind::remove, false, 1},
      {"a cancel's look saw the tool hold it", {}, ev, {held(kMine), kJudged}, After::end, kMine, Kind::remove, false,
       1},
      {"the tool ended too soon to be seen", {}, ev, {kWrote}, After::end, kMine, Kind::remove},
      {"its just-made empty file seen before its open showed, held at the next look", {}, ev,
       {kWrote, not_held(kMine0), held(kMine0)}, After::end, kMine, Kind::remove, false, 1},
      {"its just-made empty file seen, then written", {}, ev, {kWrote, not_held(kMine0), kWrote}, After::end, kMine,
       Kind::remove},
      {"its just-made empty file seen not held, and so at the end", {}, ev, {kWrote, not_held(kMine0)}, After::end,
       kMine0, Kind::keep_and_note},
      {"overwrite on: the file there truncated, then seen not held (empty)", kBefore, ev,
       {kWrote, not_held(kBeforeTruncated)}, After::end, kBeforeTruncated, Kind::keep_and_note},
      {"overwrite on: the file there truncated, seen not held, then held", kBefore, ev,
       {kWrote, not_held(kBeforeTruncated), held(kBeforeTruncated)}, After::end, kBeforeTruncated, Kind::remove,
       false, 1},
      {"overwrite on: a cancel's look saw the tool hold the file there truncated", kBefore, ev,
       {kWrote, held(kBeforeTruncated), kJudged}, After::end, kBeforeTruncated, Kind::remove, false, 1},
      {"overwrite on: the file there truncated to 0 bytes, unseen", kBefore, ev, {kWrote}, After::end,
       kBeforeTruncated, Kind::remove},
      {"overwrite on: the file there truncated, seen not held before", kBefore, ev, {not_held(kBefore), kWrote},
       After::end, kBeforeTruncated, Kind::remove},
      {"refused a file another put there meanwhile", {}, ev, {kWrote, kOtherLine, kRefused}, After::end, kUsers,
       Kind::keep},
      {"refused the file there before, changed meanwhile", kBefore, ev, {kWrote, kRefused}, After::end,
       kBeforeChanged, Kind::keep},
      {"the file there before, untouched", kBefore, ev, {}, After::end, kBefore, Kind::keep},
      {"another's file seen not held while the tool read its input", {}, ev, {kWrote, not_held(kUsers)}, After::end,
       kUsers, Kind::keep},
      // An empty file the living tool did not hold is not proven the run's:
      // a user's program may have made it, or emptied the file there, to
      // fill it later.
      {"a user's new empty file seen not held while the tool read its input", {}, ev, {kWrote, not_held(kUsers0)},
       After::end, kUsers0, Kind::keep_and_note},
      {"the file there before emptied by a user, seen not held", kBefore, ev, {kWrote, not_held(kBeforeTruncated)},
       After::end, kBeforeTruncated, Kind::keep_and_note},
      {"a user's new empty file seen not held, then written by the tool", {}, ev,
       {kWrote, not_held(kUsers0), kWrote}, After::end, kUsers, Kind::remove},
      {"a user's new empty file seen not held, then seen held by the tool", {}, ev,
       {kWrote, not_held(kUsers0), held(kUsers0)}, After::end, kUsers, Kind::remove, false, 1},
      {"no watch, a user's new empty file a look saw not held", {}, looks, {not_held(kUsers0)}, After::end, kUsers0,
       Kind::keep_and_note},
      {"canceled, the living tool not holding a user's empty file", {}, ev, {kWrote, not_held(kUsers0), kJudged},
       After::end, kUsers0, Kind::keep_and_note},
      {"canceled, the living tool not holding another's file", {}, ev, {kWrote, not_held(kUsers), kJudged},
       After::end, kUsers, Kind::keep},
      // Only a write is proof: a change of a file's status alone (a new
      // change time, the same size, no write told) leaves it whose it was.
      {"the file there before touched (both its times set)", kBefore, ev, {}, After::end, kBeforeRestated,
       Kind::keep},
      {"the file there before touched, its open seen by a look first", kBefore, ev, {not_held(kBefore)}, After::end,
       kBeforeRestated, Kind::keep},
      {"the file there before chmod'ed", kBefore, ev, {}, After::end, kBeforeRestated, Kind::keep},
      {"the file there before linked to from another folder", kBefore, ev, {}, After::end, kBeforeRestated,
       Kind::keep},
      {"the file there before given an extended attribute", kBefore, ev, {}, After::end, kBeforeRestated,
       Kind::keep},
      {"the file there before touched, then the task canceled", kBefore, ev, {kJudged}, After::end, kBeforeRestated,
       Kind::keep},
      {"a user's file that came while the task waited, touched since", {}, ev, {kWrote, not_held(kUsers)},
       After::end, kUsersRestated, Kind::keep},
      {"the file there before written by another, seen, then touched", kBefore, ev,
       {kWrote, not_held(kBeforeChanged)}, After::end, file(20, 75, 314), Kind::keep},
      {"the file there before touched, then truncated by the tool, unseen", kBefore, ev, {kWrote}, After::end,
       kBeforeTruncated, Kind::remove},
      {"no watch: the file there before touched, no look since", kBefore, looks, {}, After::end, kBeforeRestated,
       Kind::keep_and_note},
      {"canceled before the tool reached the file there before", kBefore, ev, {kJudged}, After::end, kBefore,
       Kind::keep},
      {"canceled, the living tool not holding the file there before", kBefore, ev, {not_held(kBefore), kJudged},
       After::end, kBefore, Kind::keep},
      {"the file there before written by another, seen not held", kBefore, ev, {kWrote, not_held(kBeforeChanged)},
       After::end, kBeforeChanged, Kind::keep},
      {"written, then replaced by someone", {}, ev, {held(kMine)}, After::end, kUsers, Kind::keep, false, 1},
      {"only the first file held counts", {}, ev, {held(kMine), held(kUsers)}, After::end, kUsers, Kind::keep, false,
       1},
      {"nothing there at the end (or a folder, a link)", {}, ev, {held(kMine)}, After::end, std::nullopt, Kind::keep,
       false, 1},
      {"another active task is to write it", {}, ev, {held(kMine)}, After::end, kMine, Kind::keep, false, 1, true},
      {"no tool started", {}, OutputWatching::none, {}, After::end, kMine, Kind::keep},
      // No proof where not every event was seen.
      {"canceled, the living tool not holding an empty file", {}, ev, {kWrote, not_held(kMine0), kJudged},
       After::end, kMine0, Kind::keep_and_note},
      {"canceled, the file there truncated after the look", kBefore, ev, {not_held(kBefore), kJudged, kWrote},
       After::end, kBeforeTruncated, Kind::keep_and_note},
      {"events lost, a file never seen held", {}, ev, {kEventsLost}, After::end, kMine, Kind::keep_and_note},
      {"events lost, the file there before touched", kBefore, ev, {kEventsLost}, After::end, kBeforeRestated,
       Kind::keep_and_note},
      {"no watch, a file no look saw", {}, looks, {}, After::end, kMine, Kind::keep_and_note},
      {"no watch, the user's file a look saw not held", {}, looks, {not_held(kUsers)}, After::end, kUsers,
       Kind::keep},
      {"no watch, refused the user's file", {}, looks, {kRefused}, After::end, kUsers, Kind::keep},
      {"no watch, a look saw the tool hold it", {}, looks, {held(kMine0)}, After::end, kMine, Kind::remove, false, 1},
      {"no watch, overwrite on, the file there truncated unseen", kBefore, looks, {}, After::end, kBeforeTruncated,
       Kind::keep_and_note},
      // A crash, and the next start.
      {"crashed mid-write, nothing changed since", {}, ev, {held(kMine)}, After::crash, kMine, Kind::remove, false, 1},
      {"crashed, the output folder a link to a real one (resolved at the start)", {}, ev, {held(kMine)},
       After::crash, kMine, Kind::remove, false, 1},
      {"crashed, the folder replaced by a link since (not the run's folder)", {}, ev, {held(kMine)}, After::crash,
       std::nullopt, Kind::keep, false, 1},
      {"crashed, the user's file put in place since", {}, ev, {held(kMine)}, After::crash, kUsers, Kind::keep, false,
       1},
      {"crashed, the user's file on the run's inode, born later", {}, ev, {held(kMine)}, After::crash, kUsersReborn,
       Kind::keep, false, 1},
      {"crashed, the tool still alive holding it, never kept", {}, ev, {}, After::crash, kMine, Kind::remove, false,
       0, false, std::vector{kMine.identity}},
      {"crashed, the tool still alive not holding the user's file", {}, ev, {}, After::crash, kUsers, Kind::keep,
       false, 0, false, std::vector<FileIdentity>{}},
      {"crashed, the tool still alive not holding an empty file", {}, ev, {}, After::crash, kMine0,
       Kind::keep_and_note, false, 0, false, std::vector<FileIdentity>{}},
      {"crashed right after the tool's open, before it was kept", {}, ev, {}, After::crash, kMine0,
       Kind::keep_and_note},
      {"crashed, overwrite on, the file there before untouched", kBefore, ev, {}, After::crash, kBefore, Kind::keep},
      {"crashed, overwrite on, the file there truncated, never kept", kBefore, ev, {}, After::crash,
       kBeforeTruncated, Kind::keep_and_note},
      {"crashed, the file there before touched: kept, with a note", kBefore, ev, {}, After::crash, kBeforeRestated,
       Kind::keep_and_note},
      {"crashed, no watch, a look had kept it", {}, looks, {held(kMine)}, After::crash, kMine, Kind::remove, false,
       1},
      {"crashed, no watch, no look had seen it", {}, looks, {}, After::crash, kMine, Kind::keep_and_note},
      // No birth time: the identity kept is the size and change time last seen.
      {"no birth time: crashed, unchanged since the last look", {}, ev, {held(kPlain), seen(kPlainGrown)},
       After::crash, kPlainGrown, Kind::remove, true, 2},
      {"no birth time: crashed, the user's file took the inode", {}, ev, {held(kPlain), seen(kPlainGrown)},
       After::crash, kUsersOnReusedInode, Kind::keep_and_note, false, 2},
      {"no birth time: crashed, the tool wrote on after the last look", {}, ev, {held(kPlain), seen(kPlainGrown)},
       After::crash, kPlainMore, Kind::keep_and_note, false, 2},
      {"no birth time: a look at another file changes nothing kept", {}, ev, {held(kPlain), seen(file(41, 120, 15, 0))},
       After::crash, kPlain, Kind::remove, true, 1},
      {"no birth time: the same look twice is kept once", {}, ev, {held(kPlain), seen(kPlain), seen(kPlainGrown),
       seen(kPlainGrown)}, After::crash, kPlainGrown, Kind::remove, true, 2},
      {"birth time: its looks keep nothing more", {}, ev, {held(kMine0), seen(kMine), seen(kMineMore)}, After::crash,
       kMineMore, Kind::remove, false, 1},
      {"no birth time: the run ends, the file held (its inode was not free meanwhile)", {}, ev, {held(kPlain)},
       After::end, kPlainMore, Kind::remove, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputClaim claim(c.before, kRefusal);
    claim.started(c.how);
    int writes = 0;
    for (const auto& f : c.facts) {
      switch (f.kind) {
        case Fact::held: writes += claim.held(f.file); break;
        case Fact::not_held: claim.not_held(f.file); break;
        case Fact::seen: writes += claim.seen(f.file); break;
        case Fact::refusal: claim.line(kRefusal); break;
        case Fact::other_line: claim.line("frame=  100 fps=25"); break;
        case Fact::judged: claim.judged(); break;
        case Fact::events_lost: claim.events_lost(); break;
        case Fact::wrote: claim.wrote(); break;
      }
    }
    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ(claim.before(), c.before);
    const auto verdict = c.after == After::end
                             ? claim.at_end(c.now, c.shared)
                             : OutputClaim::after_crash({claim.before(), claim.written()}, c.now, c.held_now);
    EXPECT_EQ(verdict.kind, c.kind);
    if (c.kind == Kind::remove) {
      EXPECT_EQ(verdict.file, *c.now) << "what the removal checks again";
      EXPECT_EQ(verdict.same_state, c.same_state);
    }
  }
}

TEST(OutputClaim, OnlyAFreeNameOrARegularFileThereCanBecomeTheTasks) {
  EXPECT_TRUE(OutputClaim::claimable(false, std::nullopt));
  EXPECT_TRUE(OutputClaim::claimable(true, kBefore));
  EXPECT_FALSE(OutputClaim::claimable(true, std::nullopt)) << "a folder, a link, or what cannot be told";
}

TEST(OutputClaim, AnOlderRecordsFileWithoutBirthTimeOrStateIsKeptWithANote) {
  // A record of an earlier layout kept device and inode only: its size and
  // change time read 0, which no file has.
  const OutputFile older{kPlain.identity, 0, 0};
  EXPECT_EQ(OutputClaim::after_crash({std::nullopt, older}, kPlainGrown, std::nullopt).kind, Kind::keep_and_note);
  EXPECT_EQ(OutputClaim::after_crash({std::nullopt, OutputFile{kMine.identity, 0, 0}}, kMine, std::nullopt).kind,
            Kind::remove);
}
