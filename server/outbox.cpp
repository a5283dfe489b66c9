/*
 * Operations on a connection's Outbox. Each post adds to the queue and cancels the wake timer so
 * the writer loop checks the box again. Once closing is set, posts are refused; an immediate close
 * also discards everything queued and aborts the socket.
 */
#include "server/outbox.hpp"

#include "server/limits.hpp"

namespace veltrok {

bool post_text(Outbox& out, std::string text) {
  if (out.closing != Outbox::Closing::no) return false;
  // Going over the backlog limit closes the connection at once, so the failed post leaves the
  // outbox in the Closing::now state.
  if (out.text_bytes + text.size() > relay_limits::kMaxQueuedText) {
    close_outbox(out, false);
    return false;
  }
  out.text_bytes += text.size();
  out.texts.push_back(std::move(text));
  out.wake.cancel();
  return true;
}

void post_frame(Outbox& out, std::vector<std::uint8_t> frame) {
  if (out.closing != Outbox::Closing::no) return;
  out.frame = std::move(frame);
  out.wake.cancel();
}

void close_outbox(Outbox& out, bool graceful) {
  // A graceful close can still be turned into an immediate one, but an immediate close is final.
  if (out.closing == Outbox::Closing::now) return;
  out.closing = graceful ? Outbox::Closing::graceful : Outbox::Closing::now;
  if (!graceful) {
    out.texts.clear();
    out.text_bytes = 0;
    out.frame.reset();
    if (out.abort_socket) out.abort_socket();
  }
  out.wake.cancel();
}

}  // namespace veltrok
