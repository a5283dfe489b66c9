#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "agent/signature.hpp"

namespace veltrok {
namespace {

struct Bgrx {
  std::uint32_t width, height;
  std::size_t stride;
  std::vector<std::uint8_t> bytes;
  BgrxImage view() const { return BgrxImage{bytes.data(), width, height, stride}; }
};

// R = 7x + 3y, G = x ^ y, B = x * y (mod 256); the X byte and the row padding
// hold junk that must never count.
Bgrx gradient(std::uint32_t w, std::uint32_t h, std::size_t padding) {
  Bgrx img{w, h, std::size_t{w} * 4 + padding, {}};
  img.bytes.assign(img.stride * h, 0x5A);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.bytes[y * img.stride + x * 4];
      p[0] = static_cast<std::uint8_t>(x * y);
      p[1] = static_cast<std::uint8_t>(x ^ y);
      p[2] = static_cast<std::uint8_t>(x * 7 + y * 3);
      p[3] = static_cast<std::uint8_t>(x + 99);
    }
  return img;
}

// The rule applied literally to an explicit RGB copy.
std::uint64_t reference_signature(const Bgrx& img) {
  std::vector<std::uint8_t> rgb;
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const std::uint8_t* p = &img.bytes[y * img.stride + x * 4];
      rgb.insert(rgb.end(), {p[2], p[1], p[0]});
    }
  const std::uint64_t n = rgb.size();
  const std::uint64_t step = std::max<std::uint64_t>(n / 4096, 17);
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint64_t i = 0; i < n; i += step) {
    h ^= rgb[i];
    h *= 0x100000001b3ull;
  }
  return h ^ n;
}

struct SignatureCase {
  std::uint32_t width, height;
  std::size_t padding;
  std::uint64_t expected;  // worked out independently of this code
};

TEST(Signature, FixedVectors) {
  const SignatureCase cases[] = {
      {64, 64, 0, 0x3c50ab314b09f5e0ull},
      {1920, 1080, 0, 0x484708141421314dull},
      {1366, 768, 8, 0xe24a33b28ad28da3ull},
      {7, 3, 4, 0x4d14637f9dbf8046ull},
  };
  for (const auto& tc : cases) {
    const Bgrx img = gradient(tc.width, tc.height, tc.padding);
    EXPECT_EQ(reference_signature(img), tc.expected) << tc.width << "x" << tc.height;
    EXPECT_EQ(frame_signature(img.view()), tc.expected) << tc.width << "x" << tc.height;
  }
}

TEST(Signature, OnePixel) {
  const Bgrx img{1, 1, 4, {3, 2, 1, 0xff}};  // R=1 G=2 B=3: only R is sampled
  EXPECT_EQ(frame_signature(img.view()), 0xaf63bc4c8601b62full);
}

// Only sampled bytes count: 1920x1080 samples every 1518th RGB byte.
TEST(Signature, SeesSampledBytesOnly) {
  Bgrx img = gradient(1920, 1080, 0);
  const std::uint64_t base = frame_signature(img.view());
  Bgrx unsampled = img;
  unsampled.bytes[1 * 4 + 0] ^= 0xff;  // pixel 1: RGB bytes 3..5
  unsampled.bytes[1000 * 4 + 3] ^= 0xff;  // an X byte
  EXPECT_EQ(frame_signature(unsampled.view()), base);
  Bgrx sampled = img;
  sampled.bytes[506 * 4 + 2] ^= 0x01;  // pixel 506's R is RGB byte 1518
  EXPECT_NE(frame_signature(sampled.view()), base);
  EXPECT_EQ(frame_signature(sampled.view()), reference_signature(sampled));
}

}  // namespace
}  // namespace veltrok
