/*
 * Implements the two thread pools, the reporting of exceptions that escape detached tasks, and a
 * sleep that does not hold a thread.
 */
#include "base/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include <boost/asio/use_future.hpp>

namespace veltrok {
namespace {

unsigned worker_count(unsigned requested) {
  if (requested != 0) return requested;
  // hardware_concurrency can return 0 when it is unknown, and the max then gives 2. With 8 cores
  // the result is 8.
  return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking)
    : workers_(worker_count(workers)), blocking_(std::max(1u, blocking)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // Both pools are stopped before either is joined, and any work still queued in them is
  // abandoned.
  workers_.stop();
  blocking_.stop();
  workers_.join();
  blocking_.join();
}

void report_escaped_exception(const std::string& label, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "%s: unexpected exception: %s\n", label.c_str(), ex.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unexpected exception\n", label.c_str());
  }
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  // The timer is bound to the awaiting coroutine's own executor, so the caller resumes there.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace veltrok
