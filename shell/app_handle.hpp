#pragma once
// What commands and tasks hold to talk to the page: `emit` delivers a named
// event with a JSON payload to every listener the page registered under that
// name. It never waits and may be called from any thread; delivery failures
// are not reported.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veltrok {

// Receives the event name and its payload serialised as JSON.
using EventSink = std::function<void(std::string name, std::string payload_json)>;

struct AppHandle {
  std::shared_ptr<const EventSink> sink;

  void emit(std::string_view name, const nlohmann::json& payload) const;
};

AppHandle make_app_handle(EventSink sink);

// JSON text of `value`; invalid UTF-8 in strings is replaced, never thrown on.
std::string to_json_text(const nlohmann::json& value);

}  // namespace veltrok
