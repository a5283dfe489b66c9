#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/queue.hpp"
#include "base/runtime.hpp"
#include "bounded.hpp"

namespace veltrok {
namespace {

using testing::run_bounded;

template <class T>
Task<std::vector<T>> drain(QueueReceiver<T>& rx) {
  std::vector<T> out;
  while (auto item = co_await rx.receive()) out.push_back(std::move(*item));
  co_return out;
}

TEST(Queue, DeliversQueuedItemsInOrderBeforeReportingClosed) {
  Runtime rt(2, 1);
  auto [tx, rx] = make_queue<int>(rt.executor());
  auto copy = tx;
  EXPECT_FALSE(rx.ready());
  EXPECT_FALSE(rx.try_receive());
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(copy.send(2));
  ASSERT_TRUE(tx.send(3));
  EXPECT_TRUE(rx.ready());

  tx = QueueSender<int>();
  EXPECT_FALSE(rx.closed()) << "a copy of the sender is still alive";
  copy = QueueSender<int>();
  EXPECT_FALSE(rx.closed()) << "items are still queued";

  EXPECT_EQ(run_bounded(rt, drain(rx)), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(rx.closed());
  EXPECT_TRUE(rx.ready());
}

// The receiver is already waiting when the last sender goes, on another
// thread: it must be woken, not left asleep on an empty queue.
TEST(Queue, WaitingReceiverWakesWhenLastSenderGoes) {
  Runtime rt(2, 1);
  auto [tx, rx] = make_queue<int>(rt.executor());
  auto received = asio::co_spawn(rt.executor(), drain(rx), asio::use_future);
  std::thread producer([s = std::move(tx)]() mutable {
    s.send(7);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the receiver fall asleep
    s.send(8);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s = QueueSender<int>();
  });
  producer.join();
  ASSERT_TRUE(testing::wait_bounded(rt, received)) << "receiver never woke";
  EXPECT_EQ(received.get(), (std::vector<int>{7, 8}));
}

TEST(Queue, SendAfterReceiverGoneIsDroppedAndReleased) {
  Runtime rt(1, 1);
  auto item = std::make_shared<int>(1);
  auto [tx, rx] = make_queue<std::shared_ptr<int>>(rt.executor());
  ASSERT_TRUE(tx.send(item));
  EXPECT_EQ(item.use_count(), 2);

  { auto gone = std::move(rx); }
  EXPECT_EQ(item.use_count(), 1) << "items queued for a receiver that is gone must be released";
  EXPECT_FALSE(tx.send(item));
  EXPECT_EQ(item.use_count(), 1) << "a dropped send must not keep the item";
  EXPECT_FALSE(QueueSender<std::shared_ptr<int>>().send(item)) << "an empty sender sends nowhere";
}

// Several producers on their own threads: every item arrives exactly once, and
// each producer's items arrive in the order it sent them.
TEST(Queue, ConcurrentProducersLoseNothingAndKeepTheirOrder) {
  constexpr int kProducers = 4;
  constexpr int kItems = 20000;
  struct Item {
    int producer;
    int seq;
  };
  Runtime rt(2, 1);
  auto [tx, rx] = make_queue<Item>(rt.executor());
  auto received = asio::co_spawn(rt.executor(), drain(rx), asio::use_future);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, s = tx]() {
      for (int i = 0; i < kItems; ++i) s.send(Item{p, i});
    });
  }
  tx = QueueSender<Item>();
  for (auto& t : producers) t.join();

  ASSERT_TRUE(testing::wait_bounded(rt, received)) << "receiver never saw the end";
  const auto items = received.get();
  ASSERT_EQ(items.size(), std::size_t{kProducers} * kItems);
  std::vector<int> next(kProducers, 0);
  for (const auto& item : items) {
    ASSERT_EQ(item.seq, next[item.producer]) << "producer " << item.producer << " out of order or duplicated";
    ++next[item.producer];
  }
}

// One item at a time, each sent the moment the receiver has taken the
// previous one, so every single wake-up races the receiver going back to
// sleep. A lost one stalls the round and fails the bounded wait.
TEST(Queue, LosesNoWakeUpWhenEachItemRacesTheWait) {
  constexpr int kRounds = 20000;
  Runtime rt(2, 1);
  auto [tx, rx] = make_queue<int>(rt.executor());
  std::atomic<int> taken{0};
  auto receive_all = [](QueueReceiver<int>& r, std::atomic<int>& done) -> Task<int> {
    int count = 0;
    while (auto item = co_await r.receive()) {
      if (*item != count) co_return -1;
      done.store(++count, std::memory_order_release);
    }
    co_return count;
  };
  auto received = asio::co_spawn(rt.executor(), receive_all(rx, taken), asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + testing::kHangLimit;
  for (int i = 0; i < kRounds; ++i) {
    while (taken.load(std::memory_order_acquire) < i) {
      if (std::chrono::steady_clock::now() > deadline) {
        rt.shutdown();  // the stalled task must not outlive the locals it uses
        FAIL() << "receiver stalled in round " << i;
      }
      std::this_thread::yield();
    }
    tx.send(i);
  }
  while (taken.load(std::memory_order_acquire) < kRounds) {
    if (std::chrono::steady_clock::now() > deadline) {
      rt.shutdown();
      FAIL() << "receiver stalled in the last round";
    }
    std::this_thread::yield();
  }
  tx = QueueSender<int>();  // the close is one more single wake-up
  ASSERT_TRUE(testing::wait_bounded(rt, received)) << "receiver never saw the end";
  EXPECT_EQ(received.get(), kRounds);
}

}  // namespace
}  // namespace veltrok
