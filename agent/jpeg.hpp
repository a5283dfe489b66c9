#pragma once
// Baseline JPEG (4:2:0) straight from BGRX, with a compressor and an output
// buffer kept per thread, so encoding a frame allocates nothing.

#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "platform/screen.hpp"

namespace veltrok {

inline constexpr int kJpegQuality = 75;

// The encoded image, in a buffer of the calling thread that the next encode
// on this thread overwrites.
Result<std::span<const std::uint8_t>> encode_jpeg(const BgrxImage& image, int quality = kJpegQuality);

}  // namespace veltrok
