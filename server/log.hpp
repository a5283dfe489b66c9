#pragma once
// The relay's log: one line per connection event on standard error.

#include <string>
#include <string_view>

namespace veltrok {

void log_event(std::string_view line);

// Text that came from a peer, made safe for one log line: printable ASCII only, cut short.
std::string printable(std::string_view text, std::size_t max = 64);

// The first characters of a session identifier: enough to follow a session in the log.
std::string short_id(std::string_view id);

}  // namespace veltrok
