#pragma once
// A small X client for input tests: one window over the whole screen, holding
// the keyboard focus, that records the pointer, button and key events it gets.
// Key presses are translated with the keymap as it is when the event is
// handled, the way ordinary clients do it.

#include <xcb/xcb.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrok::testing {

struct SeenEvent {
  std::uint8_t type = 0;    // XCB_KEY_PRESS, XCB_BUTTON_RELEASE, XCB_MOTION_NOTIFY, ...
  std::uint8_t detail = 0;  // keycode or button
  std::int16_t root_x = 0;
  std::int16_t root_y = 0;
  std::uint16_t state = 0;
  xcb_timestamp_t time = 0;
  xcb_keysym_t keysym = 0;  // key presses only
};

struct PointerState {
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t mask = 0;
};

class XRecorder {
 public:
  explicit XRecorder(const std::string& display);
  ~XRecorder();
  XRecorder(const XRecorder&) = delete;
  XRecorder& operator=(const XRecorder&) = delete;

  // Every event received since the last call, up to everything the server
  // had generated when this was called. Throws if the client stops answering.
  std::vector<SeenEvent> take();

  PointerState pointer();
  void warp_pointer(std::int16_t x, std::int16_t y);
  // Keycodes that the server reports as down.
  std::vector<xcb_keycode_t> held_keys();
  std::vector<xcb_keysym_t> keysyms_of(xcb_keycode_t keycode);
  void set_keysyms(xcb_keycode_t keycode, const std::vector<xcb_keysym_t>& keysyms);
  // The keycode whose first group produces `keysym` unshifted or shifted; 0 if none.
  xcb_keycode_t keycode_of(xcb_keysym_t keysym);

 private:
  void run();
  void record(const xcb_generic_event_t* event);

  xcb_connection_t* events_ = nullptr;   // read by the recording thread only
  xcb_connection_t* control_ = nullptr;  // queries and changes from the test
  xcb_window_t window_ = 0;
  std::atomic<bool> stop_{false};
  std::uint32_t markers_sent_ = 0;
  std::mutex mutex_;
  std::condition_variable seen_;
  std::uint32_t markers_seen_ = 0;
  std::vector<SeenEvent> received_;
  std::thread thread_;
};

}  // namespace veltrok::testing
