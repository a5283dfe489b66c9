#pragma once
// Shared cells. `AsyncSlot` is guarded by an asynchronous lock: a task that
// waits for it is suspended without blocking its worker thread. `LockedCell`
// is guarded by an ordinary mutex, for values that blocking threads write.
// Both are held only to copy a value in or out, never across another wait.

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "base/asio.hpp"

namespace veltrok {

// An asynchronous mutex made of a one-place channel: holding the lock means
// having put the token in; unlocking takes it out and lets the next sender in.
class AsyncLock {
 public:
  explicit AsyncLock(Executor ex) : gate_(std::move(ex), 1) {}

  Task<void> lock() { co_await gate_.async_send(boost::system::error_code{}, asio::use_awaitable); }
  void unlock() { gate_.try_receive([](boost::system::error_code) {}); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> gate_;
};

template <class T>
class AsyncSlot {
 public:
  AsyncSlot(Executor ex, T initial) : lock_(std::move(ex)), value_(std::move(initial)) {}

  Task<T> load() {
    co_return co_await update([](T& v) { return v; });
  }

  Task<void> store(T value) {
    co_await update([&](T& v) { v = std::move(value); });
  }

  Task<T> exchange(T value) {
    co_return co_await update([&](T& v) { return std::exchange(v, std::move(value)); });
  }

  // Runs `fn(value&)` under the lock; `fn` must not wait on anything.
  template <class F>
  Task<std::invoke_result_t<F&, T&>> update(F fn) {
    co_await lock_.lock();
    struct Unlock {
      AsyncLock& l;
      ~Unlock() { l.unlock(); }
    } guard{lock_};
    co_return fn(value_);
  }

 private:
  AsyncLock lock_;
  T value_;
};

template <class T>
using SharedSlot = std::shared_ptr<AsyncSlot<T>>;

template <class T>
SharedSlot<T> make_slot(Executor ex, T initial) {
  return std::make_shared<AsyncSlot<T>>(std::move(ex), std::move(initial));
}

template <class T>
class LockedCell {
 public:
  explicit LockedCell(T initial) : value_(std::move(initial)) {}

  T load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

template <class T>
using SharedCell = std::shared_ptr<LockedCell<T>>;

}  // namespace veltrok
