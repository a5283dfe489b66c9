#pragma once

#include <string>

namespace veltrok {

// The relay base URL: $VELTROK_WS_BASE exactly as set (when valid UTF-8),
// else the trimmed content of "server.url" in the veltrok folder, else the
// default. Never fails; never writes the file.
std::string choose_server_url();

}  // namespace veltrok
