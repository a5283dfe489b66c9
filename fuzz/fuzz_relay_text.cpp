// The relay text readers against arbitrary text: nothing throws or crashes,
// a "type" is only ever read from an object, what parses re-serialises to the
// same value, and builders take any bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/messages.hpp"

namespace {

using nlohmann::json;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void read_everything(const json& message) {
  const auto type = veltrok::message_type(message);
  check(!type || message.is_object());

  const auto welcome = veltrok::read_welcome(message);
  (void)veltrok::dump_json(veltrok::to_json(welcome));
  (void)veltrok::welcome_token(message);

  const auto request = veltrok::read_session_request(message);
  check(!request.view_only_true || request.view_only == true);
  (void)veltrok::dump_json(veltrok::request_payload(request));

  (void)veltrok::console_error_text(message);
  (void)veltrok::dump_json(veltrok::console_ready_payload(message));
  const auto ready = veltrok::session_ready_id(message);
  check(!ready || veltrok::raw_member(message, "session_id") == *ready);
  (void)veltrok::dump_json(veltrok::text_frame_payload(message));
  (void)veltrok::text_member(message, "type");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const json message = veltrok::parse_relay_text(text);
  read_everything(message);

  if (!message.is_null()) {
    const std::string written = veltrok::dump_json(message);
    check(veltrok::parse_relay_text(written) == message);
  }

  // Whatever bytes reach a builder, its output is a message of the right type.
  const std::string any(text);
  const auto hello = veltrok::parse_relay_text(veltrok::build_hello(any, any, any));
  check(veltrok::message_type(hello) == "hello");
  veltrok::InputFields fields{.kind = any, .x = static_cast<double>(size) / 3.0, .key = any};
  const auto input = veltrok::parse_relay_text(veltrok::build_input(any, fields));
  check(veltrok::message_type(input) == "input" && input.size() == 9);
  return 0;
}
