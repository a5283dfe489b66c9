#pragma once
// The relay's JSON text messages: builders for what this program sends and
// lenient readers for what it receives.
//
// Builders return compact JSON with every object's members sorted by name.
// Invalid UTF-8 in any text is written as U+FFFD, so building never throws.
//
// Readers never throw and never reject a connection: text that does not parse
// is JSON null, a "type" that is not a string names nothing, a member read as
// text is "" unless it is a string, and a member forwarded to the page is
// passed on as it came (null when missing).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "relay/frame_message.hpp"

namespace veltrok {

// What "hello" says about this build.
inline constexpr std::string_view kOsName = "linux";  // both "os" and "os_family"
inline constexpr std::string_view kAgentVersion = "0.1.0";

// Deeper texts read as null: no relay message nests, and forwarding or
// copying a value is recursive, so an unbounded depth could exhaust the stack.
inline constexpr std::size_t kMaxRelayDepth = 64;

// ---- Builders -------------------------------------------------------------

// "token" is null when the machine has none.
std::string build_hello(const std::optional<std::string>& token, std::string_view hostname,
                        std::string_view lan_ip);
std::string build_auth_response(std::string_view session_id, bool accepted);
std::string build_end(std::string_view session_id);
std::string build_connect(std::string_view target, std::string_view technician, bool view_only);

// One mouse or key event as the page gave it; absent values are written as null.
struct InputFields {
  std::string kind{};
  std::optional<double> x{};
  std::optional<double> y{};
  std::optional<std::string> button{};
  std::optional<std::string> action{};
  std::optional<std::string> key{};
  std::optional<std::string> text{};
};

// Always writes all nine members. A whole coordinate is written as an integer
// (960, not 960.0).
std::string build_input(std::string_view session_id, const InputFields& fields);

// ---- Generic readers --------------------------------------------------------

// Null when the text is not JSON or nests deeper than kMaxRelayDepth.
nlohmann::json parse_relay_text(std::string_view text);

// The "type" of an object whose "type" is a string; nullopt otherwise.
std::optional<std::string> message_type(const nlohmann::json& message);

// The member when it is a string, else "".
std::string text_member(const nlohmann::json& message, std::string_view key);

// The member as received; null when missing or when the message is no object.
nlohmann::json raw_member(const nlohmann::json& message, std::string_view key);

// ---- Agent side -------------------------------------------------------------

// The payload of "agent://welcome": the three texts of a "welcome", each ""
// unless a string.
struct WelcomePayload {
  std::string device_id;
  std::string veltrok_id;
  std::string hostname;

  bool operator==(const WelcomePayload&) const = default;
};

WelcomePayload read_welcome(const nlohmann::json& message);

// {"deviceId", "veltrokId", "hostname"}.
nlohmann::json to_json(const WelcomePayload& payload);

// The token a "welcome" carries, only when it is a string.
std::optional<std::string> welcome_token(const nlohmann::json& message);

struct SessionRequest {
  std::string session_id;     // "" unless a string
  nlohmann::json technician;  // as received, null when missing
  nlohmann::json view_only;   // as received, null when missing
  bool view_only_true = false;  // "view_only" is JSON true
};

SessionRequest read_session_request(const nlohmann::json& message);

// The payload of "agent://request": {"sessionId", "technician", "viewOnly"}.
nlohmann::json request_payload(const SessionRequest& request);

// ---- Console side -----------------------------------------------------------

// The text of "error" and "session_denied": "reason", else "message", else a
// fixed text, whichever first is a string.
std::string console_error_text(const nlohmann::json& message);

// The payload of "console://ready": {"sessionId", "hostname", "veltrokId"},
// each forwarded as received.
nlohmann::json console_ready_payload(const nlohmann::json& message);

// The session a "session_ready" opens; nullopt when its "session_id" is not a
// string (the console then holds no session).
std::optional<std::string> session_ready_id(const nlohmann::json& message);

// The payload of "console://frame" from a text "frame": {"width", "height",
// "jpegB64"}, each forwarded as received.
nlohmann::json text_frame_payload(const nlohmann::json& message);

// The payload of "console://frame" from a binary frame message: the header's
// numbers and the image in standard Base64 with padding.
nlohmann::json binary_frame_payload(const FrameView& frame);

// Compact text of a value for the page or the relay; never throws.
std::string dump_json(const nlohmann::json& value);

}  // namespace veltrok
