#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace veltrok {

// One file of the page, compiled into the program.
struct PageAsset {
  std::string_view path;  // "/index.html", "/assets/main.js"
  std::string_view mime;
  std::span<const std::uint8_t> bytes;
};

}  // namespace veltrok
