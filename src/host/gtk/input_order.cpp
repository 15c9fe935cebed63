#include "host/gtk/input_order.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>

namespace host::gtk {

PointerHold::Step PointerHold::key() {
  if (holding_) return Step::hold;
  typed_ = true;
  return Step::pass;
}

PointerHold::Step PointerHold::pointer(bool press) {
  if (holding_) return Step::hold;
  if (!press || !typed_) return Step::pass;
  // The barrier goes behind every key typed so far; keys typed while it
  // travels come after the held click, as they were made.
  typed_ = false;
  holding_ = true;
  last_keys_ = -1;
  still_ = 0;
  polls_ = 0;
  return Step::barrier;
}

bool PointerHold::barrier_seen() {
  if (!holding_) return false;
  release();
  return true;
}

bool PointerHold::polled(std::int64_t keys) {
  if (!holding_) return false;
  if (++polls_ >= kMaxPolls) {
    release();
    return true;
  }
  if (keys < 0) return false;
  if (keys != last_keys_) {
    last_keys_ = keys;
    still_ = 0;
    return false;
  }
  if (++still_ < kStillAnswers) return false;
  release();
  return true;
}

bool PointerHold::reset() {
  typed_ = false;
  if (!holding_) return false;
  release();
  return true;
}

void PointerHold::release() { holding_ = false; }

namespace {

// The page is asked this often for its count of handled keys while a click
// is held.
constexpr guint kPollMs = 200;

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

struct PollCall {
  std::shared_ptr<InputOrder*> self;
  std::uint64_t hold;
};

}  // namespace

struct InputOrder::Impl {
  static gboolean on_key(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* self = static_cast<InputOrder*>(data);
    if (self->replaying_ || self->sending_barrier_) return FALSE;
    // The barrier itself, handed back by an input method that looked at it
    // on its own time (IBus does): it goes on, ahead of what is held.
    if (event->key.keyval == kBarrierKeyval && event->key.hardware_keycode == 0) return FALSE;
    if (self->rule_.key() == PointerHold::Step::pass) return FALSE;
    self->held_.push_back(gdk_event_copy(event));
    return TRUE;
  }

  static gboolean on_pointer(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* self = static_cast<InputOrder*>(data);
    if (self->replaying_) return FALSE;
    switch (self->rule_.pointer(is_press(event))) {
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

  static gboolean on_poll_tick(gpointer data) {
    auto* self = static_cast<InputOrder*>(data);
    if (!self->rule_.holding()) {
      self->poll_timer_ = 0;
      return G_SOURCE_REMOVE;
    }
    if (self->poll_pending_) {
      // The last poll is not answered yet: a page busy or stuck.
      if (self->rule_.polled(-1)) {
        self->poll_timer_ = 0;
        ++self->given_up_;
        self->release_held();
        return G_SOURCE_REMOVE;
      }
      return G_SOURCE_CONTINUE;
    }
    self->poll_pending_ = true;
    std::string script = std::string("window.") + kKeyCount;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(self->view_), script.c_str(), -1, nullptr, nullptr, nullptr,
                                        &on_poll_answer, new PollCall{self->self_, self->hold_});
    return G_SOURCE_CONTINUE;
  }

  static void on_poll_answer(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PollCall> call(static_cast<PollCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    std::int64_t keys = -1;
    if (value && jsc_value_is_number(value)) keys = static_cast<std::int64_t>(jsc_value_to_double(value));
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    InputOrder* self = *call->self;
    if (!self || call->hold != self->hold_) return;
    self->poll_pending_ = false;
    if (self->rule_.polled(keys)) {
      ++self->given_up_;
      self->release_held();
    }
  }
};

InputOrder::InputOrder(GtkWidget* view) : view_(view), self_(std::make_shared<InputOrder*>(this)) {
  g_signal_connect(view, "key-press-event", G_CALLBACK(&Impl::on_key), this);
  g_signal_connect(view, "key-release-event", G_CALLBACK(&Impl::on_key), this);
  // Every pointer event (a wheel's among them: a scroll let past a held
  // click would move what the click lands on).
  for (const char* signal : {"button-press-event", "button-release-event", "motion-notify-event", "enter-notify-event",
                             "leave-notify-event", "scroll-event"})
    g_signal_connect(view, signal, G_CALLBACK(&Impl::on_pointer), this);
}

InputOrder::~InputOrder() {
  *self_ = nullptr;
  if (poll_timer_) g_source_remove(poll_timer_);
  g_signal_handlers_disconnect_by_data(view_, this);
  for (GdkEvent* event : held_) gdk_event_free(event);
}

void InputOrder::barrier_seen() {
  if (!rule_.barrier_seen()) return;
  ++barriers_seen_;
  release_held();
}

void InputOrder::reset() {
  ++hold_;
  poll_pending_ = false;
  if (rule_.reset()) release_held();
}

void InputOrder::send_barrier() {
  ++hold_;
  poll_pending_ = false;
  GdkWindow* window = gtk_widget_get_window(view_);
  if (!window) {
    if (rule_.reset()) release_held();
    return;
  }
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view_));
  GdkDevice* keyboard = seat ? gdk_seat_get_keyboard(seat) : nullptr;
  sending_barrier_ = true;
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = kBarrierKeyval;
    event->key.hardware_keycode = 0;
    event->key.state = 0;
    if (keyboard) gdk_event_set_device(event, keyboard);
    gtk_widget_event(view_, event);
    gdk_event_free(event);
  }
  sending_barrier_ = false;
  if (!poll_timer_) poll_timer_ = g_timeout_add(kPollMs, &Impl::on_poll_tick, this);
}

void InputOrder::release_held() {
  if (poll_timer_) {
    g_source_remove(poll_timer_);
    poll_timer_ = 0;
  }
  // In their order, each through the rule again: a press that follows keys
  // replayed before it waits for a barrier of its own, with the rest.
  while (!held_.empty()) {
    GdkEvent* event = held_.front();
    const bool key = event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE;
    if ((key ? rule_.key() : rule_.pointer(is_press(event))) == PointerHold::Step::barrier) {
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
