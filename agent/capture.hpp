#pragma once
// The frame pipeline: capture one display, shrink it to at most 1920 pixels
// wide, skip it when its sampled signature has not changed, encode it as JPEG,
// and hand the frame message to the connection's writer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/latest.hpp"
#include "base/pixel_size.hpp"
#include "base/result.hpp"
#include "base/slot.hpp"
#include "platform/screen.hpp"

namespace veltrok {

inline constexpr std::uint32_t kMaxFrameWidth = 1920;

struct CapturedFrame {
  std::vector<std::uint8_t> jpeg;
  std::uint32_t width = 0;          // of the encoded image, at most 1920
  std::uint32_t height = 0;
  std::uint32_t screen_width = 0;   // of the display, in pointer units, at least 1
  std::uint32_t screen_height = 0;
};

// The sampled signature matched the last frame's: nothing to send.
struct Unchanged {};

using CaptureOutcome = std::variant<CapturedFrame, Unchanged>;

// The display that captures on this thread use, chosen on the first capture
// and forgotten only when a capture fails.
extern thread_local std::optional<DisplayId> CACHED_MONITOR;

// One extent of the display in pointer units, from the captured `pixels`, the
// extent the system `reported` (if any) and the scale factor. An image
// clearly denser than the reported extent means the report is already in
// pointer units; otherwise a scale factor above 1.02 converts pixels to
// units. Never below 1.
std::uint32_t screen_extent(std::uint32_t pixels, std::optional<std::uint32_t> reported, float scale);
PixelSize screen_size_for(PixelSize captured, std::optional<float> scale, std::optional<PixelSize> reported);

// The size a capture is encoded at: unchanged up to 1920 wide, otherwise
// exactly 1920 wide with the height in proportion (rounded down, at least 1).
PixelSize frame_size_for(PixelSize captured);

// Captures, scales, tests for change (exchanging `last_signature`) and
// encodes. Blocks the calling thread throughout.
Result<CaptureOutcome> capture_frame(std::atomic<std::uint64_t>& last_signature);

// The same with the screen and the encoder supplied by the caller.
using JpegEncoder = Result<std::span<const std::uint8_t>> (*)(const BgrxImage&, int quality);
Result<CaptureOutcome> capture_frame_using(const ScreenFacility& screen, JpegEncoder encode,
                                           std::atomic<std::uint64_t>& last_signature);

// One capture job, run on a thread for blocking work. It clears
// `capture_busy` as soon as the capture step returns, records the frame's
// size and then the screen's, and publishes the frame message to
// `latest_frame`. Unchanged screens and errors publish nothing.
//
// The cells come as shared pointers: the connection that starts the job may
// end while it runs, and the job must still be able to finish (its message is
// then dropped, since the slot has no reader left).
void run_capture_job(std::string session_id, std::shared_ptr<std::atomic<std::uint64_t>> last_signature,
                     std::shared_ptr<std::atomic<bool>> capture_busy, SharedCell<PixelSize> frame_size,
                     SharedCell<PixelSize> screen_size,
                     std::shared_ptr<LatestWriter<std::vector<std::uint8_t>>> latest_frame);

// The same with the capture step supplied by the caller.
using CaptureStep = std::function<Result<CaptureOutcome>(std::atomic<std::uint64_t>&)>;
void run_capture_job_using(const CaptureStep& capture, std::string session_id,
                           std::shared_ptr<std::atomic<std::uint64_t>> last_signature,
                           std::shared_ptr<std::atomic<bool>> capture_busy, SharedCell<PixelSize> frame_size,
                           SharedCell<PixelSize> screen_size,
                           std::shared_ptr<LatestWriter<std::vector<std::uint8_t>>> latest_frame);

}  // namespace veltrok
