/*
 * Writes log lines to standard error with the program name in front, and trims peer text and
 * session ids to fit in them.
 */
#include "server/log.hpp"

#include <cstdio>

namespace veltrok {

void log_event(std::string_view line) {
  std::fprintf(stderr, "veltrok-relay: %.*s\n", static_cast<int>(line.size()), line.data());
}

std::string printable(std::string_view text, std::size_t max) {
  std::string out;
  // Bytes outside 0x20–0x7e become '?'. With max 3, "ab\ncd" gives "ab?...".
  for (char c : text.substr(0, max)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > max) out += "...";
  return out;
}

std::string short_id(std::string_view id) { return std::string(id.substr(0, 8)); }

}  // namespace veltrok
