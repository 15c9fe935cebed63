#include "host/gtk/input_order.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

namespace host::gtk {

bool typed_before(std::uint32_t key_time, std::uint32_t press_time) {
  return key_time == 0 || press_time == 0 || static_cast<std::int32_t>(key_time - press_time) <= 0;
}

PointerHold::Step PointerHold::key(bool handed_back) {
  if (handed_back) {
    typed_ = true;
    return Step::pass;
  }
  if (holding_) return Step::hold;
  if (press_out_) {
    // The page has not handled the press before it yet: the key would
    // overtake it on its own queue.
    holding_ = true;
    wait_ = Wait::press;
    return Step::hold;
  }
  typed_ = true;
  return Step::pass;
}

PointerHold::Step PointerHold::pointer(Pointer kind) {
  if (holding_) return Step::hold;
  switch (kind) {
    case Pointer::press:
    case Pointer::quiet_press:
      if (typed_) {
        // The barrier goes behind every key typed so far; keys typed while
        // it travels come after the held click, as they were made.
        typed_ = false;
        holding_ = true;
        wait_ = Wait::barrier;
        return Step::barrier;
      }
      if (kind == Pointer::press) press_out_ = true;
      return Step::pass;
    case Pointer::scroll:
      if (press_out_) {
        holding_ = true;
        wait_ = Wait::press;
        return Step::hold;
      }
      return Step::pass;
    case Pointer::other:
      return Step::pass;
  }
  return Step::pass;
}

bool PointerHold::end(Wait what) {
  if (!holding_ || wait_ != what) return false;
  holding_ = false;
  wait_ = Wait::none;
  return true;
}

bool PointerHold::barrier_seen() { return end(Wait::barrier); }

bool PointerHold::barrier_kept() { return end(Wait::barrier); }

bool PointerHold::press_seen() {
  press_out_ = false;
  return end(Wait::press);
}

bool PointerHold::reset() {
  typed_ = false;
  press_out_ = false;
  if (!holding_) return false;
  holding_ = false;
  wait_ = Wait::none;
  return true;
}

BarrierJudge::Answer BarrierJudge::sent(bool press_taken, bool release_given_back) {
  in_input_method_ = press_taken;
  check_asked_ = press_taken;
  if (!press_taken) return Answer::wait_for_page;
  // Answered at once, the press taken and the release not: the input method
  // kept the barrier, unless it sends the press on by itself meanwhile.
  // Both halves taken: it gives them back once it has looked at them.
  return release_given_back ? Answer::check_after_idle : Answer::check_after_bound;
}

BarrierJudge::Answer BarrierJudge::press_back() {
  in_input_method_ = false;
  return Answer::wait_for_page;
}

BarrierJudge::Answer BarrierJudge::release_back() {
  // Its release without its press: the input method kept the press, and
  // has let go of every key before it (what it sends before its answer
  // comes in ahead of the check).
  if (!in_input_method_) return Answer::wait_for_page;
  check_asked_ = true;
  return Answer::check_after_idle;
}

BarrierJudge::Answer BarrierJudge::check_due() {
  const bool kept = check_asked_ && in_input_method_;
  check_asked_ = false;
  if (!kept) return Answer::wait_for_page;
  in_input_method_ = false;
  return Answer::kept_now;
}

void BarrierJudge::reset() {
  in_input_method_ = false;
  check_asked_ = false;
}

void ComposedWord::ended(bool committed_inside) { awaited_ = !committed_inside; }

void ComposedWord::input_method_committed() { awaited_ = false; }

ComposedWord::Answer ComposedWord::keys_through() {
  // What the input method sent before its answer to the keys reached the
  // page ahead of them: it kept nothing of the word back for later.
  if (!awaited_) return Answer::nothing;
  awaited_ = false;
  return Answer::commit_now;
}

void ComposedWord::reset() { awaited_ = false; }

namespace {

// The button of a pointer event's state, and all of them.
constexpr guint kButtonsMask = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK | GDK_BUTTON5_MASK;
guint button_mask(guint button) { return button >= 1 && button <= 5 ? GDK_BUTTON1_MASK << (button - 1) : 0; }

// How far the page's report of a button event may lie from the event's
// point and still be taken for it (the page gets whole pixels).
constexpr double kSlackPixels = 2.0;

// Key presses remembered for WebKit handing them back (it does so within a
// round trip to the page; this many covers a page far behind the typing).
constexpr std::size_t kSentKept = 256;

bool is_press(const GdkEvent* event) {
  switch (event->type) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
      return true;
    default:
      return false;
  }
}

bool is_key(const GdkEvent* event) { return event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE; }

// A key an input method gave back: its mark, without the one of a key it
// has taken (WebKit hands back such a key to GTK with both).
bool handed_back(const GdkEvent* event) {
  const guint state = event->key.state;
  return (state & InputOrder::kInputMethodGaveBackMask) && !(state & InputOrder::kInputMethodTookMask);
}

bool is_barrier(const GdkEvent* event) {
  return event->key.keyval == barrier_key::kKeyval && event->key.hardware_keycode == barrier_key::kHardwareKeycode;
}

// WebKit sends no press of its own for a press that GDK follows with the
// double or triple press it makes of it (that one is the page's press).
bool followed_by_multiple_press(const GdkEvent* event) {
  if (event->type != GDK_BUTTON_PRESS) return false;
  GdkEvent* next = gdk_event_peek();
  if (!next) return false;
  const bool multiple = next->type == GDK_2BUTTON_PRESS || next->type == GDK_3BUTTON_PRESS;
  gdk_event_free(next);
  return multiple;
}

// A script dialog of the page (alert, confirm) is shown over it: WebKit
// gives it the keys, and the page gets no pointer event.
bool dialog_shown(GtkWidget* view) {
  bool shown = false;
  gtk_container_forall(
      GTK_CONTAINER(view),
      [](GtkWidget* child, gpointer data) {
        if (gtk_widget_get_mapped(child)) *static_cast<bool*>(data) = true;
      },
      &shown);
  return shown;
}

}  // namespace

struct InputOrder::Impl {
  static gboolean on_key(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* self = static_cast<InputOrder*>(data);
    if (self->replaying_ || self->sending_barrier_) return FALSE;
    if (is_barrier(event)) {
      // The barrier, handed back by an input method that looked at it on
      // its own time (IBus and Fcitx do): it goes on, ahead of what is held.
      // Its release given back without its press: the input method kept
      // the press, and has let go of every key before it.
      if (handed_back(event))
        self->follow(event->type == GDK_KEY_PRESS ? self->judge_.press_back() : self->judge_.release_back());
      return FALSE;
    }
    if (event->type == GDK_KEY_PRESS && !handed_back(event)) {
      // A press the page left unhandled, which WebKit passes to GTK again
      // (for the window's own shortcuts): it must reach WebKit at once, which
      // waits for it (holding it would make WebKit drop the next key).
      auto& sent = self->sent_;
      auto it = std::find_if(sent.begin(), sent.end(), [&](const Sent& s) {
        return s.time == event->key.time && s.code == event->key.hardware_keycode && s.keyval == event->key.keyval;
      });
      if (it != sent.end()) {
        sent.erase(it);
        return FALSE;
      }
    }
    if (dialog_shown(self->view_)) return FALSE;
    if (self->apply(event) == PointerHold::Step::pass) return FALSE;
    self->held_.push_back(gdk_event_copy(event));
    return TRUE;
  }

  static gboolean on_pointer(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* self = static_cast<InputOrder*>(data);
    if (self->replaying_) return FALSE;
    if (dialog_shown(self->view_)) return FALSE;
    switch (self->apply(event)) {
      case PointerHold::Step::pass:
        return FALSE;
      case PointerHold::Step::hold:
        self->held_.push_back(gdk_event_copy(event));
        return TRUE;
      case PointerHold::Step::barrier:
        self->held_.push_back(gdk_event_copy(event));
        self->send_barrier();
        return TRUE;
    }
    return FALSE;
  }

  static void on_word_committed(WebKitInputMethodContext*, const char*, gpointer data) {
    auto* self = static_cast<InputOrder*>(data);
    self->word_.input_method_committed();
    self->forget_word();
  }

  static gboolean on_check(gpointer data) {
    auto* self = static_cast<InputOrder*>(data);
    self->check_source_ = 0;
    self->follow(self->judge_.check_due());
    return G_SOURCE_REMOVE;
  }
};

void InputOrder::follow(BarrierJudge::Answer answer) {
  using Answer = BarrierJudge::Answer;
  switch (answer) {
    case Answer::wait_for_page:
      return;
    case Answer::check_after_idle:
    case Answer::check_after_bound:
      // One check waits at a time, the one asked for last.
      if (check_source_) g_source_remove(check_source_);
      // An idle check comes after the event in hand has gone on, and after
      // whatever the input method sent before its answer (its signals and
      // the keys it puts back come in at the default priority).
      check_source_ = answer == Answer::check_after_idle
                          ? g_idle_add_full(G_PRIORITY_HIGH_IDLE, &Impl::on_check, this, nullptr)
                          : g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, BarrierJudge::kKeptAfterSeconds,
                                                       &Impl::on_check, this, nullptr);
      return;
    case Answer::kept_now:
      if (rule_.barrier_kept()) {
        ++given_up_;
        follow(word_.keys_through());
        release_held();
      }
      return;
  }
}

void InputOrder::follow(ComposedWord::Answer answer) {
  if (answer != ComposedWord::Answer::commit_now || !word_im_) return forget_word();
  WebKitInputMethodContext* im = WEBKIT_INPUT_METHOD_CONTEXT(word_im_);
  g_object_ref(im);
  const std::string text = std::move(word_text_);
  // Not taken for the input method's own commit.
  forget_word();
  // The view sends the word down the key queue, as a key of its own: the
  // held press waits behind it as behind a typed key, for a barrier of its
  // own.
  g_signal_emit_by_name(im, "committed", text.c_str());
  g_object_unref(im);
  rule_.key();
}

void InputOrder::forget_word() {
  if (word_im_) {
    g_signal_handler_disconnect(word_im_, word_watch_);
    g_object_unref(word_im_);
  }
  word_im_ = nullptr;
  word_watch_ = 0;
  word_text_.clear();
}

InputOrder::InputOrder(GtkWidget* view) : view_(view) {
  g_signal_connect(view, "key-press-event", G_CALLBACK(&Impl::on_key), this);
  g_signal_connect(view, "key-release-event", G_CALLBACK(&Impl::on_key), this);
  // Every pointer event (a wheel's among them: a scroll let past a held
  // click would move what the click lands on).
  for (const char* signal : {"button-press-event", "button-release-event", "motion-notify-event", "enter-notify-event",
                             "leave-notify-event", "scroll-event"})
    g_signal_connect(view, signal, G_CALLBACK(&Impl::on_pointer), this);
}

InputOrder::~InputOrder() {
  if (check_source_) g_source_remove(check_source_);
  forget_word();
  g_signal_handlers_disconnect_by_data(view_, this);
  for (GdkEvent* event : held_) gdk_event_free(event);
}

PointerHold::Step InputOrder::apply(GdkEvent* event) {
  if (is_key(event)) {
    // A key an input method gives back goes on at once only when it was
    // typed before the last press: IBus's GTK module takes each key before
    // the view sees it (its key snooper) and gives back those it does not
    // want, the ones typed after a held press among them, which wait behind
    // it as any key would.
    const auto step = rule_.key(handed_back(event) && typed_before(event->key.time, press_time_));
    if (step == PointerHold::Step::pass && event->type == GDK_KEY_PRESS) {
      if (sent_.size() >= kSentKept) sent_.pop_front();
      sent_.push_back({event->key.time, event->key.hardware_keycode, event->key.keyval});
    }
    return step;
  }
  using Pointer = PointerHold::Pointer;
  Pointer kind = Pointer::other;
  if (is_press(event)) {
    press_time_ = event->button.time;
    // A word being composed is committed before the press goes on, and the
    // press then waits behind it as behind typed keys (a word still awaited
    // when a held press is let go gets a barrier of its own).
    if (!rule_.holding() && (end_composition() || word_.awaited())) rule_.key();
    const bool quiet = (event->button.state & kButtonsMask) != 0 || followed_by_multiple_press(event);
    kind = quiet ? Pointer::quiet_press : Pointer::press;
  } else if (event->type == GDK_SCROLL) {
    kind = Pointer::scroll;
  }
  const auto step = rule_.pointer(kind);
  if (step != PointerHold::Step::pass) return step;
  // The button events the page reports: a first button going down, and the
  // last going up.
  if (kind == Pointer::press) {
    buttons_out_.push_back({true, event->button.x_root, event->button.y_root});
  } else if (event->type == GDK_BUTTON_RELEASE &&
             (event->button.state & kButtonsMask) == button_mask(event->button.button)) {
    buttons_out_.push_back({false, event->button.x_root, event->button.y_root});
  }
  return step;
}

bool InputOrder::end_composition() {
  WebKitInputMethodContext* im = webkit_web_view_get_input_method_context(WEBKIT_WEB_VIEW(view_));
  if (!im) return false;
  gchar* text = nullptr;
  webkit_input_method_context_get_preedit(im, &text, nullptr, nullptr);
  const bool composing = text && *text;
  if (composing) {
    // The composition ends as the field losing the focus ends it: an input
    // method whose word is to be kept commits it there and then (IBus's GTK
    // module, for an engine that marks its preedit so, as Hangul does) or
    // once its daemon has answered (Fcitx5's), and one whose word would be
    // dropped clears it. Each forgets the word before the press goes on, so
    // its own handler of the press (IBus commits such a word on a press)
    // finds nothing left to commit. A word the input method has not
    // committed once the keys before the press are through is committed
    // then (see follow). One still awaited from an earlier press is
    // committed before this one ends.
    if (word_.awaited()) follow(word_.keys_through());
    bool committed = false;
    auto seen = +[](WebKitInputMethodContext*, const char*, gpointer flag) { *static_cast<bool*>(flag) = true; };
    const gulong watch = g_signal_connect(im, "committed", G_CALLBACK(seen), &committed);
    webkit_input_method_context_notify_focus_out(im);
    webkit_input_method_context_notify_focus_in(im);
    webkit_input_method_context_reset(im);
    g_signal_handler_disconnect(im, watch);
    word_.ended(committed);
    if (word_.awaited()) {
      word_text_ = text;
      word_im_ = WEBKIT_INPUT_METHOD_CONTEXT(g_object_ref(im));
      word_watch_ = g_signal_connect(im, "committed", G_CALLBACK(&Impl::on_word_committed), this);
    }
  }
  g_free(text);
  return composing;
}

void InputOrder::barrier_seen() {
  if (!rule_.barrier_seen()) return;
  ++barriers_seen_;
  follow(word_.keys_through());
  release_held();
}

void InputOrder::pointer_seen(bool press, double x_root, double y_root) {
  // Reports come in the order the page handled the events, which is the
  // order they were given to it; one that matches no event given (or
  // lies elsewhere than its event, under a scale the page applies) stands
  // for the first of its kind.
  auto near = [&](const Button& b) {
    return b.press == press && std::abs(b.x_root - x_root) <= kSlackPixels && std::abs(b.y_root - y_root) <= kSlackPixels;
  };
  auto it = std::find_if(buttons_out_.begin(), buttons_out_.end(), near);
  if (it == buttons_out_.end())
    it = std::find_if(buttons_out_.begin(), buttons_out_.end(), [&](const Button& b) { return b.press == press; });
  if (it == buttons_out_.end()) return;
  buttons_out_.erase(buttons_out_.begin(), it + 1);
  if (std::any_of(buttons_out_.begin(), buttons_out_.end(), [](const Button& b) { return b.press; })) return;
  if (rule_.press_seen()) release_held();
}

void InputOrder::reset() {
  judge_.reset();
  word_.reset();
  forget_word();
  buttons_out_.clear();
  sent_.clear();
  press_time_ = GDK_CURRENT_TIME;
  if (rule_.reset()) release_held();
}

void InputOrder::send_barrier() {
  judge_.reset();
  GdkWindow* window = gtk_widget_get_window(view_);
  if (!window) {
    if (rule_.reset()) {
      follow(word_.keys_through());
      release_held();
    }
    return;
  }
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view_));
  GdkDevice* keyboard = seat ? gdk_seat_get_keyboard(seat) : nullptr;
  sending_barrier_ = true;
  guint marks[2] = {0, 0};
  int i = 0;
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = barrier_key::kKeyval;
    event->key.hardware_keycode = barrier_key::kHardwareKeycode;
    event->key.state = 0;
    if (keyboard) gdk_event_set_device(event, keyboard);
    gtk_widget_event(view_, event);
    // What the view's input method made of it (it marks the very event).
    marks[i++] = event->key.state & (kInputMethodTookMask | kInputMethodGaveBackMask);
    gdk_event_free(event);
  }
  sending_barrier_ = false;
  follow(judge_.sent((marks[0] & kInputMethodTookMask) != 0, marks[1] == kInputMethodGaveBackMask));
}

void InputOrder::release_held() {
  // In their order, each through the rule again: a press that follows keys
  // replayed before it waits for a barrier of its own, and a key that
  // follows a press replayed before it for the page's report of the press,
  // with the rest.
  while (!held_.empty() && !rule_.holding()) {
    GdkEvent* event = held_.front();
    const auto step = apply(event);
    if (step == PointerHold::Step::hold) return;
    if (step == PointerHold::Step::barrier) {
      send_barrier();
      return;
    }
    held_.pop_front();
    replaying_ = true;
    gtk_main_do_event(event);
    replaying_ = false;
    gdk_event_free(event);
  }
}

}  // namespace host::gtk
