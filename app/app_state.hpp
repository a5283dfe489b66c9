#pragma once
// The one state object shared by every command and role task. Each slot is a
// reference-counted cell so a task started by a command keeps its own
// references after the command has returned.

#include <optional>
#include <string>

#include "base/pixel_size.hpp"
#include "base/slot.hpp"
#include "relay/outgoing.hpp"

namespace veltrok {

struct AppState {
  std::string server_url;  // relay base URL, fixed at startup
  SharedSlot<std::optional<std::string>> device_token;
  SharedSlot<std::optional<OutgoingSender>> agent_queue;
  SharedSlot<std::optional<OutgoingSender>> console_queue;
  SharedSlot<std::optional<std::string>> active_session;
  SharedSlot<std::optional<std::string>> pending_request;
  SharedSlot<bool> sharing;
  // Written by blocking capture threads, hence ordinary locks.
  SharedCell<PixelSize> frame_size;
  SharedCell<PixelSize> screen_size;
};

AppState make_app_state(Executor ex, std::string server_url, std::optional<std::string> device_token);

}  // namespace veltrok
