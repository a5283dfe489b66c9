// CPU cost of one frame through our pipeline, against a video grabber doing
// the same job on the same private X server, and against the bare minimum
// (an MIT-SHM capture plus one tjCompress2). The screen moves every frame:
// a large pixmap is copied onto the root at a new offset, which costs the
// server a blit and this process nothing.
//
// Our CPU is the capturing thread's own clock around each call; the peer's
// is its process's rusage. Neither side is charged for the X server's work.

#include <spawn.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <turbojpeg.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "agent/capture.hpp"
#include "agent/jpeg.hpp"
#include "agent/scale.hpp"
#include "agent/signature.hpp"
#include "platform/screen.hpp"
#include "tests/support/xvfb.hpp"

// Passed to posix_spawnp so that ffmpeg inherits this process's environment, including the DISPLAY
// set in measure.
extern char** environ;

namespace veltrok {
namespace {

// Timed iterations per figure, and the divisor of every average below.
constexpr int kFrames = 60;
constexpr int kPeerShortRun = 5;
// The peer runs twice, with 5 and with 65 frames; their difference is 60 frames of pure grabbing.
constexpr int kPeerLongRun = 65;
// The pattern pixmap is this much larger than the screen on each axis, so every copy offset below
// 256 stays inside it.
constexpr std::uint32_t kTravel = 256;  // how far the pattern wanders

// CPU time of the calling thread only, so neither the X server nor other threads are counted.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// User plus system time of a waited-for child process, in milliseconds.
double rusage_ms(const rusage& ru) {
  auto ms = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// Desktop-like content: soft tiles with rows of small high-contrast marks,
// roughly like windows full of text.
std::uint32_t content(std::uint32_t x, std::uint32_t y) {
  // Tiles are 160×120. Red drifts every 8 columns and blue every 8 rows, so the tiles are not
  // flat. For example, (0,0) gives r=0, g=40, b=90, which is 0x00285A.
  const std::uint32_t tx = x / 160, ty = y / 120;
  std::uint32_t r = (tx * 53 + ty * 17 + x / 8) % 256, g = (tx * 29 + ty * 71 + 40) % 256,
                b = (tx * 97 + ty * 5 + 90 + y / 8) % 256;
  // Rows 6–17 of every 24-row band, on two tiles of each three along a diagonal, carry the dark
  // marks.
  const bool text_row = (y % 24) >= 6 && (y % 24) < 18 && (tx + ty) % 3 != 0;
  if (text_row) {
    // The hash scatters marks across the row; h%5<2 paints about two pixels in five dark grey
    // (20,20,20).
    std::uint32_t h = x * 2654435761u ^ (y / 2) * 40503u ^ (x / 7) * 97u;
    h ^= h >> 15;
    if (h % 5 < 2) r = g = b = 20;
  }
  // Packed as 0x00RRGGBB, one 32-bit word per pixel, as uploaded with XCB_IMAGE_FORMAT_Z_PIXMAP.
  return (r << 16) | (g << 8) | b;
}

// The test's own client: holds the moving pattern in a pixmap on the server.
class Scene {
 public:
  // Own connection, GC and pixmap, so drawing the scene is server work and never a cost of the
  // capture path.
  Scene(const std::string& display, std::uint32_t w, std::uint32_t h) : width_(w), height_(h) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(conn_)) throw std::runtime_error("scene: cannot connect");
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, screen_->root, 0, nullptr);
    pixmap_ = xcb_generate_id(conn_);
    const std::uint32_t pw = w + kTravel, ph = h + kTravel;
    xcb_create_pixmap(conn_, screen_->root_depth, pixmap_, screen_->root, static_cast<std::uint16_t>(pw),
                      static_cast<std::uint16_t>(ph));
    // The maximum request length is in 4-byte units; 64 bytes are kept back for the PutImage
    // header. If the limit were 65535 units at 1920 wide (pw=2176), this gives 262076/8704 = 30
    // rows per strip.
    const std::size_t max_bytes = std::size_t{xcb_get_maximum_request_length(conn_)} * 4 - 64;
    const std::uint32_t rows_per_strip = static_cast<std::uint32_t>(max_bytes / (pw * 4));
    std::vector<std::uint32_t> strip;
    // The pixmap is filled strip by strip, because one PutImage of the whole pixmap would exceed
    // that request limit.
    for (std::uint32_t y = 0; y < ph; y += rows_per_strip) {
      const std::uint32_t rows = std::min(rows_per_strip, ph - y);
      strip.resize(std::size_t{pw} * rows);
      for (std::uint32_t r = 0; r < rows; ++r)
        for (std::uint32_t x = 0; x < pw; ++x) strip[std::size_t{r} * pw + x] = content(x, y + r);
      xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc_, static_cast<std::uint16_t>(pw),
                    static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y), 0, screen_->root_depth,
                    static_cast<std::uint32_t>(strip.size() * 4), reinterpret_cast<const std::uint8_t*>(strip.data()));
    }
    // Shows the first position before any measurement, so frame_ is 1 once construction ends.
    step();
  }
  // Disconnecting frees the GC and pixmap on the server along with the connection.
  ~Scene() { xcb_disconnect(conn_); }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // Moves the pattern and waits until the server has drawn it.
  void step() {
    // Each call gives a new offset. For example, frame 40 moves by dx=280%256=24 and dy=120, so
    // consecutive captures always differ.
    ++frame_;
    const auto dx = static_cast<std::int16_t>((frame_ * 7) % kTravel);
    const auto dy = static_cast<std::int16_t>((frame_ * 3) % kTravel);
    // Copies the w×h window of the pixmap at (dx, dy) to the root's origin; this blit is done
    // entirely by the server.
    xcb_copy_area(conn_, pixmap_, screen_->root, gc_, dx, dy, 0, 0, static_cast<std::uint16_t>(width_),
                  static_cast<std::uint16_t>(height_));
    // A round trip: the server answers only after handling the earlier copy, so the screen has
    // changed when step returns. The reply is freed without being used.
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }

 private:
  std::uint32_t width_, height_;
  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
  xcb_gcontext_t gc_;
  xcb_pixmap_t pixmap_;
  std::uint32_t frame_ = 0;
};

// The least a grabber must do: one MIT-SHM read of the root, one JPEG.
class MinimalGrabber {
 public:
  // Sets up the fewest parts a grabber needs: a shared-memory segment the size of the screen in
  // BGRX, a worst-case JPEG buffer and one TurboJPEG compressor.
  MinimalGrabber(const std::string& display, std::uint32_t w, std::uint32_t h) : width_(w), height_(h) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    const std::size_t bytes = std::size_t{w} * h * 4;
    shmid_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    addr_ = static_cast<std::uint8_t*>(shmat(shmid_, nullptr, 0));
    seg_ = xcb_generate_id(conn_);
    // A checked attach that waits for the server, so the segment is attached before the first
    // grab.
    std::free(xcb_request_check(conn_, xcb_shm_attach_checked(conn_, seg_, static_cast<std::uint32_t>(shmid_), 0)));
    // Marks the segment for removal; it is freed once the last attachment goes, so it cannot
    // outlive the process.
    shmctl(shmid_, IPC_RMID, nullptr);
    // tjBufSize is the worst case for 4:2:0, which lets TJFLAG_NOREALLOC be used without TurboJPEG
    // growing the buffer.
    jpeg_.resize(tjBufSize(static_cast<int>(w), static_cast<int>(h), TJSAMP_420));
    tj_ = tjInitCompress();
  }
  ~MinimalGrabber() {
    tjDestroy(tj_);
    shmdt(addr_);
    xcb_disconnect(conn_);
  }
  MinimalGrabber(const MinimalGrabber&) = delete;
  MinimalGrabber& operator=(const MinimalGrabber&) = delete;

  std::size_t grab() {
    // Waiting for the reply means the server has written the whole root into the segment before
    // compression starts; the ~0u plane mask copies every bit.
    std::free(xcb_shm_get_image_reply(
        conn_,
        xcb_shm_get_image(conn_, root_, 0, 0, static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_),
                          ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
        nullptr));
    unsigned char* out = jpeg_.data();
    unsigned long size = jpeg_.size();
    // Compresses straight from the shared segment with a row stride of width×4; size comes back as
    // the JPEG length.
    tjCompress2(tj_, addr_, static_cast<int>(width_), static_cast<int>(width_ * 4), static_cast<int>(height_),
                TJPF_BGRX, &out, &size, TJSAMP_420, kJpegQuality, TJFLAG_NOREALLOC);
    return size;
  }

 private:
  std::uint32_t width_, height_;
  xcb_connection_t* conn_;
  xcb_window_t root_;
  int shmid_;
  std::uint8_t* addr_;
  xcb_shm_seg_t seg_;
  std::vector<unsigned char> jpeg_;
  tjhandle tj_;
};

// CPU of the peer grabbing `frames` frames while the scene keeps moving.
double peer_cpu_ms(const std::string& display, std::uint32_t w, std::uint32_t h, int frames, Scene& scene) {
  // ffmpeg grabs the same display at 15 fps and stops after `frames` frames.
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate", "15",
                                   "-video_size", std::to_string(w) + "x" + std::to_string(h), "-i", display,
                                   "-frames:v", std::to_string(frames)};
  // Above kMaxFrameWidth it scales to the same size the pipeline encodes at, so both sides deliver
  // frames of equal size.
  if (w > kMaxFrameWidth) {
    const PixelSize f = frame_size_for({w, h});
    args.insert(args.end(), {"-vf", "scale=" + std::to_string(f.width) + ":" + std::to_string(f.height) + ":flags=bilinear"});
  }
  // Full-range 4:2:0 MJPEG into the null muxer: encoding is done but nothing is written out. vfr
  // keeps duplicate frames from being produced.
  args.insert(args.end(), {"-pix_fmt", "yuvj420p", "-c:v", "mjpeg", "-q:v", "4", "-fps_mode", "vfr", "-f", "null", "-"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start ffmpeg");
  }
  rusage ru{};
  int status = 0;
  // The scene keeps moving while ffmpeg runs, every 20 ms plus the step's round trip, so the peer
  // never sees a still screen.
  for (;;) {
    scene.step();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // WNOHANG polls without blocking the scene. wait4 fills `ru` with the child's own user and
    // system time once it has exited.
    pid_t done = wait4(pid, &status, WNOHANG, &ru);
    if (done == pid) break;
  }
  // A crash or non-zero exit throws, rather than reporting a partial CPU figure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("ffmpeg failed");
  return rusage_ms(ru);
}

// Mean CPU milliseconds per frame of each pipeline stage, as filled in by stage_costs.
struct Stages {
  double capture = 0, scale = 0, hash = 0, encode = 0;
};

// Each stage on its own, from the same pieces the pipeline uses.
Stages stage_costs(Scene& scene, std::uint32_t w, std::uint32_t h) {
  // Calls the screen facility directly, bypassing capture_frame, so each stage can be timed apart.
  const ScreenFacility& screen = system_screen();
  auto displays = screen.list_displays();
  if (!displays || displays->empty()) throw std::runtime_error("no display");
  const DisplayId id = displays->front();
  const PixelSize frame = frame_size_for({w, h});
  ScalePlan plan = make_scale_plan(w, h, frame.width, frame.height);
  std::vector<std::uint8_t> scaled(std::size_t{frame.width} * frame.height * 4);
  Stages s;
  std::uint64_t sink = 0;
  for (int i = 0; i < kFrames; ++i) {
    scene.step();
    const double t0 = thread_cpu_ms();
    auto image = screen.capture_display(id);
    const double t1 = thread_cpu_ms();
    if (!image) throw std::runtime_error(image.error().text());
    // Unscaled frames are hashed and encoded as captured.
    BgrxImage encoded = *image;
    // Scaling happens only when the frame size differs from the screen; otherwise the scale figure
    // is just the time between two clock reads.
    if (frame.width != w) {
      scale_bgrx(plan, *image, scaled.data());
      encoded = BgrxImage{scaled.data(), frame.width, frame.height, std::size_t{frame.width} * 4};
    }
    const double t2 = thread_cpu_ms();
    sink ^= frame_signature(encoded);
    const double t3 = thread_cpu_ms();
    auto jpeg = encode_jpeg(encoded);
    const double t4 = thread_cpu_ms();
    if (!jpeg) throw std::runtime_error(jpeg.error().text());
    s.capture += t1 - t0;
    s.scale += t2 - t1;
    s.hash += t3 - t2;
    s.encode += t4 - t3;
  }
  // Because `sink` is printed when it equals 1, the signatures are used and cannot be removed.
  if (sink == 1) std::puts("");  // keeps the hashing from being optimised away
  s.capture /= kFrames;
  s.scale /= kFrames;
  s.hash /= kFrames;
  s.encode /= kFrames;
  return s;
}

// Mean CPU milliseconds per frame for each case, plus the mean JPEG size in KiB.
struct Figures {
  double ours = 0;         // changed frame
  double unchanged = 0;    // still screen
  double unchanged_full = 0;  // still screen without the damage shortcut
  double minimal = 0;      // capture + tjCompress2
  double peer = 0;
  double jpeg_kb = 0;
};

// Runs every measurement at one screen size on a fresh Xvfb, in this order: changed frames, still
// screen, separate stages, the minimal grabber, then the peer.
Figures measure(std::uint32_t w, std::uint32_t h) {
  testing::Xvfb server(static_cast<int>(w), static_cast<int>(h));
  // Code that reads DISPLAY, and the environment ffmpeg inherits, point at this server.
  setenv("DISPLAY", server.display().c_str(), 1);
  Scene scene(server.display(), w, h);
  Figures f;
  std::printf("%ux%u on %s\n", w, h, server.display().c_str());

  // The last signature, shared across capture_frame calls; capture_frame_using compares against it
  // as well.
  std::atomic<std::uint64_t> signature{0};
  // Warm up: first touch of the shared segment, plan and encoder buffers.
  for (int i = 0; i < 3; ++i) {
    scene.step();
    (void)capture_frame(signature);
  }
  double total = 0;
  std::size_t bytes = 0;
  // Each timed capture follows a step, so every result must be a CapturedFrame.
  for (int i = 0; i < kFrames; ++i) {
    scene.step();
    const double t0 = thread_cpu_ms();
    auto r = capture_frame(signature);
    total += thread_cpu_ms() - t0;
    if (!r) throw std::runtime_error(r.error().text());
    const auto* frame = std::get_if<CapturedFrame>(&*r);
    if (frame == nullptr) throw std::runtime_error("moving screen reported unchanged");
    bytes += frame->jpeg.size();
  }
  // Example: 60 frames totalling 300 ms of thread CPU give 5 ms per frame.
  f.ours = total / kFrames;
  f.jpeg_kb = static_cast<double>(bytes) / kFrames / 1024.0;

  // Still screen: the shipping path (damage shortcut) and a full capture.
  (void)capture_frame(signature);
  // No step happens from here on, so the screen stays still and every capture must report
  // Unchanged.
  total = 0;
  for (int i = 0; i < kFrames; ++i) {
    const double t0 = thread_cpu_ms();
    auto r = capture_frame(signature);
    total += thread_cpu_ms() - t0;
    if (!r || !std::holds_alternative<Unchanged>(*r)) throw std::runtime_error("still screen reported changed");
  }
  f.unchanged = total / kFrames;
  // A copy of the system facility with the damage query set to null, so each call does a full
  // capture and signature instead.
  ScreenFacility no_shortcut = system_screen();
  no_shortcut.unchanged_since_last_capture = nullptr;
  total = 0;
  for (int i = 0; i < kFrames; ++i) {
    const double t0 = thread_cpu_ms();
    auto r = capture_frame_using(no_shortcut, encode_jpeg, signature);
    total += thread_cpu_ms() - t0;
    if (!r || !std::holds_alternative<Unchanged>(*r)) throw std::runtime_error("still screen reported changed");
  }
  f.unchanged_full = total / kFrames;

  const Stages s = stage_costs(scene, w, h);

  // MinimalGrabber does not scale, so it is measured only where the frame is not scaled; otherwise
  // f.minimal stays 0 and its output line is skipped.
  if (w <= kMaxFrameWidth) {
    MinimalGrabber minimal(server.display(), w, h);
    // Three untimed grabs touch the segment and buffers first.
    for (int i = 0; i < 3; ++i) minimal.grab();
    total = 0;
    for (int i = 0; i < kFrames; ++i) {
      scene.step();
      const double t0 = thread_cpu_ms();
      minimal.grab();
      total += thread_cpu_ms() - t0;
    }
    f.minimal = total / kFrames;
  }

  // For example, short=400 ms and long=1600 ms give (1600−400)/60 = 20 ms per frame.
  const double short_run = peer_cpu_ms(server.display(), w, h, kPeerShortRun, scene);
  const double long_run = peer_cpu_ms(server.display(), w, h, kPeerLongRun, scene);
  // The difference leaves out the peer's start-up and shut-down.
  f.peer = (long_run - short_run) / (kPeerLongRun - kPeerShortRun);

  std::printf("  ours, changed frame        %7.2f ms CPU  (%.0f KiB JPEG)\n", f.ours, f.jpeg_kb);
  std::printf("    capture %.2f, scale %.2f, hash %.3f, encode %.2f ms\n", s.capture, s.scale, s.hash, s.encode);
  std::printf("  ours, unchanged screen     %7.3f ms CPU  (%.3f ms without the damage shortcut)\n", f.unchanged,
              f.unchanged_full);
  if (f.minimal > 0) std::printf("  capture + tjCompress2 only %7.2f ms CPU\n", f.minimal);
  std::printf("  peer (ffmpeg mjpeg)        %7.2f ms CPU\n", f.peer);
  std::fflush(stdout);
  return f;
}

}  // namespace
}  // namespace veltrok

int main() {
  try {
    const auto hd = veltrok::measure(1920, 1080);
    const auto uhd = veltrok::measure(3840, 2160);
    // The first two ratios are ours over the peer at each size, the third is the still screen over
    // a changed frame, and the fourth is ours over the bare capture and compress at 1080p.
    std::printf("pipeline: 1080p %.2fx peer, 4K %.2fx peer, unchanged %.3fx changed, 1080p %.2fx capture+encode\n",
                hd.ours / hd.peer, uhd.ours / uhd.peer, hd.unchanged / hd.ours, hd.ours / hd.minimal);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_pipeline: %s\n", e.what());
    return 1;
  }
}
