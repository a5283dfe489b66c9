// Synthetic input on X11 through the XTEST extension.

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "platform/input.hpp"
#include "platform/x11_keymap.hpp"

namespace veltrok {

struct InputPort {
  std::string display;
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = XCB_NONE;

  InputPort() = default;
  InputPort(const InputPort&) = delete;
  InputPort& operator=(const InputPort&) = delete;
  ~InputPort() {
    if (connection != nullptr) xcb_disconnect(connection);
  }
};

namespace {

// How long a borrowed keycode keeps its keysym after the key went up. Clients
// look the keycode up when they handle the key event, which may be after the
// server has long delivered it; restoring sooner makes them see no symbol.
constexpr std::chrono::milliseconds kBorrowedKeyHold{30};

// Opening a connection costs several round trips; one per thread is kept and
// reused while $DISPLAY names the same server and the connection is sound.
// Nothing else is kept: keymaps are read afresh for every key.
thread_local std::unique_ptr<InputPort> t_port;

void discard_events(xcb_connection_t* connection) {
  // Errors of unchecked requests and notifications (our own MappingNotify)
  // arrive as events; nobody reads them, so they must not pile up.
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) std::free(event);
}

// A round trip: everything sent before has been carried out by the server.
bool sync(xcb_connection_t* connection) {
  xcb_get_input_focus_reply_t* reply =
      xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
  bool ok = reply != nullptr;
  std::free(reply);
  return ok;
}

Result<std::unique_ptr<InputPort>> connect_port(const std::string& display) {
  auto port = std::make_unique<InputPort>();
  port->display = display;
  int screen_number = 0;
  port->connection = xcb_connect(display.c_str(), &screen_number);
  if (xcb_connection_has_error(port->connection)) return fail("cannot connect to X display " + display);
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(port->connection, &xcb_test_id);
  if (xtest == nullptr || !xtest->present) return fail("X display " + display + " has no XTEST extension");
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(port->connection));
  for (int i = 0; screens.rem > 0; ++i, xcb_screen_next(&screens)) {
    if (i == screen_number) port->root = screens.data->root;
  }
  if (port->root == XCB_NONE) return fail("X display " + display + " has no screen " + std::to_string(screen_number));
  return port;
}

Result<void> still_connected(const InputPort& port) {
  if (xcb_connection_has_error(port.connection)) return fail("lost the X connection to " + port.display);
  return ok();
}

void fake_input(InputPort& port, std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
  xcb_test_fake_input(port.connection, type, detail, XCB_CURRENT_TIME, port.root, x, y, 0);
}

void tap_key(InputPort& port, xcb_keycode_t keycode) {
  fake_input(port, XCB_KEY_PRESS, keycode);
  fake_input(port, XCB_KEY_RELEASE, keycode);
}

// Types a keysym the keymap lacks: binds it to a free keycode for the length
// of one key press, then unbinds it.
Result<void> type_on_borrowed_key(InputPort& port, const KeyboardMapping& mapping, KeySym keysym) {
  std::optional<xcb_keycode_t> spare = find_spare_keycode(mapping);
  if (!spare) return fail("no free keycode to type keysym " + std::to_string(keysym));
  xcb_connection_t* c = port.connection;
  // Both levels, so that a Shift held on the keyboard changes nothing.
  const xcb_keysym_t bound[2] = {keysym, keysym};
  if (xcb_generic_error_t* error =
          xcb_request_check(c, xcb_change_keyboard_mapping_checked(c, 1, *spare, 2, bound))) {
    std::free(error);
    return fail("cannot bind keysym " + std::to_string(keysym) + " to a free keycode");
  }
  tap_key(port, *spare);
  // From here on the keycode is given back whatever happens.
  sync(c);
  std::this_thread::sleep_for(kBorrowedKeyHold);
  const xcb_keysym_t unbound[2] = {kNoSymbol, kNoSymbol};
  if (xcb_generic_error_t* error =
          xcb_request_check(c, xcb_change_keyboard_mapping_checked(c, 1, *spare, 2, unbound))) {
    std::free(error);
    return fail("cannot unbind a borrowed keycode");
  }
  return ok();
}

Result<void> type_keysym(InputPort& port, KeySym keysym) {
  Result<KeyboardMapping> mapping = fetch_keyboard_mapping(port.connection);
  if (!mapping) return fail(with_context("cannot type", std::move(mapping).error()));
  std::optional<KeyStroke> stroke = find_key(*mapping, keysym);
  if (stroke && stroke->shift && mapping->shift_keys.empty()) stroke.reset();
  if (!stroke) return type_on_borrowed_key(port, *mapping, keysym);
  // Shift goes down and up around the key in one batch, with nothing between
  // that could return early and leave it held.
  if (stroke->shift) fake_input(port, XCB_KEY_PRESS, mapping->shift_keys.front());
  tap_key(port, stroke->keycode);
  if (stroke->shift) fake_input(port, XCB_KEY_RELEASE, mapping->shift_keys.front());
  return still_connected(port);
}

std::int16_t clamp_to_protocol(std::int32_t v) {
  return static_cast<std::int16_t>(
      std::clamp<std::int32_t>(v, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()));
}

std::uint8_t button_number(PointerButton button) {
  switch (button) {
    case PointerButton::middle: return 2;
    case PointerButton::right: return 3;
    case PointerButton::left: break;
  }
  return 1;
}

KeySym named_keysym(NamedKey key) {
  switch (key) {
    case NamedKey::tab: return XK_Tab;
    case NamedKey::escape: return XK_Escape;
    case NamedKey::backspace: return XK_BackSpace;
    case NamedKey::enter: break;
  }
  return XK_Return;
}

}  // namespace

Result<InputFacility> open_input() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return fail("no X display: DISPLAY is not set");
  if (t_port) {
    discard_events(t_port->connection);
    if (t_port->display != display || xcb_connection_has_error(t_port->connection)) t_port.reset();
  }
  if (!t_port) {
    Result<std::unique_ptr<InputPort>> port = connect_port(display);
    if (!port) return fail(std::move(port).error());
    t_port = std::move(*port);
  }
  return InputFacility{t_port.get()};
}

Result<void> move_pointer(InputFacility& input, std::int32_t x, std::int32_t y) {
  if (input.port == nullptr) return fail("input is not open");
  // The protocol carries root coordinates as 16-bit values.
  fake_input(*input.port, XCB_MOTION_NOTIFY, 0 /* absolute */, clamp_to_protocol(x), clamp_to_protocol(y));
  return still_connected(*input.port);
}

Result<void> post_button(InputFacility& input, PointerButton button, ButtonAction action) {
  if (input.port == nullptr) return fail("input is not open");
  std::uint8_t number = button_number(button);
  // X clients count clicks by the press times; a click's press and release go
  // out together, so two clicks in a row are milliseconds apart.
  if (action != ButtonAction::release) fake_input(*input.port, XCB_BUTTON_PRESS, number);
  if (action != ButtonAction::press) fake_input(*input.port, XCB_BUTTON_RELEASE, number);
  return still_connected(*input.port);
}

Result<void> click_key(InputFacility& input, NamedKey key) {
  if (input.port == nullptr) return fail("input is not open");
  return type_keysym(*input.port, named_keysym(key));
}

Result<void> enter_text(InputFacility& input, std::string_view text) {
  if (input.port == nullptr) return fail("input is not open");
  Result<void> outcome = ok();
  for (char byte : text) {
    std::optional<KeySym> keysym = keysym_for_ascii(byte);
    if (!keysym) continue;
    Result<void> typed = type_keysym(*input.port, *keysym);
    if (!typed && outcome) outcome = std::move(typed);
  }
  return outcome;
}

void close_input(InputFacility& input) {
  if (input.port == nullptr) return;
  // A round trip rather than a bare flush: the events have been posted when
  // this returns, and a dead connection is noticed before the next opening.
  if (!sync(input.port->connection) && t_port.get() == input.port) t_port.reset();
  input.port = nullptr;
}

}  // namespace veltrok
