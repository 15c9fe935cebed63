#pragma once
// Clicks in the page keep their place after the keys typed before them.
//
// WebKit sends the page one key at a time, the next once the page has
// handled the last, and the mouse's events on a queue of their own: while
// typed keys still wait (a page slow to handle them, a busy machine), a
// click reaches the page first. A press of Add to task queue then sends the
// folder typed so far, and the keys still waiting go to the button. So a
// pointer press that follows typed keys is held, together with every key
// and pointer event after it, while a barrier key goes down the key queue
// behind the typed ones; once the page has seen the barrier, every key
// before it is handled and the held events go on in their order (a press
// among them that follows keys among them waits for a barrier of its own).
//
// `PointerHold` is the rule (no GTK, no clock: a test drives it);
// `InputOrder` applies it to a web view. Main thread only.

#include <cstdint>
#include <deque>
#include <memory>

struct _GtkWidget;
union _GdkEvent;

namespace host::gtk {

class PointerHold {
 public:
  // Answers of the page's count of handled keys in a row that show no new
  // key before a barrier that went astray (an input method kept it, say) is
  // given up, and polls in all before the held events go on regardless (a
  // page that no longer answers).
  static constexpr int kStillAnswers = 5;
  static constexpr int kMaxPolls = 100;

  enum class Step {
    pass,     // deliver the event now
    hold,     // keep it until release
    barrier,  // keep it, and send the barrier key now
  };

  // A key for the page (never `barrier`).
  Step key();
  // A pointer event for the page; `press` for a button going down.
  Step pointer(bool press);
  // The page has seen the barrier: every key before it is handled. True
  // when the held events go on now.
  bool barrier_seen();
  // One poll of the page while holding: `keys` is the page's count of
  // handled keys, or negative when the poll got no answer. True when the
  // held events go on now.
  bool polled(std::int64_t keys);
  // A new page, or none: nothing is waited for any more. True when events
  // were held (they go on now).
  bool reset();

  bool holding() const { return holding_; }

 private:
  void release();

  bool typed_ = false;
  bool holding_ = false;
  std::int64_t last_keys_ = -1;
  int still_ = 0;
  int polls_ = 0;
};

class InputOrder {
 public:
  // Watches the view's key and pointer events (the view outlives this).
  explicit InputOrder(_GtkWidget* view);
  ~InputOrder();
  InputOrder(const InputOrder&) = delete;
  InputOrder& operator=(const InputOrder&) = delete;

  // The page posted that it saw the barrier.
  void barrier_seen();
  // The page is replaced (a load, a dead process): held events go on.
  void reset();

  // Holds that ended with the page's word on the barrier, and holds given
  // up (the page handled no more keys, or never answered).
  int barriers_seen() const { return barriers_seen_; }
  int holds_given_up() const { return given_up_; }

  // The barrier's key, and the name of the page's count of handled keys.
  static constexpr unsigned kBarrierKeyval = 0xffd1;  // F20, with no key code: the page knows it so
  static constexpr const char* kKeyCount = "__KELVARO_KEYS__";

  struct Impl;

 private:
  void send_barrier();
  void release_held();

  _GtkWidget* view_;
  PointerHold rule_;
  std::deque<_GdkEvent*> held_;
  bool replaying_ = false;
  bool sending_barrier_ = false;
  unsigned poll_timer_ = 0;
  bool poll_pending_ = false;
  // What a poll's answer finds: this, or null once it is gone; and the
  // hold it was asked for (an answer for an earlier one is not counted).
  std::shared_ptr<InputOrder*> self_;
  std::uint64_t hold_ = 0;
  int barriers_seen_ = 0;
  int given_up_ = 0;
};

}  // namespace host::gtk
