#pragma once
// The relay's command line.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace veltrok {

struct ServerOptions {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 8765;  // 0 picks a free port
  std::string db_path = "veltrok-relay.sqlite3";
  std::string tls_cert;  // both set, or neither
  std::string tls_key;
  std::chrono::milliseconds grace{10'000};
  bool help = false;
};

extern const char* const kServerUsage;

// `args` excludes the program name.
Result<ServerOptions> parse_server_options(const std::vector<std::string>& args);

}  // namespace veltrok
