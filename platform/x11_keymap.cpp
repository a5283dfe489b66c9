#include "platform/x11_keymap.hpp"

#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/xcb_reply.hpp"

namespace veltrok {
namespace {

// Lower and upper case of a keysym, for the protocol's reading of an empty
// second column. Only the ASCII letters are converted: the keysyms looked up
// here are ASCII or function keys, and no other keysym converts to either.
std::pair<KeySym, KeySym> ascii_case_pair(KeySym keysym) {
  if (keysym >= XK_a && keysym <= XK_z) return {keysym, keysym - (XK_a - XK_A)};
  if (keysym >= XK_A && keysym <= XK_Z) return {keysym + (XK_a - XK_A), keysym};
  return {keysym, keysym};
}

// The keysym at `level` (0 or 1) of the first group of one keycode's entries.
KeySym group1_keysym(const KeySym* entries, int per_keycode, int level) {
  KeySym first = per_keycode > 0 ? entries[0] : kNoSymbol;
  KeySym second = per_keycode > 1 ? entries[1] : kNoSymbol;
  if (second != kNoSymbol) return level == 0 ? first : second;
  auto [lower, upper] = ascii_case_pair(first);
  return level == 0 ? lower : upper;
}

}  // namespace

Result<KeyboardMapping> fetch_keyboard_mapping(xcb_connection_t* connection) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  if (setup == nullptr) return fail("no X connection setup");
  KeyboardMapping mapping;
  mapping.min_keycode = setup->min_keycode;
  auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);

  auto keyboard_cookie = xcb_get_keyboard_mapping(connection, setup->min_keycode, count);
  auto modifier_cookie = xcb_get_modifier_mapping(connection);
  XcbReply<xcb_get_keyboard_mapping_reply_t> keyboard(
      xcb_get_keyboard_mapping_reply(connection, keyboard_cookie, nullptr));
  XcbReply<xcb_get_modifier_mapping_reply_t> modifiers(
      xcb_get_modifier_mapping_reply(connection, modifier_cookie, nullptr));
  if (!keyboard) return fail("cannot read the keyboard mapping");
  if (!modifiers) return fail("cannot read the modifier mapping");

  mapping.keysyms_per_keycode = keyboard->keysyms_per_keycode;
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(keyboard.get());
  int length = xcb_get_keyboard_mapping_keysyms_length(keyboard.get());
  mapping.keysyms.assign(keysyms, keysyms + length);

  const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(modifiers.get());
  int per_modifier = modifiers->keycodes_per_modifier;
  for (int i = 0; i < 8 * per_modifier; ++i) {
    if (keycodes[i] == 0) continue;
    mapping.modifier_keys.push_back(keycodes[i]);
    if (i < per_modifier) mapping.shift_keys.push_back(keycodes[i]);  // row 0 is Shift
  }
  return mapping;
}

std::optional<KeyStroke> find_key(const KeyboardMapping& mapping, KeySym keysym) {
  int per = mapping.keysyms_per_keycode;
  if (per == 0 || keysym == kNoSymbol) return std::nullopt;
  std::size_t keycodes = mapping.keysyms.size() / static_cast<std::size_t>(per);
  for (int level = 0; level < 2; ++level) {
    for (std::size_t i = 0; i < keycodes; ++i) {
      if (group1_keysym(&mapping.keysyms[i * static_cast<std::size_t>(per)], per, level) == keysym) {
        return KeyStroke{static_cast<xcb_keycode_t>(mapping.min_keycode + i), level == 1};
      }
    }
  }
  return std::nullopt;
}

std::optional<xcb_keycode_t> find_spare_keycode(const KeyboardMapping& mapping) {
  auto per = static_cast<std::size_t>(mapping.keysyms_per_keycode);
  if (per == 0) return std::nullopt;
  for (std::size_t i = mapping.keysyms.size() / per; i-- > 0;) {
    auto first = mapping.keysyms.begin() + static_cast<std::ptrdiff_t>(i * per);
    if (std::any_of(first, first + static_cast<std::ptrdiff_t>(per), [](KeySym k) { return k != kNoSymbol; })) {
      continue;
    }
    auto keycode = static_cast<xcb_keycode_t>(mapping.min_keycode + i);
    if (std::find(mapping.modifier_keys.begin(), mapping.modifier_keys.end(), keycode) != mapping.modifier_keys.end()) {
      continue;
    }
    return keycode;
  }
  return std::nullopt;
}

std::optional<KeySym> keysym_for_ascii(char byte) {
  auto c = static_cast<unsigned char>(byte);
  if (c >= 0x20 && c <= 0x7e) return KeySym{c};  // Latin-1 keysyms are the character codes
  switch (c) {
    case '\b': return KeySym{XK_BackSpace};
    case '\t': return KeySym{XK_Tab};
    case '\n':
    case '\r': return KeySym{XK_Return};
    case 0x1b: return KeySym{XK_Escape};
    default: return std::nullopt;
  }
}

}  // namespace veltrok
