#include "agent/signature.hpp"

#include <algorithm>

namespace veltrok {

std::uint64_t frame_signature(const BgrxImage& image) {
  const std::uint64_t width = image.width;
  const std::uint64_t n = width * image.height * 3;
  const std::uint64_t step = std::max<std::uint64_t>(n / 4096, 17);
  // R, G, B of RGB are bytes 2, 1, 0 of a BGRX pixel.
  constexpr std::uint8_t kOffset[3] = {2, 1, 0};
  std::uint64_t hash = kFnvOffsetBasis;
  for (std::uint64_t i = 0; i < n; i += step) {
    const std::uint64_t pixel = i / 3;
    const std::uint64_t row = pixel / width;
    const std::uint64_t column = pixel % width;
    hash ^= image.pixels[row * image.stride + column * 4 + kOffset[i % 3]];
    hash *= kFnvPrime;
  }
  return hash ^ n;
}

}  // namespace veltrok
