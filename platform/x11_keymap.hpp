#pragma once
// The core keyboard mapping of an X server, as far as typing needs it: where a
// keysym sits (and whether Shift reaches it), and which keycodes are free to
// borrow for a keysym that the layout lacks.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.hpp"

namespace veltrok {

using KeySym = std::uint32_t;

inline constexpr KeySym kNoSymbol = 0;

struct KeyboardMapping {
  xcb_keycode_t min_keycode = 8;
  std::uint8_t keysyms_per_keycode = 0;
  // keysyms_per_keycode entries for each keycode from min_keycode on.
  std::vector<KeySym> keysyms;
  // Keycodes bound to the Shift modifier.
  std::vector<xcb_keycode_t> shift_keys;
  // Keycodes bound to any modifier: never borrowed.
  std::vector<xcb_keycode_t> modifier_keys;
};

// Fetches the current mapping (two round trips).
Result<KeyboardMapping> fetch_keyboard_mapping(xcb_connection_t* connection);

struct KeyStroke {
  xcb_keycode_t keycode = 0;
  bool shift = false;
};

// A key that produces `keysym` in the first group, unshifted if any key does,
// else with Shift. Reads an empty second column the way the core protocol
// does: a letter then gives its capital, anything else itself.
std::optional<KeyStroke> find_key(const KeyboardMapping& mapping, KeySym keysym);

// A keycode with no symbol at all and no modifier role, the highest first.
std::optional<xcb_keycode_t> find_spare_keycode(const KeyboardMapping& mapping);

// The keysym that enters one ASCII byte: printable characters are their own
// keysyms; backspace, tab, newline, carriage return and escape are the keys
// that produce them. Other control bytes and non-ASCII bytes have none.
std::optional<KeySym> keysym_for_ascii(char byte);

}  // namespace veltrok
