/*
 * Records X input events for tests through two connections. One connection belongs to a background
 * thread that reads events; the other carries the test's queries and changes. The constructor
 * creates a full-screen override-redirect window, waits until it is mapped, gives it the focus and
 * only then starts the thread. record keeps input events in a list under a mutex. take sends a
 * numbered client message through the control connection and waits until the thread has seen it,
 * so that every event queued before the marker has been recorded.
 */
#include "tests/input/x_recorder.hpp"

#include <poll.h>
#include <xcb/xcb_keysyms.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

namespace veltrok::testing {
namespace {

// Bounds both the wait for the window to be mapped and the wait for a marker in take.
constexpr auto kAnswerWait = std::chrono::seconds(10);

// XCB replies and events are malloc'd, so they are released with std::free; a null pointer stays
// null and frees nothing.
template <class T>
std::unique_ptr<T, decltype(&std::free)> owned(T* reply) {
  return {reply, &std::free};
}

xcb_connection_t* connect_or_throw(const std::string& display) {
  // xcb_connect returns a connection object even when it fails, so the error is checked and the
  // object disconnected before throwing.
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    throw std::runtime_error("recorder cannot connect to " + display);
  }
  return c;
}

// Next event within `timeout`, or null.
xcb_generic_event_t* next_event(xcb_connection_t* c, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Events already buffered are returned before any blocking, because poll on the socket would
    // not report them.
    if (xcb_generic_event_t* event = xcb_poll_for_event(c)) return event;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || xcb_connection_has_error(c)) return nullptr;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    // Whatever poll returns, the loop checks the queue, the deadline and the connection again.
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

}  // namespace

XRecorder::XRecorder(const std::string& display) {
  events_ = connect_or_throw(display);
  control_ = connect_or_throw(display);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(events_)).data;
  window_ = xcb_generate_id(events_);
  // XCB takes value-list entries in the order of their mask bits, and override-redirect's bit is
  // lower than event-mask's. Structure-notify makes the MapNotify arrive.
  const std::uint32_t values[] = {
      1,  // override-redirect
      XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
          XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(events_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(events_, window_);
  xcb_flush(events_);
  // The focus is set only after the window is mapped, because the server refuses to focus a window
  // that is not viewable. Events other than MapNotify that arrive meanwhile are dropped.
  bool mapped = false;
  while (!mapped) {
    auto event = owned(next_event(events_, kAnswerWait));
    if (!event) throw std::runtime_error("recorder window was never mapped");
    mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
  }
  xcb_set_input_focus(events_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  // The reply forces a round trip, so the focus change has been handled before the constructor
  // returns.
  owned(xcb_get_input_focus_reply(events_, xcb_get_input_focus(events_), nullptr));
  // Started last, so the constructor and the thread never read events_ at the same time.
  thread_ = std::thread([this] { run(); });
}

XRecorder::~XRecorder() {
  // run checks stop_ every 50 ms, so the join waits about that long. The connections are closed
  // only after the thread is finished with them.
  stop_ = true;
  thread_.join();
  xcb_disconnect(control_);
  xcb_disconnect(events_);
}

void XRecorder::run() {
  while (!stop_) {
    auto event = owned(next_event(events_, std::chrono::milliseconds(50)));
    if (event) record(event.get());
  }
}

void XRecorder::record(const xcb_generic_event_t* event) {
  SeenEvent seen;
  // Masking with 0x7f clears the bit that marks events delivered by SendEvent, so take's marker is
  // still recognised as a ClientMessage.
  seen.type = event->response_type & 0x7f;
  switch (seen.type) {
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE:
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE:
    case XCB_MOTION_NOTIFY: {
      // These share one layout.
      auto* input = reinterpret_cast<const xcb_key_press_event_t*>(event);
      seen.detail = input->detail;
      seen.root_x = input->root_x;
      seen.root_y = input->root_y;
      seen.state = input->state;
      seen.time = input->time;
      if (seen.type == XCB_KEY_PRESS) {
        // A fresh copy of the keymap, as a client that has just been told of
        // a mapping change would fetch it.
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(events_);
        // Column 1 of the keymap is used when Shift is held, column 0 otherwise.
        seen.keysym = xcb_key_press_lookup_keysym(symbols, const_cast<xcb_key_press_event_t*>(input),
                                                  (input->state & XCB_MOD_MASK_SHIFT) ? 1 : 0);
        xcb_key_symbols_free(symbols);
      }
      std::lock_guard lock(mutex_);
      received_.push_back(seen);
      return;
    }
    case XCB_CLIENT_MESSAGE: {
      auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
      std::lock_guard lock(mutex_);
      // The server queues events in order, so when this marker arrives every input event queued
      // before it is already in received_.
      markers_seen_ = message->data.data32[0];
      seen_.notify_all();
      return;
    }
    default: return;
  }
}

std::vector<SeenEvent> XRecorder::take() {
  // markers_sent_ is touched only by the calling thread, so it needs no lock.
  std::uint32_t marker = ++markers_sent_;
  xcb_client_message_event_t message;
  std::memset(&message, 0, sizeof message);
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window_;
  message.type = XCB_ATOM_NOTICE;
  message.data.data32[0] = marker;
  // With no event mask the event goes to the window's creator: the recorder.
  xcb_send_event(control_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  xcb_flush(control_);
  std::unique_lock lock(mutex_);
  // Comparing with >= also accepts a later marker.
  if (!seen_.wait_for(lock, kAnswerWait, [&] { return markers_seen_ >= marker; })) {
    throw std::runtime_error("recorder stopped answering");
  }
  // Hands back the events and leaves received_ empty for the next call.
  return std::exchange(received_, {});
}

// Queries go over control_ so that events_ is used only by the recording thread.
PointerState XRecorder::pointer() {
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(control_)).data->root;
  auto reply = owned(xcb_query_pointer_reply(control_, xcb_query_pointer(control_, root), nullptr));
  if (!reply) throw std::runtime_error("cannot query the pointer");
  return {reply->root_x, reply->root_y, reply->mask};
}

void XRecorder::warp_pointer(std::int16_t x, std::int16_t y) {
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(control_)).data->root;
  xcb_warp_pointer(control_, XCB_NONE, root, 0, 0, 0, 0, x, y);
  // The round trip makes sure the warp has been processed before take waits for the marker.
  owned(xcb_get_input_focus_reply(control_, xcb_get_input_focus(control_), nullptr));
  take();  // the warp's own motion event
}

std::vector<xcb_keycode_t> XRecorder::held_keys() {
  auto reply = owned(xcb_query_keymap_reply(control_, xcb_query_keymap(control_), nullptr));
  if (!reply) throw std::runtime_error("cannot query the keymap");
  std::vector<xcb_keycode_t> held;
  // The keymap reply is a 256-bit mask: keycode 38 is bit 6 of byte 4.
  for (int code = 0; code < 256; ++code) {
    if (reply->keys[code / 8] & (1u << (code % 8))) held.push_back(static_cast<xcb_keycode_t>(code));
  }
  return held;
}

std::vector<xcb_keysym_t> XRecorder::keysyms_of(xcb_keycode_t keycode) {
  // Returns the reply's keysyms-per-keycode entries for this one keycode.
  auto reply = owned(
      xcb_get_keyboard_mapping_reply(control_, xcb_get_keyboard_mapping(control_, keycode, 1), nullptr));
  if (!reply) throw std::runtime_error("cannot read the keyboard mapping");
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
  return {keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply.get())};
}

void XRecorder::set_keysyms(xcb_keycode_t keycode, const std::vector<xcb_keysym_t>& keysyms) {
  // keysyms.size() is passed as keysyms per keycode for a single keycode. The checked request
  // brings back any error at once.
  auto error = owned(xcb_request_check(
      control_, xcb_change_keyboard_mapping_checked(control_, 1, keycode, static_cast<std::uint8_t>(keysyms.size()),
                                                    keysyms.data())));
  if (error) throw std::runtime_error("cannot change the keyboard mapping");
}

xcb_keycode_t XRecorder::keycode_of(xcb_keysym_t keysym) {
  xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(control_);
  xcb_keycode_t found = 0;
  // Only the first keycode listed is used; a null result leaves 0.
  if (auto codes = owned(xcb_key_symbols_get_keycode(symbols, keysym))) found = codes.get()[0];
  xcb_key_symbols_free(symbols);
  return found;
}

}  // namespace veltrok::testing
