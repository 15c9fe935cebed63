#pragma once
// Keys and clicks reach the page in the order they were made.
//
// WebKit sends the page one key at a time, the next once the page has
// handled the last, and the mouse's events on a queue of their own: while
// typed keys still wait (a page slow to handle them, a busy machine), a
// click reaches the page first. A press of Add to task queue then sends the
// folder typed so far, and the keys still waiting go to the button. So a
// pointer press that follows typed keys is held, together with every key
// and pointer event after it, while a barrier key goes down the key queue
// behind the typed ones (and through the input method, which may still hold
// some of them); once the page has seen the barrier, every key before it is
// handled and the held events go on in their order. The other way round is
// the same: a key (or a wheel's turn) that follows a press waits until the
// page has reported that press, so a click moves the focus before the keys
// typed after it.
//
// The hold does not give up while the page lives: a page starved by a busy
// machine still gets every key, late. It ends without the barrier only when
// an input method is seen to keep the barrier (it gave back the barrier's
// release but never its press, it took the press at once and did not send
// it on after, or it took both halves and gave back neither within 30 s),
// or when the page is replaced or its process is gone.
//
// A word still being composed when a press goes on is committed first, once,
// as a browser commits it on a click, and the press waits behind it like
// behind typed keys. The input method ends the composition as on a loss of
// focus: one that keeps such a word commits it there (IBus's GTK module does
// for an engine that marks its word so, as Hangul does, and would otherwise
// commit it on the press), or later, once its daemon has answered (Fcitx5's
// GTK module), and one that drops it clears it (IBus's pinyin). The barrier
// goes down the key queue behind the end of the composition, through the
// same daemon: a word the input method has not committed by the time the
// page has seen the barrier (or the input method kept it) is committed here.
// The view sends such a word down the key queue: the held press waits for a
// barrier behind it too.
//
// `PointerHold` is the rule, `BarrierJudge` the judgement of what an input
// method did with the barrier and `ComposedWord` the one of who commits a
// word being composed (no GTK, no clock: a test drives each); `InputOrder`
// applies them to a web view. Main thread only.

#include <cstdint>
#include <deque>
#include <string>

struct _GtkWidget;
union _GdkEvent;
struct _WebKitInputMethodContext;

namespace host::gtk {

// The barrier key: F20 with no key code, as the window sends it and the
// page's bridge knows it (a key of the page reads it as this key and code).
namespace barrier_key {
inline constexpr unsigned kKeyval = 0xffd1;  // GDK_KEY_F20
inline constexpr unsigned kHardwareKeycode = 0;
inline constexpr const char* kDomKey = "F20";
inline constexpr const char* kDomCode = "Unidentified";
}  // namespace barrier_key

// Whether a key of X time `key_time` was typed before the press of time
// `press_time` (or at once with it); X times wrap around, and 0 (unknown,
// for either) counts as before.
bool typed_before(std::uint32_t key_time, std::uint32_t press_time);

class PointerHold {
 public:
  enum class Step {
    pass,     // deliver the event now
    hold,     // keep it until release
    barrier,  // keep it, and send the barrier key now
  };

  enum class Pointer {
    other,       // a motion, a crossing, a button going up
    press,       // a button going down that the page reports
    quiet_press, // one it does not (another button is down already)
    scroll,      // a wheel's turn: it must not overtake a press
  };

  // A key for the page (never `barrier`). `handed_back`: a key an input
  // method took before and gives back now that was typed before anything
  // held (the window tells by its time), so it goes on at once.
  Step key(bool handed_back = false);
  // A pointer event for the page.
  Step pointer(Pointer kind);
  // The page has seen the barrier: every key before it is handled. True
  // when the held events go on now.
  bool barrier_seen();
  // An input method kept the barrier: it never reaches the page, and the
  // keys before it have left the input method. True when the held events
  // go on now.
  bool barrier_kept();
  // The page has reported the last press it was given. True when the held
  // events go on now.
  bool press_seen();
  // A new page, or none: nothing is waited for any more. True when events
  // were held (they go on now).
  bool reset();

  bool holding() const { return holding_; }

 private:
  enum class Wait { none, barrier, press };
  bool end(Wait what);

  bool typed_ = false;       // keys went on since the last barrier
  bool press_out_ = false;   // a press went on that the page has not reported
  bool holding_ = false;
  Wait wait_ = Wait::none;
};

// Whether an input method kept the barrier. IBus and Fcitx take a key and
// give it back once they have looked at it (IBus's default, asynchronous
// mode: both halves, a round trip to its daemon later), or answer at once
// and send the key on after (Hangul in IBus's synchronous mode takes the
// press and sends it on by itself); a barrier whose press never comes back
// never reaches the page, and the click held for it must not wait for as
// long as the page lives. The window tells what it saw and does what the
// answer says; a check it is asked for is of the barrier sent last (the
// window has one check waiting at a time, the one asked for last).
class BarrierJudge {
 public:
  enum class Answer {
    wait_for_page,      // nothing to judge: the page's word on the barrier ends the hold
    check_after_idle,   // call check_due() once what came before is handled
    check_after_bound,  // call check_due() after kKeptAfterSeconds
    kept_now,           // the input method kept the barrier: the hold ends without it
  };

  // How long an input method that took both halves of the barrier may take
  // to give its press back before it counts as having kept it: well past
  // any round trip to its daemon.
  static constexpr unsigned kKeptAfterSeconds = 30;

  // A barrier was sent: whether the input method took its press, and
  // whether it gave its release back at once.
  Answer sent(bool press_taken, bool release_given_back);
  // The input method gave the barrier's press back (or sent it on).
  Answer press_back();
  // It gave the barrier's release back.
  Answer release_back();
  // The check asked for last is due.
  Answer check_due();
  // A new page, or none: nothing is judged any more.
  void reset();

 private:
  bool in_input_method_ = false;  // the press was taken and has not come back
  bool check_asked_ = false;      // a check of this barrier is awaited
};

// Who commits a word still being composed when a press ends its
// composition: the input method, inside the call that ends it or later, or,
// when it dropped the word, the window, once every key before the press has
// gone through the input method and reached the page (which a commit the
// input method makes after a round trip to its daemon comes ahead of). One
// word is awaited at a time.
class ComposedWord {
 public:
  enum class Answer {
    nothing,     // nothing for the window to commit
    commit_now,  // the window commits the word awaited now
  };

  // The composition of a word was ended; whether the input method committed
  // it there and then.
  void ended(bool committed_inside);
  // The input method committed text while a word is awaited: that word.
  void input_method_committed();
  // Every key before the press has reached the page (the page saw the
  // barrier, or the input method kept it).
  Answer keys_through();
  // A new page, or none: no word is awaited any more.
  void reset();

  bool awaited() const { return awaited_; }

 private:
  bool awaited_ = false;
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
  // The page posted that it handled a button going down (`press`) or up at
  // that point of the screen.
  void pointer_seen(bool press, double x_root, double y_root);
  // The page is replaced (a load, a dead process): held events go on.
  void reset();

  // Holds that ended with the page's word on the barrier, and holds ended
  // because an input method kept the barrier.
  int barriers_seen() const { return barriers_seen_; }
  int holds_given_up() const { return given_up_; }
  bool holding() const { return rule_.holding(); }

  // The bits input methods set in a key's state: IBus and Fcitx mark a key
  // they took with the first, and one they give back (or pass by) with the
  // second.
  static constexpr unsigned kInputMethodTookMask = 1u << 24;
  static constexpr unsigned kInputMethodGaveBackMask = 1u << 25;

  struct Impl;

 private:
  struct Button {
    bool press;
    double x_root, y_root;
  };

  void send_barrier();
  // Does what the judgement of the barrier answers.
  void follow(BarrierJudge::Answer answer);
  void release_held();
  // Applies the rule to an event that is about to go on to the view, keeping
  // the page's count of the button events it has to report.
  PointerHold::Step apply(_GdkEvent* event);
  // Ends the composition of a word being composed; true when there was one.
  bool end_composition();
  // Does what the judgement of the word awaited answers: a word committed
  // here counts as a typed key.
  void follow(ComposedWord::Answer answer);
  // Stops watching the input method for the awaited word's commit.
  void forget_word();

  _GtkWidget* view_;
  PointerHold rule_;
  std::deque<_GdkEvent*> held_;
  bool replaying_ = false;
  bool sending_barrier_ = false;
  BarrierJudge judge_;
  // The GLib source of the check the judgement asked for last, or 0.
  unsigned check_source_ = 0;
  // Button events given to the page that it has not reported yet.
  std::deque<Button> buttons_out_;
  // Key presses given to the page, by time, code and value: WebKit hands a
  // press the page left unhandled back to GTK, through this view's handler
  // again, and that one must go straight on.
  struct Sent {
    std::uint32_t time;
    std::uint16_t code;
    unsigned keyval;
  };
  std::deque<Sent> sent_;
  // The time of the last press (0 for none): a key given back that was
  // typed after it is held like a key typed now.
  std::uint32_t press_time_ = 0;
  ComposedWord word_;
  // The awaited word, and the input method watched for its commit.
  std::string word_text_;
  _WebKitInputMethodContext* word_im_ = nullptr;
  unsigned long word_watch_ = 0;
  int barriers_seen_ = 0;
  int given_up_ = 0;
};

}  // namespace host::gtk
