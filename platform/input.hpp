#pragma once
// The synthetic-input seam: posts pointer, button and key events through the
// operating system as though they came from local devices. Each port (X11
// here) defines InputPort and these functions; callers see only the record.
//
// An opening is cheap to make and meant to live for one event. Nothing that
// one opening does carries over to the next, except what the system itself
// remembers: a button pressed with ButtonAction::press stays down until it is
// released. Keys that an operation presses for its own purposes (a Shift, a
// borrowed keycode) are released and restored before it returns.

#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace veltrok {

enum class PointerButton { left, middle, right };

enum class ButtonAction { press, release, click };

enum class NamedKey { enter, tab, escape, backspace };

// The port's connection; defined by each port.
struct InputPort;

// One opening of the facility. Borrowed: the port may keep its connection for
// later openings on the same thread.
struct InputFacility {
  InputPort* port = nullptr;
};

// Connects to the system's input facility and checks that synthetic events can
// be posted. On X11: connects to $DISPLAY and requires the XTEST extension;
// there is no permission to ask for.
Result<InputFacility> open_input();

// Moves the pointer to absolute coordinates of the whole screen, origin top
// left. Coordinates beyond what the system can express are clamped to it.
Result<void> move_pointer(InputFacility& input, std::int32_t x, std::int32_t y);

// Press and release act at the current pointer position; a click is both.
// Two clicks of one button in a row are close enough together to count as a
// double click.
Result<void> post_button(InputFacility& input, PointerButton button, ButtonAction action);

// Presses and releases the key.
Result<void> click_key(InputFacility& input, NamedKey key);

// Enters the characters themselves, whatever the keyboard layout. The X11 port
// enters ASCII: printable characters, and "\b", "\t", "\n", "\r" and ESC as
// the keys that produce them; other bytes are skipped.
Result<void> enter_text(InputFacility& input, std::string_view text);

// Makes sure everything posted has reached the system and ends the opening.
void close_input(InputFacility& input);

}  // namespace veltrok
