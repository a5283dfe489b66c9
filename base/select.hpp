#pragma once
// Waiting on whichever of two sources is ready first, for a task that drains
// both (a queue and a latest-value slot, say). When both are ready at once the
// choice is a fair coin, so a busy source can never starve the other.
//
// A source has `bool ready() const` and a cancellable `Task<void> wait_ready()`
// that re-checks its own state before it sleeps, as QueueReceiver and
// LatestReader do. Nothing is taken from either source: the caller takes from
// the one chosen.

#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/asio.hpp"

namespace veltrok {

// 0 when `a` is chosen, 1 when `b` is.
template <class A, class B>
Task<int> first_ready(A& a, B& b, std::mt19937& rng) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // Readiness is checked here, not taken from which wait finished first:
    // both may have become ready meanwhile, and the coin must see that.
    const bool a_ready = a.ready();
    const bool b_ready = b.ready();
    if (a_ready && b_ready) co_return std::bernoulli_distribution(0.5)(rng) ? 0 : 1;
    if (a_ready) co_return 0;
    if (b_ready) co_return 1;
    // The loser's wait is cancelled. A wake-up token it swallowed on the way
    // is not lost: the state that sent it is what the checks above read.
    co_await (a.wait_ready() || b.wait_ready());
  }
}

}  // namespace veltrok
