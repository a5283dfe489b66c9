#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/latest.hpp"
#include "base/runtime.hpp"
#include "bounded.hpp"

namespace veltrok {
namespace {

using testing::run_bounded;

template <class T>
Task<std::vector<T>> take_all(LatestReader<T>& reader) {
  std::vector<T> out;
  while (auto v = co_await reader.next()) out.push_back(*v);
  co_return out;
}

TEST(Latest, NewValueReplacesOneNotYetTaken) {
  Runtime rt(1, 1);
  auto [writer, reader] = make_latest<int>(rt.executor());
  EXPECT_FALSE(reader.ready());
  EXPECT_TRUE(writer.publish(1));
  EXPECT_TRUE(writer.publish(2));
  EXPECT_TRUE(reader.ready());
  EXPECT_EQ(reader.try_take(), 2);
  EXPECT_FALSE(reader.ready()) << "a taken value is seen";
  EXPECT_EQ(reader.try_take(), std::nullopt);
}

TEST(Latest, ReaderWaitsForTheNextValue) {
  Runtime rt(2, 1);
  auto [writer, reader] = make_latest<int>(rt.executor());
  auto next = asio::co_spawn(rt.executor(), reader.next(), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the reader fall asleep
  std::thread([&w = writer] { w.publish(42); }).join();
  ASSERT_TRUE(testing::wait_bounded(rt, next)) << "reader never woke";
  EXPECT_EQ(next.get(), 42);
}

TEST(Latest, ReaderLearnsTheWriterIsGoneAfterTheLastValue) {
  Runtime rt(2, 1);
  auto [writer, reader] = make_latest<int>(rt.executor());
  auto values = asio::co_spawn(rt.executor(), take_all(reader), asio::use_future);
  std::thread([w = std::move(writer)]() mutable {
    w.publish(5);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto gone = std::move(w);
  }).join();
  ASSERT_TRUE(testing::wait_bounded(rt, values)) << "reader never saw the end";
  const auto seen = values.get();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 5);
  EXPECT_TRUE(reader.ready());
  const auto after_end = run_bounded(rt, reader.next());
  ASSERT_TRUE(after_end) << "next() hung after the writer was gone";
  EXPECT_EQ(*after_end, std::nullopt);
}

TEST(Latest, PublishAfterReaderGoneIsDroppedAndReleased) {
  Runtime rt(1, 1);
  auto value = std::make_shared<int>(1);
  auto [writer, reader] = make_latest<std::shared_ptr<int>>(rt.executor());
  ASSERT_TRUE(writer.publish(value));
  { auto gone = std::move(reader); }
  EXPECT_EQ(value.use_count(), 1) << "an untaken value must go with the reader";
  EXPECT_FALSE(writer.publish(value));
  EXPECT_EQ(value.use_count(), 1);
}

// A fast writer on another thread: the reader sees strictly newer values only
// and always ends up with the last one.
TEST(Latest, ReaderUnderAFastWriterSeesOnlyNewerValuesAndTheLast) {
  constexpr int kValues = 50000;
  Runtime rt(2, 1);
  auto [writer, reader] = make_latest<int>(rt.executor());
  auto values = asio::co_spawn(rt.executor(), take_all(reader), asio::use_future);
  std::thread([w = std::move(writer)]() mutable {
    for (int i = 1; i <= kValues; ++i) w.publish(i);
  }).join();
  ASSERT_TRUE(testing::wait_bounded(rt, values)) << "reader never saw the end";
  const auto seen = values.get();
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]);
  EXPECT_EQ(seen.back(), kValues);
}

}  // namespace
}  // namespace veltrok
