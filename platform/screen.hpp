#pragma once
// The screen capture seam: the four operations the frame pipeline needs from
// the operating system, as a record of functions so that each OS port (and a
// test) supplies its own. The X11 port lives in x11_screen.cpp.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/pixel_size.hpp"
#include "base/result.hpp"

namespace veltrok {

// Identifies one display for the life of the display server connection.
// On X11: the name atom of a RandR monitor.
using DisplayId = std::uint32_t;

// A borrowed image, 4 bytes a pixel in memory order B, G, R, X (the X byte is
// padding, never alpha), rows top to bottom `stride` bytes apart.
struct BgrxImage {
  const std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
};

struct ScreenFacility {
  // Active displays, the main one first. May fail.
  std::function<Result<std::vector<DisplayId>>()> list_displays;
  // Everything shown on the display, in physical pixels. The image lives in
  // a buffer owned by the calling thread and stays valid until that thread's
  // next capture.
  std::function<Result<BgrxImage>(DisplayId)> capture_display;
  // Physical pixels per pointer unit; nullopt when the system cannot tell.
  std::function<std::optional<float>(DisplayId)> scale_factor;
  // Size in pointer units; nullopt when the system cannot tell.
  std::function<std::optional<PixelSize>(DisplayId)> display_size;
  // Optional shortcut: true only when the display's geometry is the same and
  // nothing on it has been drawn since this thread's last successful capture
  // of it, so a new capture would give the same pixels. May be empty.
  std::function<bool(DisplayId)> unchanged_since_last_capture;
};

// The facility of the system this program runs on (X11 here).
const ScreenFacility& system_screen();

}  // namespace veltrok
