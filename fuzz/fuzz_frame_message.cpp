// The binary frame message reader against arbitrary bytes: it accepts exactly
// the well-formed messages, its views stay inside the message, and what it
// accepts re-encodes to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "relay/frame_message.hpp"
#include "relay/messages.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  const auto view = veltrok::read_frame_message(message);

  const bool well_formed = size >= 10 && std::memcmp(data, "VTKM", 4) == 0 && data[4] == 1 &&
                           size >= veltrok::kFrameHeaderBase + data[5];
  check(view.has_value() == well_formed);
  if (!view) return 0;

  const std::size_t id_length = data[5];
  check(view->session_id.size() == id_length);
  check(reinterpret_cast<const std::uint8_t*>(view->session_id.data()) == data + 6);
  check(view->jpeg.data() == data + veltrok::kFrameHeaderBase + id_length);
  check(view->jpeg.size() == size - veltrok::kFrameHeaderBase - id_length);

  const auto again = veltrok::encode_jpeg_frame(view->session_id, view->width, view->height, view->jpeg);
  check(again.has_value() && again->size() == size && std::memcmp(again->data(), data, size) == 0);

  const auto payload = veltrok::binary_frame_payload(*view);
  check(payload.at("jpegB64").get_ref<const std::string&>().size() == (view->jpeg.size() + 2) / 3 * 4);
  check(!veltrok::dump_json(payload).empty());
  return 0;
}
