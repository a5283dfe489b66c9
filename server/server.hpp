#pragma once
// The relay server's life: open the registry, listen, serve until SIGTERM or
// SIGINT, then close every connection and return.

#include "server/options.hpp"

namespace veltrok {

// The process exit status: 0 after a clean shutdown, 1 when it cannot start.
int run_server(const ServerOptions& options);

}  // namespace veltrok
