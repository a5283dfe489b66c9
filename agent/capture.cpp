#include "agent/capture.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "agent/jpeg.hpp"
#include "agent/scale.hpp"
#include "agent/signature.hpp"
#include "relay/frame_message.hpp"

namespace veltrok {

thread_local std::optional<DisplayId> CACHED_MONITOR;

namespace {

// Frame-sized memory of one capturing thread, kept from frame to frame.
struct PipelineBuffers {
  std::optional<ScalePlan> plan;
  PixelSize plan_from{0, 0};
  PixelSize plan_to{0, 0};
  std::vector<std::uint8_t> scaled;
  // The signature this thread computed last, and of which display: while the
  // shared cell still holds it and the display reports no drawing since, a
  // new capture would give the same value.
  std::optional<std::uint64_t> last_computed;
  DisplayId last_display = 0;
};

thread_local PipelineBuffers t_buffers;

Result<DisplayId> choose_display(const ScreenFacility& screen) {
  if (CACHED_MONITOR) return *CACHED_MONITOR;
  auto displays = screen.list_displays();
  if (!displays) return fail(std::move(displays).error());
  if (displays->empty()) return fail("nenhum monitor");
  CACHED_MONITOR = displays->front();
  return displays->front();
}

BgrxImage scaled_image(const BgrxImage& image, PixelSize to) {
  PipelineBuffers& b = t_buffers;
  const PixelSize from{image.width, image.height};
  if (!b.plan || b.plan_from != from || b.plan_to != to) {
    b.plan = make_scale_plan(from.width, from.height, to.width, to.height);
    b.plan_from = from;
    b.plan_to = to;
  }
  const std::size_t bytes = std::size_t{to.width} * to.height * 4;
  if (b.scaled.size() < bytes) b.scaled.resize(bytes);
  scale_bgrx(*b.plan, image, b.scaled.data());
  return BgrxImage{b.scaled.data(), to.width, to.height, std::size_t{to.width} * 4};
}

}  // namespace

std::uint32_t screen_extent(std::uint32_t pixels, std::optional<std::uint32_t> reported, float scale) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  const float s = scale >= 1.0f ? scale : 1.0f;  // also catches NaN
  const std::uint32_t m = reported.value_or(pixels);
  const std::uint32_t limit = m > kMax - 8 ? kMax : m + 8;
  std::uint32_t extent = pixels;
  if (pixels > limit) {
    extent = m;
  } else if (s > 1.02f) {
    const float units = static_cast<float>(pixels) / s;
    extent = units >= 4294967295.0f ? kMax : static_cast<std::uint32_t>(std::lround(units));
  }
  return std::max<std::uint32_t>(extent, 1);
}

PixelSize screen_size_for(PixelSize captured, std::optional<float> scale, std::optional<PixelSize> reported) {
  const float s = scale.value_or(1.0f);
  return PixelSize{
      screen_extent(captured.width, reported ? std::optional(reported->width) : std::nullopt, s),
      screen_extent(captured.height, reported ? std::optional(reported->height) : std::nullopt, s),
  };
}

PixelSize frame_size_for(PixelSize captured) {
  if (captured.width <= kMaxFrameWidth) return captured;
  const std::uint64_t height = std::uint64_t{captured.height} * kMaxFrameWidth / captured.width;
  // A screen more than 1920 times wider than tall would round to no rows at
  // all, which no encoder accepts.
  return PixelSize{kMaxFrameWidth, static_cast<std::uint32_t>(std::max<std::uint64_t>(height, 1))};
}

Result<CaptureOutcome> capture_frame_using(const ScreenFacility& screen, JpegEncoder encode,
                                           std::atomic<std::uint64_t>& last_signature) {
  auto display = choose_display(screen);
  if (!display) return fail(std::move(display).error());

  PipelineBuffers& b = t_buffers;
  if (screen.unchanged_since_last_capture && b.last_computed && b.last_display == *display &&
      last_signature.load(std::memory_order_acquire) == *b.last_computed &&
      screen.unchanged_since_last_capture(*display)) {
    // Same pixels as the capture whose signature the cell holds: the
    // exchange would find its own value.
    return CaptureOutcome{Unchanged{}};
  }

  auto image = screen.capture_display(*display);
  if (!image) {
    CACHED_MONITOR.reset();
    display = choose_display(screen);
    if (!display) return fail(std::move(display).error());
    image = screen.capture_display(*display);
    if (!image) return fail(std::move(image).error());
  }

  const PixelSize captured{image->width, image->height};
  const std::optional<float> scale = screen.scale_factor ? screen.scale_factor(*display) : std::nullopt;
  const std::optional<PixelSize> reported = screen.display_size ? screen.display_size(*display) : std::nullopt;
  const PixelSize screen_size = screen_size_for(captured, scale, reported);
  const PixelSize frame = frame_size_for(captured);
  const BgrxImage encoded = frame == captured ? *image : scaled_image(*image, frame);

  const std::uint64_t signature = frame_signature(encoded);
  b.last_computed = signature;
  b.last_display = *display;
  const std::uint64_t previous = last_signature.exchange(signature, std::memory_order_acq_rel);
  if (previous == signature) return CaptureOutcome{Unchanged{}};

  auto jpeg = encode(encoded, kJpegQuality);
  if (!jpeg) {
    // Put the old signature back (unless someone changed the cell since), so
    // that the next job encodes this screen again instead of treating it as
    // already sent.
    std::uint64_t expected = signature;
    last_signature.compare_exchange_strong(expected, previous, std::memory_order_acq_rel, std::memory_order_acquire);
    return fail(std::move(jpeg).error());
  }
  return CaptureOutcome{CapturedFrame{
      std::vector<std::uint8_t>(jpeg->begin(), jpeg->end()),
      frame.width,
      frame.height,
      screen_size.width,
      screen_size.height,
  }};
}

Result<CaptureOutcome> capture_frame(std::atomic<std::uint64_t>& last_signature) {
  return capture_frame_using(system_screen(), encode_jpeg, last_signature);
}

void run_capture_job_using(const CaptureStep& capture, std::string session_id,
                           std::shared_ptr<std::atomic<std::uint64_t>> last_signature,
                           std::shared_ptr<std::atomic<bool>> capture_busy, SharedCell<PixelSize> frame_size,
                           SharedCell<PixelSize> screen_size,
                           std::shared_ptr<LatestWriter<std::vector<std::uint8_t>>> latest_frame) {
  // The job runs on a pool thread with nobody to hand an exception to: any
  // failure, even running out of memory, ends as a discarded capture.
  std::optional<Result<CaptureOutcome>> outcome;
  try {
    outcome.emplace(capture(*last_signature));
  } catch (...) {
  }
  capture_busy->store(false, std::memory_order_release);
  if (!outcome || !*outcome) return;
  auto* frame = std::get_if<CapturedFrame>(&**outcome);
  if (frame == nullptr) return;
  try {
    frame_size->store(PixelSize{frame->width, frame->height});
    screen_size->store(PixelSize{frame->screen_width, frame->screen_height});
    if (auto message = encode_jpeg_frame(session_id, frame->width, frame->height, frame->jpeg)) {
      latest_frame->publish(std::move(*message));  // dropped when the writer is gone
    }
  } catch (...) {
  }
}

void run_capture_job(std::string session_id, std::shared_ptr<std::atomic<std::uint64_t>> last_signature,
                     std::shared_ptr<std::atomic<bool>> capture_busy, SharedCell<PixelSize> frame_size,
                     SharedCell<PixelSize> screen_size,
                     std::shared_ptr<LatestWriter<std::vector<std::uint8_t>>> latest_frame) {
  run_capture_job_using(capture_frame, std::move(session_id), std::move(last_signature), std::move(capture_busy),
                        std::move(frame_size), std::move(screen_size), std::move(latest_frame));
}

}  // namespace veltrok
