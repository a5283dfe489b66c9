#pragma once
// Where the client finds its relay when nothing else is configured.

#include <string_view>

namespace veltrok {

// The production relay: secure WebSocket, host name only (no port, no path).
inline constexpr std::string_view kDefaultRelayUrl = "wss://relay.veltrok.net";

// A retired relay address. A "server.url" that still names it anywhere is
// ignored, so machines configured for it fall back to the default relay.
inline constexpr std::string_view kExcludedRelayAddress = "192.168.100.200";
static_assert(kExcludedRelayAddress.size() == 15);

}  // namespace veltrok
