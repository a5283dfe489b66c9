#pragma once
// Unbounded multi-producer, single-consumer queue. Sending never waits. The
// receiver learns when every sending end is gone; a send after the receiver
// has gone is silently dropped.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "base/asio.hpp"

namespace veltrok {

namespace detail {

// A one-place channel used as a wake-up token: data never travels through it,
// so a token lost to a cancelled wait costs nothing: waiters re-check state.
class WakeSignal {
 public:
  explicit WakeSignal(Executor ex) : channel_(std::move(ex), 1) {}
  void notify() { channel_.try_send(boost::system::error_code{}); }
  // One waiter at a time.
  Task<void> wait() {
    co_await channel_.async_receive(asio::use_awaitable);
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// A second signal rung with a source's own, for a task that waits on several
// sources at once (see first_ready in base/select.hpp).
using Watcher = std::shared_ptr<WakeSignal>;

inline void notify(WakeSignal& wake, const Watcher& watcher) {
  wake.notify();
  if (watcher) watcher->notify();
}

template <class T>
struct QueueState {
  explicit QueueState(Executor ex) : wake(std::move(ex)) {}
  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WakeSignal wake;
  Watcher watcher;
};

}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) { attach(); }
  QueueSender(const QueueSender& o) : state_(o.state_) { attach(); }
  QueueSender(QueueSender&& o) noexcept : state_(std::move(o.state_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~QueueSender() { detach(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Never waits; returns false (and drops the item) when the receiver is gone.
  bool send(T item) const {
    if (!state_) return false;
    detail::Watcher watcher;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(item));
      watcher = state_->watcher;
    }
    detail::notify(state_->wake, watcher);  // outside the lock: a waiter may resume right here
    return true;
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last;
    detail::Watcher watcher;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
      watcher = state_->watcher;
    }
    if (last) detail::notify(state_->wake, watcher);
    state_.reset();
  }
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
  }

  // An item is waiting, or every sender is gone.
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return !state_->items.empty() || state_->senders == 0;
  }

  // Waits until ready(); safe to cancel.
  Task<void> wait_ready() {
    while (!ready()) co_await state_->wake.wait();
  }

  // Rings `watcher` too whenever this queue may have become ready; null stops it.
  void set_watcher(detail::Watcher watcher) {
    std::lock_guard lock(state_->mutex);
    state_->watcher = std::move(watcher);
  }

  // Next item without waiting; nullopt when none is queued.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  // Next item, or nullopt once the queue is empty and every sender is gone.
  Task<std::optional<T>> receive() {
    for (;;) {
      if (auto item = try_receive()) co_return item;
      if (closed()) co_return std::nullopt;
      co_await state_->wake.wait();
    }
  }

  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.empty() && state_->senders == 0;
  }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(Executor ex) {
  auto state = std::make_shared<detail::QueueState<T>>(std::move(ex));
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace veltrok
