#pragma once
// Replays one of the technician's input messages on this machine.

#include <nlohmann/json.hpp>

#include <cstdint>

#include "base/pixel_size.hpp"

namespace veltrok {

// Posts the pointer move, button or key that `message` describes, mapping its
// position from frame pixels onto the screen. Blocks until the events have been
// posted. Anything that cannot be read or posted is skipped without a word.
void apply_input(const nlohmann::json& message, PixelSize frame_size, PixelSize screen_size);

// One coordinate in frame pixels mapped onto the screen: scaled by
// screen / frame when both are non-zero, rounded to nearest with halves away
// from zero, saturated to the 32-bit range. `frame_pixels` must not be NaN.
std::int32_t map_coordinate(double frame_pixels, std::uint32_t frame_extent, std::uint32_t screen_extent);

}  // namespace veltrok
