/*
 * Checks the BGRX downscaler from agent/scale.hpp. Each parameterized case builds a padded test
 * image and requires the vector path to match the scalar path byte for byte. Both must also stay
 * within one level of a plain double-precision tent filter computed here. Further tests pin the
 * averaging of fine stripes, the preservation of flat colour and the reuse of one ScalePlan across
 * images. Images are stored row by row with a stride that may exceed four bytes a pixel, so a read
 * past a row's end changes the result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "agent/scale.hpp"

namespace veltrok {
namespace {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> bytes;
  BgrxImage view() const { return BgrxImage{bytes.data(), width, height, stride}; }
  std::uint8_t at(std::uint32_t x, std::uint32_t y, int c) const { return bytes[y * stride + x * 4 + c]; }
};

// `padding` extra bytes a row, filled with a value no pattern uses, so that a
// scaler reading past the row shows.
Image make_image(std::uint32_t w, std::uint32_t h, std::size_t padding,
                 const std::function<std::uint8_t(std::uint32_t, std::uint32_t, int)>& value) {
  // The whole buffer is filled with 0xA5 first, and only the padding keeps that value.
  Image img{w, h, std::size_t{w} * 4 + padding, {}};
  img.bytes.assign(img.stride * h, 0xA5);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) img.bytes[y * img.stride + x * 4 + c] = value(x, y, c);
  return img;
}

// The filter written down as plainly as possible, in double precision: tent
// of radius max(1, ratio) around each output centre, taps outside the image
// dropped, the rest normalised; rows then columns, rounded only at the end.
std::vector<std::pair<std::uint32_t, double>> reference_taps(std::uint32_t source, std::uint32_t target,
                                                             std::uint32_t i) {
  const double ratio = double(source) / target;
  // A radius of at least 1 keeps neighbours blended even when the image is not shrunk.
  const double radius = std::max(1.0, ratio);
  // For source 3840, target 1920 and i = 5: ratio 2, radius 2, centre 11. Sources 9 to 12 get
  // weights 0.25, 0.75, 0.75 and 0.25, which total 2 and become 1/8, 3/8, 3/8 and 1/8.
  const double centre = (i + 0.5) * ratio;
  std::vector<std::pair<std::uint32_t, double>> taps;
  double total = 0;
  for (std::uint32_t j = 0; j < source; ++j) {
    const double w = 1.0 - std::abs(j + 0.5 - centre) / radius;
    if (w > 0) {
      taps.emplace_back(j, w);
      total += w;
    }
  }
  // Taps beyond the edges never enter the loop, so normalising brings the edge weights back to a
  // sum of 1.
  for (auto& t : taps) t.second /= total;
  return taps;
}

// A separable filter: the vertical pass gives src.width × h values, and the horizontal pass then
// gives w × h. Nothing is rounded between the passes.
std::vector<double> reference_scale(const Image& src, std::uint32_t w, std::uint32_t h) {
  std::vector<double> rows(std::size_t{src.width} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto taps = reference_taps(src.height, h, y);
    for (std::uint32_t x = 0; x < src.width; ++x)
      for (int c = 0; c < 4; ++c) {
        double v = 0;
        for (auto [j, wt] : taps) v += wt * src.at(x, j, c);
        rows[(std::size_t{y} * src.width + x) * 4 + c] = v;
      }
  }
  std::vector<double> out(std::size_t{w} * h * 4);
  for (std::uint32_t x = 0; x < w; ++x) {
    const auto taps = reference_taps(src.width, w, x);
    for (std::uint32_t y = 0; y < h; ++y)
      for (int c = 0; c < 4; ++c) {
        double v = 0;
        for (auto [j, wt] : taps) v += wt * rows[(std::size_t{y} * src.width + j) * 4 + c];
        out[(std::size_t{y} * w + x) * 4 + c] = v;
      }
  }
  return out;
}

struct ScaleCase {
  std::string name;
  std::uint32_t src_w, src_h, dst_w, dst_h;
  std::size_t padding;
  std::function<std::uint8_t(std::uint32_t, std::uint32_t, int)> pattern;
};

// A deterministic value per pixel and channel from integer mixing, taking the top 8 bits, so
// failures reproduce.
std::uint8_t noise(std::uint32_t x, std::uint32_t y, int c) {
  std::uint32_t v = x * 374761393u + y * 668265263u + static_cast<std::uint32_t>(c) * 2246822519u;
  v = (v ^ (v >> 13)) * 1274126177u;
  return static_cast<std::uint8_t>(v >> 24);
}

const std::vector<ScaleCase>& scale_cases() {
  // The cases cover exact halving, a 4:3 ratio, a one-pixel shrink, a ratio of about 2.67, a
  // single row and rows with 4 or 12 padding bytes.
  static const std::vector<ScaleCase> cases = {
      // Two-pixel stripes halved: a triangle gives 64 and 191, a box 0 and 255.
      {"vertical_stripes_2x", 3840, 24, 1920, 12, 0,
       [](std::uint32_t x, std::uint32_t, int) -> std::uint8_t { return (x / 2) % 2 ? 255 : 0; }},
      {"horizontal_stripes_2x", 16, 2160, 8, 1080, 0,
       [](std::uint32_t, std::uint32_t y, int) -> std::uint8_t { return (y / 2) % 2 ? 255 : 0; }},
      {"checkerboard_2560_to_1920", 2560, 48, 1920, 36, 0,
       [](std::uint32_t x, std::uint32_t y, int) -> std::uint8_t { return (x + y) % 2 ? 255 : 0; }},
      {"noise_barely_shrunk", 1921, 37, 1920, 36, 12, noise},
      {"noise_5k_wide", 5120, 30, 1920, 11, 4, noise},
      {"noise_4k_rows", 3840, 64, 1920, 32, 0, noise},
      {"single_row", 3000, 1, 1920, 1, 0, noise},
  };
  return cases;
}

class ScaleTest : public ::testing::TestWithParam<ScaleCase> {};

// The vector path gives exactly the scalar path's bytes, and both stay within
// one level of the exact filter on every channel.
TEST_P(ScaleTest, MatchesReferenceFilter) {
  const ScaleCase& tc = GetParam();
  const Image src = make_image(tc.src_w, tc.src_h, tc.padding, tc.pattern);
  ScalePlan plan = make_scale_plan(tc.src_w, tc.src_h, tc.dst_w, tc.dst_h);
  std::vector<std::uint8_t> fast(std::size_t{tc.dst_w} * tc.dst_h * 4);
  std::vector<std::uint8_t> scalar(fast.size());
  scale_bgrx(plan, src.view(), fast.data());
  scale_bgrx_scalar(plan, src.view(), scalar.data());
  ASSERT_EQ(fast, scalar);

  const std::vector<double> ref = reference_scale(src, tc.dst_w, tc.dst_h);
  double worst = 0;
  // The reference is rounded before the comparison, so the tolerance counts whole levels.
  for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(fast[i] - std::round(ref[i])));
  EXPECT_LE(worst, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Patterns, ScaleTest, ::testing::ValuesIn(scale_cases()),
                         [](const ::testing::TestParamInfo<ScaleCase>& param_info) { return param_info.param.name; });

TEST(Scale, StripesAverageAsATriangle) {
  const Image src = make_image(3840, 8, 0, [](std::uint32_t x, std::uint32_t, int) -> std::uint8_t {
    return (x / 2) % 2 ? 255 : 0;
  });
  ScalePlan plan = make_scale_plan(3840, 8, 1920, 4);
  std::vector<std::uint8_t> out(1920 * 4 * 4);
  scale_bgrx(plan, src.view(), out.data());
  // Output x covers source 2x-1 .. 2x+2 with weights 1/8, 3/8, 3/8, 1/8.
  for (std::uint32_t x = 1; x < 1919; ++x) {
    // For x = 1, sources 1 to 4 hold 0, 255, 255 and 0, giving 6/8 × 255 = 191.25 and so 191. For
    // x = 2 the sources are 255, 0, 0, 255, giving 63.75 and so 64. The first and last columns are
    // skipped because their edge taps are dropped.
    const int expected = x % 2 ? 191 : 64;
    // Row 2, channel 1.
    EXPECT_NEAR(out[(2 * 1920 + x) * 4 + 1], expected, 1) << "x=" << x;
  }
}

TEST(Scale, FlatImageKeepsItsValue) {
  // Odd sizes give ratios that are not whole numbers. Normalised weights sum to 1, so every pixel
  // must keep its value.
  const Image src = make_image(2561, 1441, 0, [](std::uint32_t, std::uint32_t, int c) -> std::uint8_t {
    return static_cast<std::uint8_t>(c == 3 ? 0 : 255 - 70 * c);
  });
  ScalePlan plan = make_scale_plan(2561, 1441, 1920, 1080);
  std::vector<std::uint8_t> out(1920 * 1080 * 4);
  scale_bgrx(plan, src.view(), out.data());
  // i % 4 picks the channel from the first source pixel, since all pixels are equal.
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], src.bytes[i % 4]) << "byte " << i;
}

// The plan's buffers are reused: a second image through the same plan gives
// the same result as a fresh plan.
TEST(Scale, PlanIsReusable) {
  const Image a = make_image(2560, 20, 0, noise);
  // Swapping x and y gives different content of the same size.
  const Image b = make_image(2560, 20, 0, [](std::uint32_t x, std::uint32_t y, int c) { return noise(y, x, c); });
  ScalePlan plan = make_scale_plan(2560, 20, 1920, 15);
  std::vector<std::uint8_t> first(1920 * 15 * 4), second(first.size()), fresh(first.size());
  scale_bgrx(plan, a.view(), first.data());
  scale_bgrx(plan, b.view(), second.data());
  ScalePlan other = make_scale_plan(2560, 20, 1920, 15);
  scale_bgrx(other, b.view(), fresh.data());
  EXPECT_EQ(second, fresh);
  // Shows the second image really differed, so the equality above is not trivial.
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace veltrok
