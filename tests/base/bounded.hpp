#pragma once
// Waiting on a task with a limit: a lost wake-up must fail its test, not hang
// the whole suite.

#include <chrono>
#include <future>
#include <optional>
#include <utility>

#include "base/runtime.hpp"

namespace veltrok::testing {

inline constexpr std::chrono::seconds kHangLimit{30};

// True when `result` is ready within `limit`. On a timeout the runtime is
// stopped, so the stuck task can no longer touch the test's locals as they go
// out of scope.
template <class T>
bool wait_bounded(Runtime& rt, std::future<T>& result, std::chrono::seconds limit = kHangLimit) {
  if (result.wait_for(limit) == std::future_status::ready) return true;
  rt.shutdown();
  return false;
}

// The task's result, or nullopt when it has not finished within `limit`.
template <class T>
std::optional<T> run_bounded(Runtime& rt, Task<T> task, std::chrono::seconds limit = kHangLimit) {
  auto result = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  if (!wait_bounded(rt, result, limit)) return std::nullopt;
  return result.get();
}

}  // namespace veltrok::testing
