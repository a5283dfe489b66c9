#include "app/app_state.hpp"

#include <memory>
#include <utility>

namespace veltrok {

AppState make_app_state(Executor ex, std::string server_url, std::optional<std::string> device_token) {
  return AppState{
      .server_url = std::move(server_url),
      .device_token = make_slot<std::optional<std::string>>(ex, std::move(device_token)),
      .agent_queue = make_slot<std::optional<OutgoingSender>>(ex, std::nullopt),
      .console_queue = make_slot<std::optional<OutgoingSender>>(ex, std::nullopt),
      .active_session = make_slot<std::optional<std::string>>(ex, std::nullopt),
      .pending_request = make_slot<std::optional<std::string>>(ex, std::nullopt),
      .sharing = make_slot<bool>(ex, false),
      .frame_size = std::make_shared<LockedCell<PixelSize>>(PixelSize{}),
      .screen_size = std::make_shared<LockedCell<PixelSize>>(PixelSize{}),
  };
}

}  // namespace veltrok
