#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "base/latest.hpp"
#include "base/queue.hpp"
#include "base/runtime.hpp"
#include "base/select.hpp"
#include "bounded.hpp"

namespace veltrok {
namespace {

using testing::run_bounded;

// The two sources of the agent's writer: its queue (0) and its latest frame (1).
struct Sources {
  explicit Sources(Executor ex) {
    auto [tx, rx] = make_queue<int>(ex);
    sender = std::move(tx);
    receiver.emplace(std::move(rx));
    auto [w, r] = make_latest<int>(ex);
    writer.emplace(std::move(w));
    reader.emplace(std::move(r));
  }
  Task<int> first(std::mt19937& rng) { return first_ready(*receiver, *reader, rng); }

  QueueSender<int> sender;
  std::optional<QueueReceiver<int>> receiver;
  std::optional<LatestWriter<int>> writer;
  std::optional<LatestReader<int>> reader;
};

TEST(FirstReady, PicksTheSourceThatIsReady) {
  struct Case {
    const char* name;
    void (*prepare)(Sources&);
    int expected;
  };
  const Case cases[] = {
      {"queued item", [](Sources& s) { s.sender.send(1); }, 0},
      {"queue closed", [](Sources& s) { s.sender = QueueSender<int>(); }, 0},
      {"new value", [](Sources& s) { s.writer->publish(1); }, 1},
      {"writer gone", [](Sources& s) { s.writer.reset(); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt(2, 1);
    Sources s(rt.executor());
    c.prepare(s);
    std::mt19937 rng(1);
    EXPECT_EQ(run_bounded(rt, s.first(rng)), c.expected);
  }
}

TEST(FirstReady, WaitsUntilEitherSourceBecomesReady) {
  Runtime rt(2, 1);
  Sources s(rt.executor());
  std::mt19937 rng(1);
  for (int expected : {1, 0, 1}) {
    auto chosen = asio::co_spawn(rt.executor(), s.first(rng), asio::use_future);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it fall asleep on both
    std::thread([&] { expected == 0 ? (void)s.sender.send(1) : (void)s.writer->publish(1); }).join();
    ASSERT_TRUE(testing::wait_bounded(rt, chosen)) << "never woke";
    EXPECT_EQ(chosen.get(), expected);
    // Take what woke it, so the next round starts with both sources idle.
    expected == 0 ? (void)s.receiver->try_receive() : (void)s.reader->try_take();
  }
}

// A statistical property, not a timing one: with both sources ready, a fair
// coin picks each side about half the time (fewer than 300 of 1000 has a
// probability far below 1e-30).
TEST(FirstReady, BothReadyPicksEitherSideFairly) {
  Runtime rt(2, 1);
  Sources s(rt.executor());
  s.sender.send(1);
  s.writer->publish(1);
  std::mt19937 rng(20260101);
  auto counts = run_bounded(rt, [](Sources& src, std::mt19937& r) -> Task<std::vector<int>> {
    std::vector<int> n(2, 0);
    for (int i = 0; i < 1000; ++i) ++n.at(co_await src.first(r));
    co_return n;
  }(s, rng));
  ASSERT_TRUE(counts);
  EXPECT_GE((*counts)[0], 300);
  EXPECT_GE((*counts)[1], 300);
}

template <class Source>
struct CountingSource {
  Source& source;
  std::atomic<int>& checks;
  bool ready() const {
    ++checks;
    return source.ready();
  }
  void set_watcher(detail::Watcher watcher) { source.set_watcher(std::move(watcher)); }
};

// While neither source is ready the wait sleeps: it looks at them once before
// sleeping and once after each wake-up. A spinning wait would look thousands
// of times in the pause below.
TEST(FirstReady, SleepsInsteadOfPolling) {
  Runtime rt(2, 1);
  Sources s(rt.executor());
  std::atomic<int> checks{0};
  CountingSource<QueueReceiver<int>> a{*s.receiver, checks};
  CountingSource<LatestReader<int>> b{*s.reader, checks};
  std::mt19937 rng(1);
  auto chosen = asio::co_spawn(rt.executor(), first_ready(a, b, rng), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  s.writer->publish(1);
  ASSERT_TRUE(testing::wait_bounded(rt, chosen));
  EXPECT_EQ(chosen.get(), 1);
  EXPECT_LE(checks.load(), 8);
}

// Producers on several threads flood both sources while one task drains them
// the way the agent's writer does. A lost wake-up leaves the drain asleep with
// work waiting: the bounded wait turns that into a failure.
TEST(FirstReady, LosesNoWakeUpUnderAProducerStorm) {
  constexpr int kProducers = 3;
  constexpr int kItems = 20000;
  constexpr int kValues = 20000;
  Runtime rt(3, 1);
  Sources s(rt.executor());

  struct Drained {
    std::vector<int> per_producer;
    std::vector<int> values;
    bool in_order = true;
  };
  auto drain = [](Sources& src) -> Task<Drained> {
    Drained d;
    d.per_producer.assign(kProducers, 0);
    std::mt19937 rng(7);
    for (;;) {
      if (co_await src.first(rng) == 0) {
        auto item = src.receiver->try_receive();
        if (!item) break;  // closed: every producer is done
        const int producer = *item / kItems;
        d.in_order = d.in_order && (*item % kItems == d.per_producer[producer]);
        ++d.per_producer[producer];
      } else if (auto v = src.reader->try_take()) {
        d.values.push_back(*v);
      }
    }
    co_return d;
  };
  auto drained = asio::co_spawn(rt.executor(), drain(s), asio::use_future);

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = s.sender] {
      for (int i = 0; i < kItems; ++i) tx.send(p * kItems + i);
    });
  }
  s.sender = QueueSender<int>();
  std::thread publisher([&w = *s.writer] {
    for (int i = 1; i <= kValues; ++i) w.publish(i);
  });
  publisher.join();  // the writer stays alive, so only the queue's end stops the drain
  for (auto& t : producers) t.join();

  ASSERT_TRUE(testing::wait_bounded(rt, drained)) << "drain asleep with work waiting";
  const Drained d = drained.get();
  EXPECT_TRUE(d.in_order);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(d.per_producer[p], kItems) << "producer " << p;
  for (std::size_t i = 1; i < d.values.size(); ++i) ASSERT_LT(d.values[i - 1], d.values[i]);
  const int last = s.reader->try_take().value_or(d.values.empty() ? 0 : d.values.back());
  EXPECT_EQ(last, kValues) << "the newest value was lost";
}

// One item at a time, each sent the moment the drain has taken the previous
// one, so every round's single wake-up races the drain going back to sleep. A
// wake-up lost in that race stalls the round: the bounded waits turn that into
// a failure instead of a hang.
TEST(FirstReady, LosesNoWakeUpWhenEachItemRacesTheWait) {
  constexpr int kRounds = 20000;
  Runtime rt(2, 1);
  Sources s(rt.executor());
  std::atomic<int> taken{0};
  auto drain = [](Sources& src, std::atomic<int>& done) -> Task<bool> {
    std::mt19937 rng(3);
    for (int i = 0; i < kRounds; ++i) {
      const bool from_queue = co_await src.first(rng) == 0;
      const bool got = from_queue ? src.receiver->try_receive().has_value() : src.reader->try_take().has_value();
      if (!got || from_queue != (i % 2 == 0)) co_return false;
      done.store(i + 1, std::memory_order_release);
    }
    co_return true;
  };
  auto drained = asio::co_spawn(rt.executor(), drain(s, taken), asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + testing::kHangLimit;
  for (int i = 0; i < kRounds; ++i) {
    while (taken.load(std::memory_order_acquire) < i) {
      if (std::chrono::steady_clock::now() > deadline) {
        rt.shutdown();  // the stalled task must not outlive the locals it uses
        FAIL() << "drain stalled in round " << i;
      }
      std::this_thread::yield();
    }
    i % 2 == 0 ? (void)s.sender.send(i) : (void)s.writer->publish(i);
  }
  ASSERT_TRUE(testing::wait_bounded(rt, drained)) << "drain stalled in the last round";
  EXPECT_TRUE(drained.get()) << "a round took from the wrong source or found nothing";
}

}  // namespace
}  // namespace veltrok
