#pragma once
// Runs a function in a forked child and returns what it wrote, for cases that
// must change process-wide state (namespaces, user id, resource limits)
// without touching the test process itself.

#include <functional>
#include <optional>
#include <string>

namespace veltrok::testing {

struct ChildOutcome {
  int exit_code = -1;  // 0..255, or -1 when killed or not waited for
  std::string output;  // what `body` returned
};

// `body` runs in the child; its return value is sent back. The child exits
// with status 0 after returning, or with the status given to _exit.
ChildOutcome run_in_child(const std::function<std::string()>& body);

}  // namespace veltrok::testing
