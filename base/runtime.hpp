#pragma once
// The asynchronous runtime: a pool of worker threads for tasks and commands,
// and a separate pool for blocking work (capture, encoding, file and socket
// calls that do not yield), so that blocking never starves the tasks.

#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <type_traits>
#include <utility>

#include "base/asio.hpp"

namespace veltrok {

class Runtime {
 public:
  // `workers` 0 picks one thread per core, at least two.
  explicit Runtime(unsigned workers = 0, unsigned blocking = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return workers_.get_executor(); }
  Executor blocking_executor() { return blocking_.get_executor(); }

  // Stops both pools and waits for their threads.
  void shutdown();

 private:
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
};

// Reports an exception that escaped a detached task; it never ends the process.
void report_escaped_exception(const std::string& label, std::exception_ptr e);

// Starts `task` on `ex` with nothing waiting for it. Hand a coroutine its
// state as parameters: the captures of a lambda coroutine die with the lambda
// object, long before a detached task runs. `label` names it in the
// one line written should an exception escape.
template <class Exec>
void spawn_detached(Exec ex, Task<void> task, std::string label = "task") {
  asio::co_spawn(ex, std::move(task), [label = std::move(label)](std::exception_ptr e) {
    if (e) report_escaped_exception(label, e);
  });
}

// Waits `duration` without holding a thread.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

// Runs `fn` on the blocking pool and resumes the caller on its own executor
// with the result.
template <class F>
auto run_blocking(Runtime& rt, F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      rt.blocking_executor(), [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); },
      asio::use_awaitable);
}

// Runs `task` on `ex` and blocks the calling (non-runtime) thread until it
// ends. For startup code and tests; never call it from a runtime thread.
template <class T, class Exec>
T block_on(Exec ex, Task<T> task) {
  return asio::co_spawn(ex, std::move(task), asio::use_future).get();
}

}  // namespace veltrok
