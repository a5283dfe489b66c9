/*
 * Checks map_coordinate, which turns a position in frame pixels into screen pixels, against a
 * table of cases. The table expects the position scaled by screen extent over frame extent and
 * rounded with halves away from zero. It expects the position left unscaled when either extent is
 * zero, and results beyond the int32 range saturated.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>

#include "agent/input.hpp"

namespace veltrok {
namespace {

struct MapCase {
  double frame_pixels;
  std::uint32_t frame_extent;
  std::uint32_t screen_extent;
  std::int32_t expected;
};

// Lets gtest print a failing case by its inputs instead of as raw bytes.
void PrintTo(const MapCase& c, std::ostream* out) {
  *out << c.frame_pixels << " in " << c.frame_extent << " onto " << c.screen_extent;
}

class MapCoordinate : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapCoordinate, ScalesRoundsAndSaturates) {
  const MapCase& c = GetParam();
  EXPECT_EQ(map_coordinate(c.frame_pixels, c.frame_extent, c.screen_extent), c.expected);
}

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// Worked cases: 960 × 1440 / 1920 is exactly 720, 1919 × 1440 / 1920 is 1439.25 and rounds to
// 1439, and 2 × 1440 / 1920 is 1.5 and rounds up to 2.
INSTANTIATE_TEST_SUITE_P(Cases, MapCoordinate,
                         ::testing::Values(
                             // Equal sizes: only rounding, halves away from zero.
                             MapCase{0.5, 1920, 1920, 1}, MapCase{2.5, 1920, 1920, 3}, MapCase{-0.5, 1920, 1920, -1},
                             MapCase{-2.5, 1920, 1920, -3}, MapCase{2.49, 1920, 1920, 2},
                             // Scaled: 1920 frame pixels onto 1440 screen pixels.
                             MapCase{960, 1920, 1440, 720}, MapCase{600, 1200, 900, 450}, MapCase{2, 1920, 1440, 2},
                             MapCase{1919, 1920, 1440, 1439},
                             // Multiplying first: 13.5 x 13 / 3 is 58.5 exactly; 13.5 x (13 / 3) falls short.
                             MapCase{13.5, 3, 13, 59},
                             // A zero extent on either side: unscaled.
                             MapCase{1000.4, 0, 1440, 1000}, MapCase{1000.4, 1920, 0, 1000},
                             // Beyond 32 bits: saturated, not wrapped.
                             MapCase{1e12, 1920, 1440, kMax}, MapCase{-1e12, 1920, 1440, kMin},
                             MapCase{2147483647.4, 0, 0, kMax}, MapCase{-2147483648.6, 0, 0, kMin},
                             MapCase{std::numeric_limits<double>::infinity(), 1920, 1440, kMax}));

}  // namespace
}  // namespace veltrok
