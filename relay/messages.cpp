/*
 * Builds the JSON texts sent to the relay and reads the ones it sends, using nlohmann::json.
 * parse_relay_text screens incoming text for NUL bytes and excessive nesting before parsing, and
 * turns any failure into null. The readers all go through find_member, which treats a non-object
 * as having no members, so they accept any parsed value. The payload functions rename the relay's
 * snake_case members to the camelCase keys the page uses. Binary frame images are Base64-encoded
 * with Boost.Beast's encoder.
 */
#include "relay/messages.hpp"

#include <cmath>
#include <cstdint>

#include <boost/beast/core/detail/base64.hpp>

namespace veltrok {
namespace {

using nlohmann::json;

// The deepest nesting of arrays and objects in `text`, counted outside
// strings. Exact for valid JSON; for anything else the parser decides.
std::size_t nesting_depth(std::string_view text) {
  // Example: {"a":[1,"]"]} has depth 2. The bracket inside the string is skipped, and a stray
  // closer never takes the count below zero.
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

json optional_text(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

// A whole coordinate is written as an integer: the page and the agent both
// read numbers, and "960" is what a pixel position looks like.
json coordinate(std::optional<double> value) {
  if (!value) return nullptr;
  const double v = *value;
  // This is 2^63. The range check keeps the cast to int64 defined, and the bound is exclusive
  // because 2^63 itself does not fit. Example: 960.0 becomes 960, while 960.5 or 1e300 stays a
  // double.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (std::isfinite(v) && std::trunc(v) == v && v >= -kTwoTo63 && v < kTwoTo63) {
    return static_cast<std::int64_t>(v);
  }
  return v;  // a non-finite value is written as null by the serialiser
}

const json* find_member(const json& message, std::string_view key) {
  if (!message.is_object()) return nullptr;
  auto it = message.find(key);
  return it == message.end() ? nullptr : &*it;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  namespace b64 = boost::beast::detail::base64;
  // encoded_size is the padded length. Example: 4 bytes give 8 characters, ending in "==". The
  // string is then cut to what encode reports writing.
  std::string out(b64::encoded_size(bytes.size()), '\0');
  out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

}  // namespace

std::string dump_json(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string build_hello(const std::optional<std::string>& token, std::string_view hostname,
                        std::string_view lan_ip) {
  return dump_json({{"type", "hello"},
                    {"token", optional_text(token)},
                    {"hostname", hostname},
                    {"os", kOsName},
                    {"os_family", kOsName},
                    {"agent_version", kAgentVersion},
                    {"lan_ip", lan_ip}});
}

std::string build_auth_response(std::string_view session_id, bool accepted) {
  return dump_json({{"type", "auth_response"}, {"session_id", session_id}, {"accepted", accepted}});
}

std::string build_end(std::string_view session_id) {
  return dump_json({{"type", "end"}, {"session_id", session_id}});
}

std::string build_connect(std::string_view target, std::string_view technician, bool view_only) {
  return dump_json(
      {{"type", "connect"}, {"target", target}, {"technician", technician}, {"view_only", view_only}});
}

std::string build_input(std::string_view session_id, const InputFields& f) {
  return dump_json({{"type", "input"},
                    {"session_id", session_id},
                    {"kind", f.kind},
                    {"x", coordinate(f.x)},
                    {"y", coordinate(f.y)},
                    {"button", optional_text(f.button)},
                    {"action", optional_text(f.action)},
                    {"key", optional_text(f.key)},
                    {"text", optional_text(f.text)}});
}

json parse_relay_text(std::string_view text) {
  // The parser stops at a NUL byte as if the text ended there; valid JSON has
  // none (not even inside a string), so a text that holds one is not JSON.
  if (text.find('\0') != std::string_view::npos) return nullptr;
  // The depth scan is one linear pass and runs first, so the recursive parser never sees deep
  // text.
  if (nesting_depth(text) > kMaxRelayDepth) return nullptr;
  // With exceptions off, a parse error yields a discarded value instead of throwing, and that
  // value is mapped to null below.
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nullptr;
  return value;
}

std::optional<std::string> message_type(const json& message) {
  const json* type = find_member(message, "type");
  if (!type || !type->is_string()) return std::nullopt;
  return type->get<std::string>();
}

std::string text_member(const json& message, std::string_view key) {
  const json* member = find_member(message, key);
  if (!member || !member->is_string()) return {};
  return member->get<std::string>();
}

json raw_member(const json& message, std::string_view key) {
  const json* member = find_member(message, key);
  return member ? *member : json(nullptr);
}

WelcomePayload read_welcome(const json& message) {
  return WelcomePayload{text_member(message, "device_id"), text_member(message, "veltrok_id"),
                        text_member(message, "hostname")};
}

json to_json(const WelcomePayload& payload) {
  return {{"deviceId", payload.device_id}, {"veltrokId", payload.veltrok_id}, {"hostname", payload.hostname}};
}

std::optional<std::string> welcome_token(const json& message) {
  const json* token = find_member(message, "token");
  if (!token || !token->is_string()) return std::nullopt;
  return token->get<std::string>();
}

SessionRequest read_session_request(const json& message) {
  SessionRequest request;
  request.session_id = text_member(message, "session_id");
  // technician and view_only are kept as received, for forwarding.
  request.technician = raw_member(message, "technician");
  request.view_only = raw_member(message, "view_only");
  // Only JSON true counts. A string "true" or the number 1 gives false here, yet is still
  // forwarded unchanged in view_only.
  request.view_only_true = request.view_only.is_boolean() && request.view_only.get<bool>();
  return request;
}

json request_payload(const SessionRequest& request) {
  return {{"sessionId", request.session_id}, {"technician", request.technician}, {"viewOnly", request.view_only}};
}

std::string console_error_text(const json& message) {
  // "reason" is tried before "message". A member that is present but not a string is skipped.
  for (std::string_view key : {"reason", "message"}) {
    const json* member = find_member(message, key);
    if (member && member->is_string()) return member->get<std::string>();
  }
  return "Falha na sessão";
}

json console_ready_payload(const json& message) {
  return {{"sessionId", raw_member(message, "session_id")},
          {"hostname", raw_member(message, "hostname")},
          {"veltrokId", raw_member(message, "veltrok_id")}};
}

std::optional<std::string> session_ready_id(const json& message) {
  const json* id = find_member(message, "session_id");
  if (!id || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

json text_frame_payload(const json& message) {
  return {{"width", raw_member(message, "width")},
          {"height", raw_member(message, "height")},
          {"jpegB64", raw_member(message, "jpeg_b64")}};
}

json binary_frame_payload(const FrameView& frame) {
  // The width and height come from the header as unsigned numbers, unlike the text-frame path,
  // which forwards whatever the relay sent.
  return {{"width", frame.width}, {"height", frame.height}, {"jpegB64", base64(frame.jpeg)}};
}

}  // namespace veltrok
