#pragma once
// Single-value slot: the writer's newest value replaces one the reader has not
// taken yet, so a slow reader only ever sees the latest. The reader waits for
// a new value; it learns when the writer is gone. Writes after the reader has
// gone are dropped.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/queue.hpp"

namespace veltrok {

namespace detail {

template <class T>
struct LatestState {
  explicit LatestState(Executor ex) : wake(std::move(ex)) {}
  std::mutex mutex;
  std::optional<T> value;  // present while not yet taken
  bool writer_alive = true;
  bool reader_alive = true;
  WakeSignal wake;
  Watcher watcher;
};

}  // namespace detail

template <class T>
class LatestWriter {
 public:
  explicit LatestWriter(std::shared_ptr<detail::LatestState<T>> s) : state_(std::move(s)) {}
  LatestWriter(LatestWriter&&) noexcept = default;
  LatestWriter& operator=(LatestWriter&&) noexcept = default;
  LatestWriter(const LatestWriter&) = delete;
  LatestWriter& operator=(const LatestWriter&) = delete;
  ~LatestWriter() {
    if (!state_) return;
    detail::Watcher watcher;
    {
      std::lock_guard lock(state_->mutex);
      state_->writer_alive = false;
      watcher = state_->watcher;
    }
    detail::notify(state_->wake, watcher);
  }

  // Replaces any value not yet taken. False (value dropped) once the reader is gone.
  bool publish(T value) {
    detail::Watcher watcher;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->reader_alive) return false;
      state_->value = std::move(value);
      watcher = state_->watcher;
    }
    detail::notify(state_->wake, watcher);  // outside the lock: a waiter may resume right here
    return true;
  }

 private:
  std::shared_ptr<detail::LatestState<T>> state_;
};

template <class T>
class LatestReader {
 public:
  explicit LatestReader(std::shared_ptr<detail::LatestState<T>> s) : state_(std::move(s)) {}
  LatestReader(LatestReader&&) noexcept = default;
  LatestReader& operator=(LatestReader&&) noexcept = default;
  LatestReader(const LatestReader&) = delete;
  LatestReader& operator=(const LatestReader&) = delete;
  ~LatestReader() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->reader_alive = false;
    state_->value.reset();
  }

  // A new value is waiting, or the writer is gone.
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value() || !state_->writer_alive;
  }

  Task<void> wait_ready() {
    while (!ready()) co_await state_->wake.wait();
  }

  // Rings `watcher` too whenever a value may have arrived; null stops it.
  void set_watcher(detail::Watcher watcher) {
    std::lock_guard lock(state_->mutex);
    state_->watcher = std::move(watcher);
  }

  // Takes the newest value without waiting.
  std::optional<T> try_take() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

  // The next new value, or nullopt once the writer is gone and nothing is left.
  Task<std::optional<T>> next() {
    for (;;) {
      if (auto v = try_take()) co_return v;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->writer_alive) co_return std::nullopt;
      }
      co_await state_->wake.wait();
    }
  }

 private:
  std::shared_ptr<detail::LatestState<T>> state_;
};

template <class T>
std::pair<LatestWriter<T>, LatestReader<T>> make_latest(Executor ex) {
  auto state = std::make_shared<detail::LatestState<T>>(std::move(ex));
  return {LatestWriter<T>(state), LatestReader<T>(state)};
}

}  // namespace veltrok
