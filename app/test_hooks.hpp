#pragma once
// Window-test hooks, compiled only into test builds (VELTROK_TEST_HOOKS).

#include "shell/commands.hpp"
#include "shell/shell.hpp"

namespace veltrok {

// With VELTROK_PROBE=1 in the environment, opens the probe page and adds the
// probe commands that drive the real bridge; otherwise changes nothing.
void install_test_hooks(ShellConfig& config, CommandTable& commands);

}  // namespace veltrok
