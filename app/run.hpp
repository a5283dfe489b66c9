#pragma once

namespace veltrok {

// Chooses the relay, loads the device token, creates the state and runs the
// window until it closes. Startup failures end the process with status 101.
void run();

}  // namespace veltrok
