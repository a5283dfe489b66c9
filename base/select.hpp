#pragma once
// Waiting on whichever of two sources is ready first, for a task that drains
// both (a queue and a latest-value slot, say). When both are ready at once the
// choice is a fair coin, so a busy source can never starve the other.
//
// A source has `bool ready() const` and `void set_watcher(detail::Watcher)`,
// as QueueReceiver and LatestReader do: the watcher is rung after every change
// that may make the source ready. Nothing is taken from either source: the
// caller takes from the one chosen.
//
// Why not race the two sources' own waits (Asio's `a || b`)? The loser must
// then be cancelled, and Asio's cancellation is not thread-safe: on a
// multi-threaded pool a cancellation that lands while the loser is still
// starting its wait is lost, the loser never ends, and the whole wait hangs
// with work waiting. One signal that both sources ring needs no cancellation.

#include <memory>
#include <random>

#include "base/asio.hpp"
#include "base/queue.hpp"

namespace veltrok {

// 0 when `a` is chosen, 1 when `b` is. Only one first_ready may watch a source
// at a time.
template <class A, class B>
Task<int> first_ready(A& a, B& b, std::mt19937& rng) {
  auto signal = std::make_shared<detail::WakeSignal>(co_await asio::this_coro::executor);
  // The watchers are in place before the first check, so a change after any
  // check rings the signal and the wait below cannot miss it.
  a.set_watcher(signal);
  b.set_watcher(signal);
  struct Unwatch {
    A& a;
    B& b;
    ~Unwatch() {
      a.set_watcher(nullptr);
      b.set_watcher(nullptr);
    }
  } unwatch{a, b};
  for (;;) {
    const bool a_ready = a.ready();
    const bool b_ready = b.ready();
    if (a_ready && b_ready) co_return std::bernoulli_distribution(0.5)(rng) ? 0 : 1;
    if (a_ready) co_return 0;
    if (b_ready) co_return 1;
    co_await signal->wait();
  }
}

}  // namespace veltrok
