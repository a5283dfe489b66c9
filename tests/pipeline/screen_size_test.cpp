/*
 * Table-driven checks of screen_size_for and frame_size_for. The screen size is the captured size
 * divided by the scale, rounded half away from zero and never below 1; for example, 3840x2160 at
 * scale 2 gives 1920x1080. A missing, NaN or sub-1 scale counts as 1, and a scale of 1.02 or less
 * leaves the size undivided. When the capture exceeds the reported size by more than 8 pixels, the
 * reported size is used as it stands. The frame keeps the captured size up to 1920 wide; above
 * that it is shrunk to 1920, keeping the aspect ratio.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "agent/capture.hpp"

namespace veltrok {
namespace {

// Used to probe saturation: reported kMax-3 plus the 8-pixel margin would wrap, so the sum stays
// at kMax and kMax is not counted as denser.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// One case: captured, scale and reported are the inputs, and screen and frame are the expected
// outputs. For example, 1000x500 at scale 1.03 gives 970.87 and 485.44, which round to 971x485.
struct SizeCase {
  const char* what;
  PixelSize captured;
  std::optional<float> scale;
  std::optional<PixelSize> reported;
  PixelSize screen;
  PixelSize frame;
};

TEST(ScreenSize, Cases) {
  const SizeCase cases[] = {
      {"dense image, size reported in points", {2880, 1800}, 2.0f, PixelSize{1440, 900}, {1440, 900}, {1920, 1200}},
      {"size reported in pixels, divided by the scale", {3840, 2160}, 2.0f, PixelSize{3840, 2160}, {1920, 1080},
       {1920, 1080}},
      {"plain screen", {1366, 768}, 1.0f, PixelSize{1366, 768}, {1366, 768}, {1366, 768}},
      {"exactly 1920 wide is not resized", {1920, 1200}, 1.0f, PixelSize{1920, 1200}, {1920, 1200}, {1920, 1200}},
      {"1921 wide is", {1921, 1081}, 1.0f, PixelSize{1921, 1081}, {1921, 1081}, {1920, 1080}},
      {"scale 1.02 leaves the size undivided", {1000, 500}, 1.02f, PixelSize{1000, 500}, {1000, 500}, {1000, 500}},
      {"scale just above 1.02 divides", {1000, 500}, 1.03f, PixelSize{1000, 500}, {971, 485}, {1000, 500}},
      {"eight pixels over the report is not denser", {1008, 508}, 2.0f, PixelSize{1000, 500}, {504, 254},
       {1008, 508}},
      {"nine pixels over is", {1009, 509}, 2.0f, PixelSize{1000, 500}, {1000, 500}, {1009, 509}},
      {"no scale factor counts as 1", {1500, 900}, std::nullopt, PixelSize{1500, 900}, {1500, 900}, {1500, 900}},
      {"scale below 1 is raised to 1", {1500, 900}, 0.5f, PixelSize{1500, 900}, {1500, 900}, {1500, 900}},
      {"NaN scale counts as 1", {1500, 900}, std::nanf(""), PixelSize{1500, 900}, {1500, 900}, {1500, 900}},
      {"no reported size: the capture's", {2880, 1800}, 2.0f, std::nullopt, {1440, 900}, {1920, 1200}},
      {"halves round away from zero", {5, 3}, 2.0f, PixelSize{5, 3}, {3, 2}, {5, 3}},
      {"never below 1", {1, 1}, 3.0f, PixelSize{1, 1}, {1, 1}, {1, 1}},
      {"reported 0 with a denser image gives 1", {9, 9}, 1.0f, PixelSize{0, 0}, {1, 1}, {9, 9}},
      {"sum saturates at the 32-bit limit", {kMax, 4}, 1.0f, PixelSize{kMax - 3, 4}, {kMax, 4}, {1920, 1}},
      {"very wide screen keeps one row", {4000, 1}, 1.0f, PixelSize{4000, 1}, {4000, 1}, {1920, 1}},
  };
  // The case's text is streamed into each failure so that the failing row can be named.
  for (const auto& tc : cases) {
    EXPECT_EQ(screen_size_for(tc.captured, tc.scale, tc.reported), tc.screen) << tc.what;
    EXPECT_EQ(frame_size_for(tc.captured), tc.frame) << tc.what;
  }
}

}  // namespace
}  // namespace veltrok
