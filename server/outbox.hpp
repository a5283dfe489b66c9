#pragma once
// What waits to be written to one connection: texts in order, never dropped,
// and at most one frame, the newest (a newer one replaces it). The relay runs
// on one thread, so these are plain fields; the timer only wakes the writer.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "base/asio.hpp"

namespace veltrok {

struct Outbox {
  explicit Outbox(Executor ex) : wake(std::move(ex), asio::steady_timer::time_point::max()) {}

  enum class Closing { no, graceful, now };

  std::deque<std::string> texts;
  std::size_t text_bytes = 0;
  std::optional<std::vector<std::uint8_t>> frame;
  Closing closing = Closing::no;
  asio::steady_timer wake;                // cancelled to wake the writer
  std::function<void()> abort_socket;     // set by the connection: closes its socket at once
};

// Queues a text. Over the backlog limit the peer is not reading: the
// connection is closed at once and false returned.
bool post_text(Outbox& out, std::string text);

// Replaces any frame not yet written.
void post_frame(Outbox& out, std::vector<std::uint8_t> frame);

// Graceful: the writer finishes what is queued, then sends a close frame.
// Otherwise the socket is closed at once.
void close_outbox(Outbox& out, bool graceful);

}  // namespace veltrok
