#pragma once
// The baseline the relay is measured against: a plain Beast WebSocket server
// on one thread that pairs "/a/KEY" with "/c/KEY" and forwards each message
// to the partner, reading the next only once it is written. No JSON, no
// registry, no sessions: what any relay has to pay at the least.

namespace veltrok::bench {

// Listens on 127.0.0.1 with a free port, prints "listening on 127.0.0.1:PORT"
// to stderr and serves until killed.
int run_baseline_server();

}  // namespace veltrok::bench
