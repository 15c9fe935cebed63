// The rule that keeps keys and clicks in the order they were made, the
// judgement of what an input method did with the barrier, and the one of
// who commits a word being composed, driven step by step (no display: the
// window tests drive them through a real view).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/gtk/input_order.hpp"

namespace {

using host::gtk::PointerHold;
using Step = PointerHold::Step;
using Pointer = PointerHold::Pointer;

TEST(PointerHold, KeysAndPressesWaitForThePageInTheOrderTheyWereMade) {
  // Each step: k (a key), K (a key an input method gives back), p (a press
  // the page reports), q (a press it does not: another button is down),
  // m (another pointer event), s (a wheel's turn), b (the barrier seen),
  // x (an input method kept the barrier), d (the page reported the last
  // press), r (a new page). What each gives: for a key or pointer event P
  // (pass it on), H (hold it) or B (hold it and send the barrier); for the
  // others g (the held events go on) or - (nothing).
  struct Case {
    const char* name;
    std::string steps;
    std::string expected;
  } cases[] = {
      {"no keys: every click passes", "pmpm", "PPPP"},
      {"typed, then a click: held for the barrier", "kkpmbm", "PPBHgP"},
      {"one barrier covers the keys before it", "kpbd", "PBg-"},
      {"keys typed after a held click wait behind it", "kpkkb", "PBHHg"},
      {"keys after the barrier ask for the next one", "kpbdkpb", "PBg-PBg"},
      {"a barrier seen late does nothing", "bkbp", "-P-B"},
      {"the hold never gives up on its own", "kpmmmmmmmmkkkk", "PBHHHHHHHHHHHH"},
      {"a press the page reports: a key after it waits for the report", "pkkd", "PHHg"},
      {"a wheel after a press waits for the report too", "psd", "PHg"},
      {"a key after the report goes on", "pdk", "P-P"},
      {"another button down: no report is waited for", "qk", "PP"},
      {"a key given back by the input method goes on while held", "kpKKkb", "PBPPHg"},
      {"given back while a press is not reported yet", "pkK", "PHP"},
      {"a key given back marks typing: the next press is held", "Kp", "PB"},
      {"an input method kept the barrier: the held events go on", "kpkx", "PBHg"},
      {"kept means nothing when no barrier is awaited", "xpd", "-P-"},
      {"the barrier does not end a wait for a press", "pkbd", "PH-g"},
      {"a report does not end a wait for the barrier", "kpdb", "PB-g"},
      {"a new page lets the held events go", "kpmrp", "PBHgP"},
      {"a new page forgets the keys and the press", "krp", "P-P"},
      {"a new page forgets an unreported press", "prk", "P-P"},
  };
  auto step_char = [](Step s) { return s == Step::pass ? 'P' : s == Step::hold ? 'H' : 'B'; };
  auto flag = [](bool go) { return go ? 'g' : '-'; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PointerHold rule;
    std::string got;
    for (char step : c.steps) {
      switch (step) {
        case 'k': got += step_char(rule.key()); break;
        case 'K': got += step_char(rule.key(true)); break;
        case 'p': got += step_char(rule.pointer(Pointer::press)); break;
        case 'q': got += step_char(rule.pointer(Pointer::quiet_press)); break;
        case 'm': got += step_char(rule.pointer(Pointer::other)); break;
        case 's': got += step_char(rule.pointer(Pointer::scroll)); break;
        case 'b': got += flag(rule.barrier_seen()); break;
        case 'x': got += flag(rule.barrier_kept()); break;
        case 'd': got += flag(rule.press_seen()); break;
        case 'r': got += flag(rule.reset()); break;
        default: FAIL() << "unknown step " << step;
      }
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(TypedBefore, AKeyGivenBackIsTakenForTypedBeforeThePressByItsTime) {
  struct Case {
    const char* name;
    std::uint32_t key, press;
    bool before;
  } cases[] = {
      {"typed before the press", 1000, 1200, true},
      {"typed with it", 1200, 1200, true},
      {"typed after it", 1201, 1200, false},
      {"after it, the clock wrapped around between", 0x10, 0xfffffff0u, false},
      {"before it, the clock wrapped around after", 0xfffffff0u, 0x10, true},
      {"a key of no time", 0, 1200, true},
      {"no press yet", 1200, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host::gtk::typed_before(c.key, c.press), c.before);
  }
}

using host::gtk::BarrierJudge;

TEST(BarrierJudge, AnInputMethodKeepsTheBarrierOnlyWhenItsPressNeverComesBack) {
  // Each step: n (a barrier sent, its press not taken), s (sent, the press
  // taken and the release given back at once), a (sent, both halves taken),
  // p (the press given back or sent on), r (the release given back), c (the
  // check asked for last is due), x (a new page). What each answers: w (wait
  // for the page), i (check after idle), b (check after the bound), k (kept
  // now); - for a new page.
  struct Case {
    const char* name;
    std::string steps;
    std::string expected;
  } cases[] = {
      {"no input method: the page's word is awaited", "nc", "ww"},
      {"IBus asynchronous, both halves back: not kept", "aprc", "bwww"},
      {"IBus asynchronous, the release back first, then the press: not kept", "arpc", "biww"},
      {"only the release back: kept once what came before is handled", "arc", "bik"},
      {"synchronous Hangul sends the press on before the check: not kept", "spc", "iww"},
      {"synchronous, the press never sent on: kept", "sc", "ik"},
      {"both halves kept past the bound: kept", "ac", "bk"},
      {"a release back after its press asks for nothing", "apr", "bww"},
      {"kept once: a later check finds nothing", "acc", "bkw"},
      {"an old barrier's check after a new one the input method let pass", "anc", "bww"},
      {"a new barrier taken whole is judged on its own", "anac", "bwbk"},
      {"a new page: nothing is judged", "axc", "b-w"},
      {"a release back with no barrier in the input method", "nrc", "www"},
  };
  auto answer_char = [](BarrierJudge::Answer a) {
    switch (a) {
      case BarrierJudge::Answer::wait_for_page: return 'w';
      case BarrierJudge::Answer::check_after_idle: return 'i';
      case BarrierJudge::Answer::check_after_bound: return 'b';
      case BarrierJudge::Answer::kept_now: return 'k';
    }
    return '?';
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BarrierJudge judge;
    std::string got;
    for (char step : c.steps) {
      switch (step) {
        case 'n': got += answer_char(judge.sent(false, false)); break;
        case 's': got += answer_char(judge.sent(true, true)); break;
        case 'a': got += answer_char(judge.sent(true, false)); break;
        case 'p': got += answer_char(judge.press_back()); break;
        case 'r': got += answer_char(judge.release_back()); break;
        case 'c': got += answer_char(judge.check_due()); break;
        case 'x': judge.reset(); got += '-'; break;
        default: FAIL() << "unknown step " << step;
      }
    }
    EXPECT_EQ(got, c.expected);
  }
}

using host::gtk::ComposedWord;

TEST(ComposedWord, AWordBeingComposedIsCommittedOnceWhateverTheInputMethodDoes) {
  // Each step: i (a press ended a composition and the input method
  // committed the word there), e (it ended one and committed nothing
  // there), c (the input method committed text), t (the keys before the
  // press reached the page), x (a new page). What each gives: for t, C (the
  // window commits the word now) or -; for the others, a when a word is
  // awaited after it, - when none.
  struct Case {
    const char* name;
    std::string steps;
    std::string expected;
  } cases[] = {
      {"committed inside the focus-out (IBus's commit mode, Hangul): nothing more", "it", "--"},
      {"committed later, after a round trip to the daemon (Fcitx5): nothing more", "ect", "a--"},
      {"dropped by the input method (IBus pinyin's clear mode): the window commits it", "et", "aC"},
      {"committed once: a later barrier commits nothing", "ett", "aC-"},
      {"a commit after the window's own is not taken for the word", "etct", "aC--"},
      {"a commit before the word ended means nothing for it", "cet", "-aC"},
      {"committed inside, then text committed by a later key", "ict", "---"},
      {"a new page forgets the word", "ext", "a--"},
      {"the next word is judged on its own", "ectet", "a--aC"},
      {"no word: the barrier commits nothing", "t", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComposedWord word;
    std::string got;
    auto awaited = [&] { return word.awaited() ? 'a' : '-'; };
    for (char step : c.steps) {
      switch (step) {
        case 'i': word.ended(true); got += awaited(); break;
        case 'e': word.ended(false); got += awaited(); break;
        case 'c': word.input_method_committed(); got += awaited(); break;
        case 't': got += word.keys_through() == ComposedWord::Answer::commit_now ? 'C' : '-'; break;
        case 'x': word.reset(); got += awaited(); break;
        default: FAIL() << "unknown step " << step;
      }
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
