#pragma once
// The binary frame message: "VTKM", version 1, a length byte L, L bytes of
// session identifier, big-endian width and height, then the JPEG image.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace veltrok {

inline constexpr std::size_t kFrameHeaderBase = 14;  // header length with L = 0

// The message, or nullopt when the session identifier is over 255 bytes.
std::optional<std::vector<std::uint8_t>> encode_jpeg_frame(std::string_view session_id, std::uint32_t width,
                                                           std::uint32_t height,
                                                           std::span<const std::uint8_t> jpeg);

struct FrameView {
  std::string_view session_id;          // points into the message
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> jpeg;   // points into the message; may be empty
};

// Accepts a message of at least 10 bytes with the magic, version 1 and at
// least 14 + L bytes; everything else is nullopt. The views borrow `message`.
std::optional<FrameView> read_frame_message(std::span<const std::uint8_t> message);

}  // namespace veltrok
