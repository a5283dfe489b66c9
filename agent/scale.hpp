#pragma once
// Shrinking BGRX images with a triangle (tent) filter whose radius grows with
// the reduction ratio, so that every source pixel contributes and fine
// patterns average out instead of aliasing. Separable: a vertical pass into
// one 16-bit row, then a horizontal pass into the output row.
//
// Fixed point throughout: weights are 16-bit fractions (sum 65536), the row
// between the passes keeps 8 fraction bits. The vectorised path and the
// scalar one compute exactly the same numbers.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/screen.hpp"

namespace veltrok {

// The filter: output i of an axis is centred on source position
// (i + 0.5) * source / target; source pixel j (centre j + 0.5) weighs
// max(0, 1 - distance / radius) with radius = max(1, source / target). Taps
// outside the image are dropped and the others renormalised.
//
// Weights of one axis: for output i, `taps` consecutive source indices from
// `first[i]`, weights `weights[i * taps + k]` (zero where padding).
struct AxisWeights {
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  std::uint32_t taps = 0;
  std::vector<std::uint32_t> first;
  std::vector<std::uint16_t> weights;
};

// Everything that depends only on the two sizes, computed once per size.
struct ScalePlan {
  AxisWeights columns;  // taps padded to an even count, first + taps <= source
  AxisWeights rows;
  // Column weights repeated for the 4 channels, as the vector path reads them.
  std::vector<std::uint16_t> column_lanes;
  std::vector<std::uint16_t> row_buffer;  // one source row after the vertical pass
  std::vector<const std::uint8_t*> row_pointers;
};

// Builds the plan; `target` sizes must be at least 1 and at most the source
// sizes, and the source must be at least 2 pixels wide.
ScalePlan make_scale_plan(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t dst_width,
                          std::uint32_t dst_height);

// Scales `src` (the plan's source size) into `dst`, dst_width * 4 bytes a row.
void scale_bgrx(ScalePlan& plan, const BgrxImage& src, std::uint8_t* dst);

// The same arithmetic without vector instructions: the reference the vector
// path is checked against.
void scale_bgrx_scalar(ScalePlan& plan, const BgrxImage& src, std::uint8_t* dst);

}  // namespace veltrok
