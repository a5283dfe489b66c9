#include "agent/input.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "platform/input.hpp"

namespace veltrok {
namespace {

using nlohmann::json;

const json* member(const json& message, const char* name) {
  if (!message.is_object()) return nullptr;
  auto it = message.find(name);
  return it == message.end() ? nullptr : &*it;
}

const std::string* string_member(const json& message, const char* name) {
  const json* value = member(message, name);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// Any JSON number; NaN (which only a message built in memory can hold) counts
// as missing, since it names no position.
std::optional<double> number_member(const json& message, const char* name) {
  const json* value = member(message, name);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  auto number = value->get<double>();
  if (std::isnan(number)) return std::nullopt;
  return number;
}

PointerButton button_named(const std::string* name) {
  if (name != nullptr && *name == "middle") return PointerButton::middle;
  if (name != nullptr && *name == "right") return PointerButton::right;
  return PointerButton::left;
}

void apply_mouse(InputFacility& input, const json& message, PixelSize frame_size, PixelSize screen_size) {
  std::optional<double> x = number_member(message, "x");
  std::optional<double> y = number_member(message, "y");
  if (x && y) {
    (void)move_pointer(input, map_coordinate(*x, frame_size.width, screen_size.width),
                       map_coordinate(*y, frame_size.height, screen_size.height));
  }
  const std::string* action = string_member(message, "action");
  if (action == nullptr) return;
  PointerButton button = button_named(string_member(message, "button"));
  if (*action == "down") {
    (void)post_button(input, button, ButtonAction::press);
  } else if (*action == "up") {
    (void)post_button(input, button, ButtonAction::release);
  } else if (*action == "dbl") {
    (void)post_button(input, button, ButtonAction::click);
    (void)post_button(input, button, ButtonAction::click);
  }
}

void apply_key(InputFacility& input, const json& message) {
  const std::string* key = string_member(message, "key");
  if (key == nullptr) return;
  if (key->size() == 1) {
    (void)enter_text(input, *key);
  } else if (*key == "Enter") {
    (void)click_key(input, NamedKey::enter);
  } else if (*key == "Tab") {
    (void)click_key(input, NamedKey::tab);
  } else if (*key == "Escape") {
    (void)click_key(input, NamedKey::escape);
  } else if (*key == "Backspace") {
    (void)click_key(input, NamedKey::backspace);
  }
}

}  // namespace

std::int32_t map_coordinate(double frame_pixels, std::uint32_t frame_extent, std::uint32_t screen_extent) {
  double v = frame_pixels;
  if (frame_extent != 0 && screen_extent != 0) v = v * screen_extent / frame_extent;
  double rounded = std::round(v);
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(rounded);
}

void apply_input(const nlohmann::json& message, PixelSize frame_size, PixelSize screen_size) {
  Result<InputFacility> opened = open_input();
  if (!opened) return;
  InputFacility& input = *opened;
  const std::string* kind = string_member(message, "kind");
  if (kind != nullptr && *kind == "mouse") {
    apply_mouse(input, message, frame_size, screen_size);
  } else if (kind != nullptr && *kind == "key") {
    apply_key(input, message);
  }
  close_input(input);
}

}  // namespace veltrok
