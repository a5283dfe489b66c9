/*
 * Turns a payload into JSON text and passes it, with the event name, to a shared sink. A missing
 * or empty sink drops the event.
 */
#include "shell/app_handle.hpp"

#include <utility>

namespace veltrok {

std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppHandle::emit(std::string_view name, const nlohmann::json& payload) const {
  if (sink && *sink) (*sink)(std::string(name), to_json_text(payload));
}

AppHandle make_app_handle(EventSink sink) {
  return AppHandle{std::make_shared<const EventSink>(std::move(sink))};
}

}  // namespace veltrok
