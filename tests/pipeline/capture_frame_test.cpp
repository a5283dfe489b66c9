// capture_frame against a scripted screen: display choice and its per-thread
// cache, the single retry, the change test and what happens when encoding
// fails. The X11 side has its own tests against a real server.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "agent/capture.hpp"
#include "agent/jpeg.hpp"

namespace veltrok {
namespace {

struct FakeScreen {
  // Each listing takes the next entry; the last one repeats.
  std::deque<Result<std::vector<DisplayId>>> listings;
  // Displays whose capture fails.
  std::vector<DisplayId> broken;
  std::uint32_t width = 64;
  std::uint32_t height = 32;
  std::uint8_t shade = 10;
  std::optional<float> scale = 1.0f;
  std::optional<PixelSize> reported;
  bool undamaged = false;

  int list_calls = 0;
  std::vector<DisplayId> captured;
  std::vector<std::uint8_t> pixels;

  ScreenFacility facility() {
    ScreenFacility f;
    f.list_displays = [this]() -> Result<std::vector<DisplayId>> {
      ++list_calls;
      auto r = listings.front();
      if (listings.size() > 1) listings.pop_front();
      return r;
    };
    f.capture_display = [this](DisplayId id) -> Result<BgrxImage> {
      captured.push_back(id);
      if (std::find(broken.begin(), broken.end(), id) != broken.end()) {
        return fail("captura falhou em " + std::to_string(id));
      }
      pixels.assign(std::size_t{width} * height * 4, shade);
      return BgrxImage{pixels.data(), width, height, std::size_t{width} * 4};
    };
    f.scale_factor = [this](DisplayId) { return scale; };
    f.display_size = [this](DisplayId) { return reported; };
    return f;
  }
};

Result<std::span<const std::uint8_t>> failing_encoder(const BgrxImage&, int) { return fail("codificador quebrado"); }

class CaptureFrame : public ::testing::Test {
 protected:
  void SetUp() override { CACHED_MONITOR.reset(); }
  void TearDown() override { CACHED_MONITOR.reset(); }

  Result<CaptureOutcome> capture(JpegEncoder encoder = encode_jpeg) {
    return capture_frame_using(facility, encoder, signature);
  }

  FakeScreen screen;
  ScreenFacility facility = screen.facility();
  std::atomic<std::uint64_t> signature{0};
};

const CapturedFrame* frame_of(const Result<CaptureOutcome>& r) {
  return r ? std::get_if<CapturedFrame>(&*r) : nullptr;
}
bool unchanged(const Result<CaptureOutcome>& r) { return r && std::holds_alternative<Unchanged>(*r); }

TEST_F(CaptureFrame, FirstFrameThenUnchangedThenChanged) {
  screen.listings = {std::vector<DisplayId>{7, 8}};
  auto first = capture();
  const CapturedFrame* f = frame_of(first);
  ASSERT_NE(f, nullptr) << (first ? "unchanged" : first.error().text());
  EXPECT_EQ(f->width, 64u);
  EXPECT_EQ(f->height, 32u);
  EXPECT_EQ(f->screen_width, 64u);
  EXPECT_EQ(f->screen_height, 32u);
  ASSERT_GE(f->jpeg.size(), 4u);
  EXPECT_EQ(f->jpeg[0], 0xFF);
  EXPECT_EQ(f->jpeg[1], 0xD8);
  EXPECT_NE(signature.load(), 0u);

  EXPECT_TRUE(unchanged(capture()));
  screen.shade = 200;
  EXPECT_NE(frame_of(capture()), nullptr);
  // The main display was chosen once and kept.
  EXPECT_EQ(screen.list_calls, 1);
  EXPECT_EQ(screen.captured, (std::vector<DisplayId>{7, 7, 7}));
  EXPECT_EQ(CACHED_MONITOR, std::optional<DisplayId>(7));
}

// A reset cell (a new shared session) lets the same screen through again.
TEST_F(CaptureFrame, ResetSignaturePassesStillScreen) {
  screen.listings = {std::vector<DisplayId>{1}};
  ASSERT_NE(frame_of(capture()), nullptr);
  ASSERT_TRUE(unchanged(capture()));
  signature.store(0);
  EXPECT_NE(frame_of(capture()), nullptr);
}

TEST_F(CaptureFrame, DenseDisplaySizes) {
  screen.listings = {std::vector<DisplayId>{1}};
  screen.width = 2880;
  screen.height = 1800;
  screen.scale = 2.0f;
  screen.reported = PixelSize{1440, 900};
  auto r = capture();
  const CapturedFrame* f = frame_of(r);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(PixelSize(f->width, f->height), PixelSize(1920, 1200));
  EXPECT_EQ(PixelSize(f->screen_width, f->screen_height), PixelSize(1440, 900));
}

// The cached display went away: the same call lists again and captures the
// new main display.
TEST_F(CaptureFrame, RetriesOnceWithNewDisplay) {
  screen.listings = {std::vector<DisplayId>{1, 2}, std::vector<DisplayId>{2}};
  ASSERT_NE(frame_of(capture()), nullptr);
  screen.broken = {1};
  screen.shade = 99;
  auto r = capture();
  EXPECT_NE(frame_of(r), nullptr) << (r ? "unchanged" : r.error().text());
  EXPECT_EQ(screen.captured, (std::vector<DisplayId>{1, 1, 2}));
  EXPECT_EQ(screen.list_calls, 2);
  EXPECT_EQ(CACHED_MONITOR, std::optional<DisplayId>(2));
}

struct FailureCase {
  const char* what;
  std::deque<Result<std::vector<DisplayId>>> listings;
  std::vector<DisplayId> broken;
  std::string error;
  std::vector<DisplayId> captured;
  std::optional<DisplayId> cached_after;
};

TEST_F(CaptureFrame, Failures) {
  const FailureCase cases[] = {
      {"listing fails", {fail("sem servidor")}, {}, "sem servidor", {}, std::nullopt},
      {"no display", {std::vector<DisplayId>{}}, {}, "nenhum monitor", {}, std::nullopt},
      // The display chosen for the retry stays cached; the next failure
      // empties the cache again.
      {"both captures fail", {std::vector<DisplayId>{3}}, {3}, "captura falhou em 3", {3, 3}, 3},
      {"display gone at the retry", {std::vector<DisplayId>{3}, std::vector<DisplayId>{}}, {3}, "nenhum monitor", {3},
       std::nullopt},
  };
  for (const auto& tc : cases) {
    CACHED_MONITOR.reset();
    screen.listings = tc.listings;
    screen.broken = tc.broken;
    screen.captured.clear();
    signature.store(5);
    auto r = capture();
    ASSERT_FALSE(r) << tc.what;
    EXPECT_EQ(r.error().text(), tc.error) << tc.what;
    EXPECT_EQ(screen.captured, tc.captured) << tc.what;
    EXPECT_EQ(signature.load(), 5u) << tc.what;
    EXPECT_EQ(CACHED_MONITOR, tc.cached_after) << tc.what;
  }
}

// A screen whose encoding failed is not taken as sent: the next job with the
// same screen encodes it again.
TEST_F(CaptureFrame, EncodingFailureKeepsScreenPending) {
  screen.listings = {std::vector<DisplayId>{1}};
  ASSERT_NE(frame_of(capture()), nullptr);
  const std::uint64_t sent = signature.load();
  screen.shade = 123;
  auto failed = capture(failing_encoder);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "codificador quebrado");
  EXPECT_EQ(signature.load(), sent);
  EXPECT_NE(frame_of(capture()), nullptr);
  EXPECT_TRUE(unchanged(capture()));
}

// The damage shortcut answers only while the cell still holds this thread's
// last signature; a reset cell forces a real capture.
TEST_F(CaptureFrame, UndamagedScreenSkipsCaptureOnlyWhileSignatureHolds) {
  screen.listings = {std::vector<DisplayId>{4}};
  facility.unchanged_since_last_capture = [this](DisplayId id) { return id == 4 && screen.undamaged; };
  ASSERT_NE(frame_of(capture()), nullptr);
  screen.undamaged = true;
  EXPECT_TRUE(unchanged(capture()));
  EXPECT_EQ(screen.captured.size(), 1u);
  signature.store(0);
  EXPECT_NE(frame_of(capture()), nullptr);
  EXPECT_EQ(screen.captured.size(), 2u);
  // Another thread's signature in the cell: no shortcut either.
  signature.store(12345);
  EXPECT_NE(frame_of(capture()), nullptr);
  EXPECT_EQ(screen.captured.size(), 3u);
}

}  // namespace
}  // namespace veltrok
