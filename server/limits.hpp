#pragma once
// What the relay accepts from one connection. Exceeding a limit affects only
// that connection: the message is dropped, or the connection is closed.

#include <chrono>
#include <cstddef>

namespace veltrok::relay_limits {

// A text message longer than this is dropped unread (agent) or closes the
// connection (console, whose whole message limit it is).
inline constexpr std::size_t kMaxText = 64u << 10;
// The largest message an agent may send; a bigger one closes its connection.
inline constexpr std::size_t kMaxAgentMessage = 16u << 20;
// Text waiting for a peer that does not read; past it the peer is disconnected
// (texts are never dropped, frames are replaced instead of queued).
inline constexpr std::size_t kMaxQueuedText = 1u << 20;
// Sessions (requested or open) one console connection may hold at once.
inline constexpr std::size_t kMaxSessionsPerConsole = 8;
// Requests waiting for one agent's answer at once.
inline constexpr std::size_t kMaxPendingPerAgent = 16;
// Host names longer than this are cut.
inline constexpr std::size_t kMaxHostname = 255;
// TLS and HTTP upgrade must complete within this.
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// A connection silent this long is probed with a ping and closed if the
// probe goes unanswered; the clients answer pings by themselves.
inline constexpr auto kIdleTimeout = std::chrono::seconds(60);
// After SIGTERM, connections get this long to finish their closing handshake.
inline constexpr auto kShutdownGrace = std::chrono::seconds(3);

}  // namespace veltrok::relay_limits
