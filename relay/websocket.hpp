#pragma once
// The WebSocket client both roles use to reach the relay: open a connection
// from a "ws://" or "wss://" URL, split it into a reading and a writing half
// that two tasks use at the same time, send whole messages, receive the next
// one. Control frames are answered inside; no ping of our own, no read
// time-out. Every failure comes back as an Error, never as an exception.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "base/result.hpp"

namespace veltrok {

namespace detail {
struct WsStream;  // the Beast stream and its strand; defined in websocket.cpp
}

struct WsMessage {
  enum class Kind { text, binary, end };
  Kind kind = Kind::end;
  std::string text;                  // for Kind::text
  std::vector<std::uint8_t> binary;  // for Kind::binary
};

// An open connection before it is split.
struct WsConnection {
  std::shared_ptr<detail::WsStream> stream;
};

// The halves share the stream: either may outlive the other, and the
// connection closes when both are gone.
struct WsReader {
  std::shared_ptr<detail::WsStream> stream;
};
struct WsWriter {
  std::shared_ptr<detail::WsStream> stream;
};

// Messages larger than this are refused by the reader (the connection fails).
inline constexpr std::size_t kWsReadMessageMax = 64u << 20;

Task<Result<WsConnection>> ws_open(std::string url);

std::pair<WsReader, WsWriter> split(WsConnection connection);

// The message is written whole; an error means the connection is unusable.
Task<Result<void>> send_text(WsWriter& writer, std::string text);
Task<Result<void>> send_binary(WsWriter& writer, std::vector<std::uint8_t> bytes);

// The next text or binary message, or Kind::end once the peer has closed.
Task<Result<WsMessage>> receive(WsReader& reader);

// Starts the closing handshake; a pending receive then reports the end.
Task<Result<void>> ws_close(WsWriter& writer);

}  // namespace veltrok
