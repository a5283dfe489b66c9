/*
 * Checks read_frame_message and encode_jpeg_frame against hand-built bytes. Each message starts
 * with the 4-byte magic, a version byte that must be 1, and a session id length byte L. L id bytes
 * follow, then width and height as 4-byte big-endian values, and then the image to the end. A
 * message with no id and no image is therefore 14 bytes. The reader must return views into the
 * buffer, and the encoder must refuse ids that do not fit the length byte.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "relay/frame_message.hpp"

namespace veltrok {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame message laid out by hand, independent of the encoder under test.
Bytes frame(std::uint8_t declared_length, std::size_t id_bytes, Bytes tail, std::uint8_t version = 1,
            std::string magic = "VTKM") {
  // The length byte is written exactly as given, apart from the id bytes actually pushed.
  Bytes m(magic.begin(), magic.end());
  m.push_back(version);
  m.push_back(declared_length);
  // Id bytes cycle through 'a'..'z', so a 255-byte id is still printable.
  for (std::size_t i = 0; i < id_bytes; ++i) m.push_back(static_cast<std::uint8_t>('a' + i % 26));
  m.insert(m.end(), tail.begin(), tail.end());
  return m;
}

// 0x0780 is 1920 and 0x0438 is 1080, each in four big-endian bytes.
const Bytes kSize = {0, 0, 0x07, 0x80, 0, 0, 0x04, 0x38};  // 1920 x 1080

Bytes with_image(Bytes header_tail, Bytes image) {
  header_tail.insert(header_tail.end(), image.begin(), image.end());
  return header_tail;
}

// resize only shrinks here, cutting bytes off the end to make short messages.
Bytes truncated(Bytes m, std::size_t size) {
  m.resize(size);
  return m;
}

TEST(FrameMessage, ReaderAcceptsOnlyWellFormedMessages) {
  struct Case {
    const char* name;
    Bytes message;
    bool accepted;
    std::size_t id_length = 0;
    std::size_t image_length = 0;
  };
  // The reader needs at least 14 + L bytes. With L=10, 24 bytes pass and 23 fail; with L=255, 269
  // bytes pass and 268 fail. Anything past the header counts as the image.
  const Case cases[] = {
      {"L=0, header only: 14 bytes", frame(0, 0, kSize), true, 0, 0},
      {"L=0 with an image", frame(0, 0, with_image(kSize, {0xff, 0xd8, 0xff, 0xd9})), true, 0, 4},
      {"L=10 with 24 bytes", frame(10, 10, kSize), true, 10, 0},
      {"L=255", frame(255, 255, with_image(kSize, {1})), true, 255, 1},
      {"empty", {}, false},
      {"9 bytes", truncated(frame(0, 0, kSize), 9), false},
      {"10 bytes", truncated(frame(0, 0, kSize), 10), false},
      {"13 bytes", truncated(frame(0, 0, kSize), 13), false},
      {"L=10 with 23 bytes (14 + L - 1)", truncated(frame(10, 10, kSize), 23), false},
      {"L=255 one byte short", truncated(frame(255, 255, kSize), 268), false},
      {"version 2", frame(0, 0, kSize, 2), false},
      {"version 0", frame(0, 0, kSize, 0), false},
      {"other magic", frame(0, 0, kSize, 1, "VTKN"), false},
      {"magic in lower case", frame(0, 0, kSize, 1, "vtkm"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto view = read_frame_message(c.message);
    ASSERT_EQ(view.has_value(), c.accepted);
    if (!view) continue;
    EXPECT_EQ(view->session_id.size(), c.id_length);
    EXPECT_EQ(view->width, 1920u);
    EXPECT_EQ(view->height, 1080u);
    EXPECT_EQ(view->jpeg.size(), c.image_length);
    // The views borrow the message: no copy of the image is made.
    if (c.image_length) {
      // The image view must start right after the header and the id, at offset 14 + L.
      EXPECT_EQ(view->jpeg.data(), c.message.data() + 14 + c.id_length);
    }
  }
}

TEST(FrameMessage, EncoderLaysOutTheHeaderBigEndian) {
  const Bytes image = {0xff, 0xd8, 0xff, 0xd9};
  // 0x01020304 must come out as bytes 1,2,3,4 after the length byte 2 and the id "ab", which
  // proves big-endian order.
  const auto m = encode_jpeg_frame("ab", 0x01020304u, 0xa0b0c0d0u, image);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Bytes{'V', 'T', 'K', 'M', 1, 2, 'a', 'b', 1, 2, 3, 4, 0xa0, 0xb0, 0xc0, 0xd0, 0xff, 0xd8, 0xff, 0xd9}));
}

TEST(FrameMessage, SessionIdOf255BytesEncodesAnd256GivesNone) {
  const Bytes image = {1, 2, 3};
  const std::string longest(255, 'x');
  const auto m = encode_jpeg_frame(longest, 640, 480, image);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 14 + 255 + image.size());
  const auto view = read_frame_message(*m);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->session_id, longest);
  EXPECT_EQ(Bytes(view->jpeg.begin(), view->jpeg.end()), image);

  // 256 does not fit the one-byte length, so the encoder returns nothing.
  EXPECT_FALSE(encode_jpeg_frame(std::string(256, 'x'), 640, 480, image));
}

TEST(FrameMessage, EmptyImageRoundTrips) {
  const auto m = encode_jpeg_frame("", 0, 0, {});
  ASSERT_TRUE(m);
  // With an empty id and image, the message is just the fixed header.
  EXPECT_EQ(m->size(), kFrameHeaderBase);
  const auto view = read_frame_message(*m);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->jpeg.empty());
  EXPECT_TRUE(view->session_id.empty());
}

}  // namespace
}  // namespace veltrok
