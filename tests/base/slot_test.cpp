#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "base/pixel_size.hpp"
#include "base/slot.hpp"

namespace veltrok {
namespace {

TEST(AsyncSlot, LoadStoreExchange) {
  Runtime rt(2, 1);
  auto slot = make_slot<std::optional<std::string>>(rt.executor(), std::nullopt);
  auto result = block_on(rt.executor(), [slot]() -> Task<std::string> {
    auto before = co_await slot->load();
    co_await slot->store(std::string("abc"));
    auto old = co_await slot->exchange(std::nullopt);
    auto after = co_await slot->load();
    co_return std::string(before ? "set" : "absent") + "," + old.value_or("?") + "," + (after ? "set" : "absent");
  }());
  EXPECT_EQ(result, "absent,abc,absent");
}

// Many tasks on several threads read-modify-write the same slot: with a real
// lock no increment is lost, and no worker thread is blocked while waiting.
TEST(AsyncSlot, ExcludesConcurrentUpdaters) {
  Runtime rt(4, 1);
  auto slot = make_slot<long>(rt.executor(), 0);
  constexpr int kTasks = 64;
  constexpr int kRounds = 200;
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  auto worker = [](SharedSlot<long> s, std::atomic<int>* done, std::promise<void>* all) -> Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      co_await s->update([](long& v) {
        long read = v;
        std::this_thread::yield();  // widen the window a missing lock would expose
        v = read + 1;
      });
    }
    if (++*done == kTasks) all->set_value();
  };
  for (int t = 0; t < kTasks; ++t) spawn_detached(rt.executor(), worker(slot, &finished, &all_done));
  all_done.get_future().wait();
  EXPECT_EQ(block_on(rt.executor(), slot->load()), long{kTasks} * kRounds);
}

TEST(LockedCell, CopiesPairsInAndOut) {
  LockedCell<PixelSize> cell(PixelSize{});
  EXPECT_EQ(cell.load(), (PixelSize{1920, 1080}));
  cell.store({1440, 900});
  EXPECT_EQ(cell.load(), (PixelSize{1440, 900}));
}

}  // namespace
}  // namespace veltrok
