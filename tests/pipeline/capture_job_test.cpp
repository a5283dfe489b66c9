// The capture job's handling of the cells, with the capture step scripted.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "agent/capture.hpp"
#include "relay/frame_message.hpp"

namespace veltrok {
namespace {

class CaptureJob : public ::testing::Test {
 protected:
  CaptureJob() {
    auto [w, r] = make_latest<std::vector<std::uint8_t>>(io.get_executor());
    writer = std::make_shared<LatestWriter<std::vector<std::uint8_t>>>(std::move(w));
    reader.emplace(std::move(r));
  }

  void run(const CaptureStep& step, std::string session = "sess-1") {
    busy->store(true);
    run_capture_job_using(step, std::move(session), last_signature, busy, frame_size, screen_size, writer);
  }

  static CaptureStep returning(CaptureOutcome outcome) {
    return [outcome](std::atomic<std::uint64_t>& sig) -> Result<CaptureOutcome> {
      sig.store(77);
      return outcome;
    };
  }

  asio::io_context io;
  std::shared_ptr<std::atomic<std::uint64_t>> last_signature = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  SharedCell<PixelSize> frame_size = std::make_shared<LockedCell<PixelSize>>(PixelSize{});
  SharedCell<PixelSize> screen_size = std::make_shared<LockedCell<PixelSize>>(PixelSize{});
  std::shared_ptr<LatestWriter<std::vector<std::uint8_t>>> writer;
  std::optional<LatestReader<std::vector<std::uint8_t>>> reader;
};

const CapturedFrame kFrame{{0xFF, 0xD8, 0x01, 0xFF, 0xD9}, 1920, 1200, 1440, 900};

TEST_F(CaptureJob, FramePublishesMessageAndRecordsSizes) {
  run(returning(kFrame));
  EXPECT_FALSE(busy->load());
  EXPECT_EQ(last_signature->load(), 77u);  // the step got the shared cell
  EXPECT_EQ(frame_size->load(), PixelSize(1920, 1200));
  EXPECT_EQ(screen_size->load(), PixelSize(1440, 900));
  auto message = reader->try_take();
  ASSERT_TRUE(message);
  auto view = read_frame_message(*message);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->session_id, "sess-1");
  EXPECT_EQ(view->width, 1920u);
  EXPECT_EQ(view->height, 1200u);
  EXPECT_EQ(std::vector<std::uint8_t>(view->jpeg.begin(), view->jpeg.end()), kFrame.jpeg);
}

// The next job may start only once this one's capture is over.
TEST_F(CaptureJob, BusyUntilCaptureReturns) {
  bool busy_during_capture = false;
  run([&](std::atomic<std::uint64_t>&) -> Result<CaptureOutcome> {
    busy_during_capture = busy->load();
    return CaptureOutcome{kFrame};
  });
  EXPECT_TRUE(busy_during_capture);
  EXPECT_FALSE(busy->load());
}

// A newer frame replaces one the writer has not taken yet.
TEST_F(CaptureJob, NewerFrameReplacesUntaken) {
  run(returning(kFrame), "old");
  run(returning(kFrame), "new");
  auto message = reader->try_take();
  ASSERT_TRUE(message);
  EXPECT_EQ(read_frame_message(*message)->session_id, "new");
  EXPECT_FALSE(reader->try_take());
}

struct QuietCase {
  const char* what;
  CaptureStep step;
};

// Unchanged screens, errors and even a throwing step leave the cells as they
// were, publish nothing and still free the next job.
TEST_F(CaptureJob, NothingPublishedWithoutFrame) {
  const QuietCase cases[] = {
      {"unchanged", returning(Unchanged{})},
      {"error", [](std::atomic<std::uint64_t>&) -> Result<CaptureOutcome> { return fail("nenhum monitor"); }},
      {"exception", [](std::atomic<std::uint64_t>&) -> Result<CaptureOutcome> { throw std::bad_alloc(); }},
  };
  for (const auto& tc : cases) {
    run(tc.step);
    EXPECT_FALSE(busy->load()) << tc.what;
    EXPECT_EQ(frame_size->load(), PixelSize{}) << tc.what;
    EXPECT_EQ(screen_size->load(), PixelSize{}) << tc.what;
    EXPECT_FALSE(reader->try_take()) << tc.what;
  }
}

// The length byte holds at most 255: a longer identifier still records the
// sizes but sends nothing.
TEST_F(CaptureJob, SessionIdLength) {
  run(returning(kFrame), std::string(256, 's'));
  EXPECT_FALSE(busy->load());
  EXPECT_EQ(frame_size->load(), PixelSize(1920, 1200));
  EXPECT_EQ(screen_size->load(), PixelSize(1440, 900));
  EXPECT_FALSE(reader->try_take());

  run(returning(kFrame), std::string(255, 's'));
  auto message = reader->try_take();
  ASSERT_TRUE(message);
  EXPECT_EQ(read_frame_message(*message)->session_id.size(), 255u);
}

// The connection ended while the job ran: its message is dropped quietly.
TEST_F(CaptureJob, ReaderGone) {
  reader.reset();
  run(returning(kFrame));
  EXPECT_FALSE(busy->load());
  EXPECT_EQ(frame_size->load(), PixelSize(1920, 1200));
}

}  // namespace
}  // namespace veltrok
