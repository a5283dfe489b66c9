// The vector kernels are compiled once per instruction set by Highway and
// picked at run time, so one binary uses AVX-512 or AVX2 where present and
// SSE elsewhere.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "agent/scale.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "agent/scale.hpp"

HWY_BEFORE_NAMESPACE();
namespace veltrok {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// out[x] = sum over taps of (src_k[x] << 8) * w_k >> 16: the source rows'
// bytes blended into 8.8 fixed point.
void vertical_pass(const std::uint8_t* const* rows, const std::uint16_t* weights, std::size_t taps,
                   std::size_t count, std::uint16_t* out) {
  const hn::ScalableTag<std::uint16_t> d16;
  const hn::Rebind<std::uint8_t, decltype(d16)> d8;
  const std::size_t n = hn::Lanes(d16);
  std::size_t x = 0;
  for (; x + 2 * n <= count; x += 2 * n) {
    auto acc0 = hn::Zero(d16);
    auto acc1 = hn::Zero(d16);
    for (std::size_t k = 0; k < taps; ++k) {
      const auto w = hn::Set(d16, weights[k]);
      const auto v0 = hn::ShiftLeft<8>(hn::PromoteTo(d16, hn::LoadU(d8, rows[k] + x)));
      const auto v1 = hn::ShiftLeft<8>(hn::PromoteTo(d16, hn::LoadU(d8, rows[k] + x + n)));
      acc0 = hn::Add(acc0, hn::MulHigh(v0, w));
      acc1 = hn::Add(acc1, hn::MulHigh(v1, w));
    }
    hn::StoreU(acc0, d16, out + x);
    hn::StoreU(acc1, d16, out + x + n);
  }
  for (; x < count; ++x) {
    std::uint32_t acc = 0;
    for (std::size_t k = 0; k < taps; ++k) acc += (std::uint32_t{rows[k][x]} << 8) * weights[k] >> 16;
    out[x] = static_cast<std::uint16_t>(acc);
  }
}

void horizontal_tail(const std::uint16_t* row, const std::uint32_t* first, const std::uint16_t* lanes,
                     std::size_t taps, std::size_t from, std::size_t width, std::uint8_t* dst) {
  for (std::size_t x = from; x < width; ++x) {
    const std::uint16_t* src = row + std::size_t{first[x]} * 4;
    const std::uint16_t* w = lanes + x * taps * 4;
    for (std::size_t c = 0; c < 4; ++c) {
      std::uint32_t acc = 0;
      for (std::size_t k = 0; k < taps; ++k) acc += std::uint32_t{src[k * 4 + c]} * w[k * 4 + c] >> 16;
      dst[x * 4 + c] = static_cast<std::uint8_t>((acc + 128) >> 8);
    }
  }
}

#if HWY_TARGET == HWY_SCALAR
void horizontal_pass(const std::uint16_t* row, const std::uint32_t* first, const std::uint16_t* lanes,
                     std::size_t taps, std::size_t width, std::uint8_t* dst) {
  horizontal_tail(row, first, lanes, taps, 0, width, dst);
}
#else
// One output row from the blended row: two pixels at a time, two taps (one
// 128-bit load of two pixels) per step.
void horizontal_pass(const std::uint16_t* row, const std::uint32_t* first, const std::uint16_t* lanes,
                     std::size_t taps, std::size_t width, std::uint8_t* dst) {
  const hn::Full128<std::uint16_t> d;
  const hn::Full128<std::int16_t> di;
  const hn::Full64<std::uint8_t> d8;
  const auto half = hn::Set(d, 128);
  auto pixel = [&](std::size_t x) {
    const std::uint16_t* src = row + std::size_t{first[x]} * 4;
    const std::uint16_t* w = lanes + x * taps * 4;
    auto acc = hn::Zero(d);
    for (std::size_t k = 0; k < taps; k += 2) {
      acc = hn::Add(acc, hn::MulHigh(hn::LoadU(d, src + k * 4), hn::LoadU(d, w + k * 4)));
    }
    return acc;  // lanes 0-3: even taps, lanes 4-7: odd taps
  };
  std::size_t x = 0;
  for (; x + 2 <= width; x += 2) {
    const auto a = pixel(x);
    const auto b = pixel(x + 1);
    auto sum = hn::Add(hn::ConcatLowerLower(d, b, a), hn::ConcatUpperUpper(d, b, a));
    sum = hn::ShiftRight<8>(hn::Add(sum, half));
    hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di, sum)), d8, dst + x * 4);
  }
  horizontal_tail(row, first, lanes, taps, x, width, dst);
}
#endif

}  // namespace HWY_NAMESPACE
}  // namespace veltrok
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace veltrok {

HWY_EXPORT(vertical_pass);
HWY_EXPORT(horizontal_pass);

namespace {

// Tent weights of output `i`, renormalised over the taps inside the image.
// Returns the first source index; `out` gets one weight per tap from there.
std::uint32_t tent(std::uint32_t source, std::uint32_t target, std::uint32_t i, std::vector<double>& out) {
  const double ratio = static_cast<double>(source) / target;
  const double radius = std::max(1.0, ratio);
  const double centre = (i + 0.5) * ratio;
  const auto lo = static_cast<std::int64_t>(std::floor(centre - radius - 0.5));
  const auto hi = static_cast<std::int64_t>(std::ceil(centre + radius - 0.5));
  out.clear();
  std::int64_t start = -1;
  double total = 0;
  for (std::int64_t j = std::max<std::int64_t>(lo, 0); j <= std::min<std::int64_t>(hi, source - 1); ++j) {
    const double w = 1.0 - std::abs(j + 0.5 - centre) / radius;
    if (w <= 0) {
      if (start >= 0) break;
      continue;
    }
    if (start < 0) start = j;
    out.push_back(w);
    total += w;
  }
  for (double& w : out) w /= total;
  return static_cast<std::uint32_t>(start);
}

// Rounds weights to 16-bit fractions that add up to exactly 65536 (or as near
// as a single 65535 allows), so that flat areas keep their value.
void quantise(const std::vector<double>& w, std::uint16_t* out) {
  std::int64_t sum = 0;
  std::size_t biggest = 0;
  std::vector<std::int64_t> q(w.size());
  for (std::size_t k = 0; k < w.size(); ++k) {
    q[k] = std::llround(w[k] * 65536.0);
    sum += q[k];
    if (w[k] > w[biggest]) biggest = k;
  }
  q[biggest] += 65536 - sum;
  for (std::size_t k = 0; k < w.size(); ++k) out[k] = static_cast<std::uint16_t>(std::clamp<std::int64_t>(q[k], 0, 65535));
}

AxisWeights axis_weights(std::uint32_t source, std::uint32_t target, std::uint32_t multiple) {
  AxisWeights a;
  a.source = source;
  a.target = target;
  std::vector<std::vector<double>> all(target);
  std::vector<std::uint32_t> starts(target);
  std::uint32_t taps = 1;
  for (std::uint32_t i = 0; i < target; ++i) {
    starts[i] = tent(source, target, i, all[i]);
    taps = std::max<std::uint32_t>(taps, static_cast<std::uint32_t>(all[i].size()));
  }
  taps = (taps + multiple - 1) / multiple * multiple;
  a.taps = std::min(taps, source);
  a.first.resize(target);
  a.weights.assign(std::size_t{target} * a.taps, 0);
  for (std::uint32_t i = 0; i < target; ++i) {
    // Shift the window left near the far edge so every load stays inside the
    // row; the extra taps weigh zero.
    const std::uint32_t first = std::min(starts[i], source - a.taps);
    a.first[i] = first;
    quantise(all[i], &a.weights[std::size_t{i} * a.taps + (starts[i] - first)]);
  }
  return a;
}

}  // namespace

ScalePlan make_scale_plan(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t dst_width,
                          std::uint32_t dst_height) {
  ScalePlan plan;
  plan.columns = axis_weights(src_width, dst_width, 2);
  plan.rows = axis_weights(src_height, dst_height, 1);
  plan.column_lanes.resize(plan.columns.weights.size() * 4);
  for (std::size_t k = 0; k < plan.columns.weights.size(); ++k) {
    std::fill_n(&plan.column_lanes[k * 4], 4, plan.columns.weights[k]);
  }
  plan.row_buffer.assign(std::size_t{src_width} * 4, 0);
  return plan;
}

namespace {

template <class Vertical, class Horizontal>
void scale_with(ScalePlan& plan, const BgrxImage& src, std::uint8_t* dst, Vertical vertical, Horizontal horizontal) {
  const AxisWeights& rows = plan.rows;
  const AxisWeights& cols = plan.columns;
  std::vector<const std::uint8_t*>& taps = plan.row_pointers;
  taps.resize(rows.taps);
  const std::size_t row_bytes = std::size_t{src.width} * 4;
  for (std::uint32_t y = 0; y < rows.target; ++y) {
    for (std::uint32_t k = 0; k < rows.taps; ++k) taps[k] = src.pixels + (std::size_t{rows.first[y]} + k) * src.stride;
    vertical(taps.data(), &rows.weights[std::size_t{y} * rows.taps], rows.taps, row_bytes, plan.row_buffer.data());
    horizontal(plan.row_buffer.data(), cols.first.data(), plan.column_lanes.data(), cols.taps, cols.target,
               dst + std::size_t{y} * cols.target * 4);
  }
}

void vertical_scalar(const std::uint8_t* const* rows, const std::uint16_t* weights, std::size_t taps,
                     std::size_t count, std::uint16_t* out) {
  for (std::size_t x = 0; x < count; ++x) {
    std::uint32_t acc = 0;
    for (std::size_t k = 0; k < taps; ++k) acc += (std::uint32_t{rows[k][x]} << 8) * weights[k] >> 16;
    out[x] = static_cast<std::uint16_t>(acc);
  }
}

void horizontal_scalar(const std::uint16_t* row, const std::uint32_t* first, const std::uint16_t* lanes,
                       std::size_t taps, std::size_t width, std::uint8_t* dst) {
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint16_t* src = row + std::size_t{first[x]} * 4;
    const std::uint16_t* w = lanes + x * taps * 4;
    for (std::size_t c = 0; c < 4; ++c) {
      std::uint32_t acc = 0;
      for (std::size_t k = 0; k < taps; ++k) acc += std::uint32_t{src[k * 4 + c]} * w[k * 4 + c] >> 16;
      dst[x * 4 + c] = static_cast<std::uint8_t>((acc + 128) >> 8);
    }
  }
}

}  // namespace

void scale_bgrx(ScalePlan& plan, const BgrxImage& src, std::uint8_t* dst) {
  scale_with(plan, src, dst, HWY_DYNAMIC_DISPATCH(vertical_pass), HWY_DYNAMIC_DISPATCH(horizontal_pass));
}

void scale_bgrx_scalar(ScalePlan& plan, const BgrxImage& src, std::uint8_t* dst) {
  scale_with(plan, src, dst, vertical_scalar, horizontal_scalar);
}

}  // namespace veltrok
#endif  // HWY_ONCE
