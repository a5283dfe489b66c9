/*
 * Encodes and decodes the binary frame message. The header holds the 4-byte magic, a version byte,
 * the session identifier length L, the identifier itself, then width and height as big-endian
 * 32-bit numbers; the JPEG follows and runs to the end. Both directions use the same offsets: 6
 * for the identifier, 6+L for width, 10+L for height and 14+L for the image.
 */
#include "relay/frame_message.hpp"

#include <cstring>

namespace veltrok {
namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'T', 'K', 'M'};
constexpr std::uint8_t kVersion = 1;

// Most significant byte first. Example: 1920 (0x780) is written as 00 00 07 80.
void put_be32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_be32(const std::uint8_t* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_jpeg_frame(std::string_view session_id, std::uint32_t width,
                                                           std::uint32_t height,
                                                           std::span<const std::uint8_t> jpeg) {
  if (session_id.size() > 255) return std::nullopt;
  const std::size_t l = session_id.size();
  // Example: a 3-byte session identifier and a 1000-byte JPEG give 14 + 3 + 1000 = 1017 bytes.
  std::vector<std::uint8_t> out(kFrameHeaderBase + l + jpeg.size());
  std::uint8_t* p = out.data();
  std::memcpy(p, kMagic, 4);
  p[4] = kVersion;
  p[5] = static_cast<std::uint8_t>(l);
  if (l) std::memcpy(p + 6, session_id.data(), l);
  put_be32(p + 6 + l, width);
  put_be32(p + 10 + l, height);
  if (!jpeg.empty()) std::memcpy(p + kFrameHeaderBase + l, jpeg.data(), jpeg.size());
  return out;
}

std::optional<FrameView> read_frame_message(std::span<const std::uint8_t> m) {
  if (m.size() < 10) return std::nullopt;
  if (std::memcmp(m.data(), kMagic, 4) != 0 || m[4] != kVersion) return std::nullopt;
  const std::size_t l = m[5];
  // This is the real bound. It covers the fixed 14 bytes plus the identifier, so the reads at 6+L
  // and 10+L stay inside the message.
  if (m.size() < kFrameHeaderBase + l) return std::nullopt;
  FrameView v;
  // The views point into `m`, so the caller must keep the message alive while the FrameView is in
  // use.
  v.session_id = std::string_view(reinterpret_cast<const char*>(m.data() + 6), l);
  v.width = get_be32(m.data() + 6 + l);
  v.height = get_be32(m.data() + 10 + l);
  // Everything after the header is the image, which is empty when the message ends at the header.
  v.jpeg = m.subspan(kFrameHeaderBase + l);
  return v;
}

}  // namespace veltrok
