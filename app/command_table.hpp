#pragma once

#include "app/app_state.hpp"
#include "shell/commands.hpp"

namespace veltrok {

// The five commands the page may invoke, bound to `state`, which must outlive
// the table.
CommandTable make_command_table(AppState& state);

}  // namespace veltrok
