#pragma once
// The change signature: a 64-bit FNV-1a hash over a sparse, evenly spaced
// sample of the frame's RGB bytes, XOR their count. A still screen gives the
// same value; a change that touches no sampled byte goes unnoticed, which is
// the price of reading only a few thousand bytes per frame.

#include <cstdint>

#include "platform/screen.hpp"

namespace veltrok {

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// The signature of the image as packed RGB (3 bytes a pixel, rows without
// gaps), read straight from its BGRX layout: RGB byte i is channel i % 3 of
// pixel i / 3.
std::uint64_t frame_signature(const BgrxImage& image);

}  // namespace veltrok
