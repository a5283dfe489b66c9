#pragma once

#include <cstdint>

namespace veltrok {

// Width and height in pixels (or pointer units, for a screen size).
struct PixelSize {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

}  // namespace veltrok
