#pragma once
// One item of a relay connection's outbound queue: a JSON text sent as a
// WebSocket text message, or bytes sent as a binary message. The writer is
// the only one to touch the socket; everyone else queues these.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/queue.hpp"

namespace veltrok {

enum class OutgoingKind { text, binary };

struct Outgoing {
  OutgoingKind kind = OutgoingKind::text;
  std::string data;  // the JSON text, or the binary message's bytes

  static Outgoing text(std::string json_text) { return Outgoing{OutgoingKind::text, std::move(json_text)}; }
  static Outgoing binary(const std::vector<std::uint8_t>& bytes) {
    return Outgoing{OutgoingKind::binary, std::string(bytes.begin(), bytes.end())};
  }

  bool operator==(const Outgoing&) const = default;
};

using OutgoingSender = QueueSender<Outgoing>;
using OutgoingReceiver = QueueReceiver<Outgoing>;

}  // namespace veltrok
