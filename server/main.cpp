// veltrok-relay: registers machines, brokers access requests and relays
// session messages and frames between agents and consoles.

#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/options.hpp"
#include "server/server.hpp"

namespace {

// Every connection is a descriptor: use all the process may have.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = veltrok::parse_server_options(args);
  if (!options) {
    std::fprintf(stderr, "veltrok-relay: %s\n%s", options.error().text().c_str(), veltrok::kServerUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(veltrok::kServerUsage, stdout);
    return 0;
  }
  raise_descriptor_limit();
  return veltrok::run_server(*options);
}
