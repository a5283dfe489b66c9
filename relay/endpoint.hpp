#pragma once
// Relay addresses: the endpoint URL built from the configured base, and the
// parts of a "ws://" or "wss://" URL that opening a connection needs.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace veltrok {

inline constexpr std::string_view kAgentPath = "/ws/agent";
inline constexpr std::string_view kConsolePath = "/ws/console";

// `base` with every trailing "/" removed, then `path`.
std::string endpoint_url(std::string_view base, std::string_view path);

struct WsUrl {
  bool tls = false;
  std::string host;         // without the brackets of an IPv6 literal
  bool host_is_ip = false;  // an IPv4 or IPv6 literal: no SNI, checked against IP SANs
  std::uint16_t port = 0;   // 80 or 443 when the URL names none
  std::string target;       // path and query, at least "/"

  // The Host header value: the host (bracketed when IPv6) and the port when not the default.
  std::string host_header() const;
};

Result<WsUrl> parse_ws_url(std::string_view url);

}  // namespace veltrok
