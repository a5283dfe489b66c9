// The pipeline against a private X server: what is drawn on the screen comes
// back in the frame, the change test follows the sampled bytes, large screens
// are shrunk, and monitors are followed as they change.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "agent/capture.hpp"
#include "relay/frame_message.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace veltrok {
namespace {

using testing::Xvfb;

// A client of the test's own that paints the root window.
class Painter {
 public:
  explicit Painter(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(conn_)) throw std::runtime_error("painter: cannot connect");
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, screen_->root, 0, nullptr);
  }
  ~Painter() { xcb_disconnect(conn_); }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  xcb_connection_t* conn() const { return conn_; }
  xcb_window_t root() const { return screen_->root; }
  std::uint32_t width() const { return screen_->width_in_pixels; }
  std::uint32_t height() const { return screen_->height_in_pixels; }

  // Fills the w x h rectangle at (x0, y0) with colour(x, y) as 0xRRGGBB, in
  // strips that fit the server's request size, and waits until it is done.
  // A mapped window over the given rectangle, as an application would show.
  xcb_window_t open_window(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
    const xcb_window_t win = xcb_generate_id(conn_);
    const std::uint32_t values[] = {1};  // override-redirect: there is no window manager
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, win, root(), x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(conn_, win);
    sync();
    return win;
  }

  // Draws into `target` (the root by default) at window coordinates (x0, y0);
  // colour() receives window coordinates too.
  void paint(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
             const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& colour, xcb_drawable_t target = 0) {
    if (target == 0) target = root();
    const std::size_t max_bytes = std::size_t{xcb_get_maximum_request_length(conn_)} * 4 - 64;
    const std::uint32_t rows_per_strip = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(max_bytes / (w * 4)));
    std::vector<std::uint32_t> strip;
    for (std::uint32_t y = 0; y < h; y += rows_per_strip) {
      const std::uint32_t rows = std::min(rows_per_strip, h - y);
      strip.resize(std::size_t{w} * rows);
      for (std::uint32_t r = 0; r < rows; ++r)
        for (std::uint32_t x = 0; x < w; ++x) strip[std::size_t{r} * w + x] = colour(x0 + x, y0 + y + r);
      xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, target, gc_, static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(rows), static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y0 + y),
                    0, 24, static_cast<std::uint32_t>(strip.size() * 4),
                    reinterpret_cast<const std::uint8_t*>(strip.data()));
    }
    sync();
  }

  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

 private:
  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
  xcb_gcontext_t gc_;
};

// Large tiles of distinct colours: survive JPEG and scaling, and show any
// offset or channel swap.
std::uint32_t tiles(std::uint32_t x, std::uint32_t y) {
  const std::uint32_t tx = x / 128, ty = y / 128;
  const std::uint32_t r = (tx * 53 + ty * 17) % 256, g = (tx * 29 + ty * 71 + 40) % 256, b = (tx * 97 + ty * 5 + 90) % 256;
  return (r << 16) | (g << 8) | b;
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  std::uint32_t at(int x, int y) const {
    const std::uint8_t* p = &rgb[(std::size_t(y) * width + x) * 3];
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  }
};

Decoded decode(const std::vector<std::uint8_t>& jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int sub = 0, space = 0;
  EXPECT_EQ(tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &sub, &space), 0);
  d.rgb.resize(std::size_t(d.width) * d.height * 3);
  EXPECT_EQ(tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0), 0);
  tjDestroy(h);
  return d;
}

bool close_colour(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(int((a >> shift) & 255) - int((b >> shift) & 255)) > tolerance) return false;
  }
  return true;
}

// Compares the centre of every tile: the frame shows screen point
// (x * sx + ox, y * sy + oy) at frame pixel (x, y).
void expect_tiles(const Decoded& d, double sx, double sy, std::uint32_t ox, std::uint32_t oy) {
  int checked = 0;
  for (int y = 0; y < d.height; ++y) {
    for (int x = 0; x < d.width; ++x) {
      const auto px = static_cast<std::uint32_t>(x * sx) + ox, py = static_cast<std::uint32_t>(y * sy) + oy;
      if (px % 128 != 64 || py % 128 != 64) continue;
      ASSERT_TRUE(close_colour(d.at(x, y), tiles(px, py), 12))
          << "frame " << x << "," << y << " got " << std::hex << d.at(x, y) << " want " << tiles(px, py);
      ++checked;
    }
  }
  EXPECT_GT(checked, 4);
}

class X11Capture : public ::testing::Test {
 protected:
  void start(int w, int h) {
    server = std::make_unique<Xvfb>(w, h);
    env = std::make_unique<testing::ScopedEnv>("DISPLAY", server->display().c_str());
    painter = std::make_unique<Painter>(server->display());
  }
  void SetUp() override { CACHED_MONITOR.reset(); }
  void TearDown() override { CACHED_MONITOR.reset(); }

  Result<CaptureOutcome> capture() { return capture_frame(signature); }

  std::unique_ptr<Xvfb> server;
  std::unique_ptr<testing::ScopedEnv> env;
  std::unique_ptr<Painter> painter;
  std::atomic<std::uint64_t> signature{0};
};

const CapturedFrame* frame_of(const Result<CaptureOutcome>& r) {
  if (!r) ADD_FAILURE() << r.error().text();
  return r ? std::get_if<CapturedFrame>(&*r) : nullptr;
}
bool unchanged(const Result<CaptureOutcome>& r) { return r && std::holds_alternative<Unchanged>(*r); }

TEST_F(X11Capture, PaintedPatternComesBack) {
  start(1280, 720);
  painter->paint(0, 0, 1280, 720, tiles);
  auto r = capture();
  const CapturedFrame* f = frame_of(r);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(PixelSize(f->width, f->height), PixelSize(1280, 720));
  EXPECT_EQ(PixelSize(f->screen_width, f->screen_height), PixelSize(1280, 720));
  const Decoded d = decode(f->jpeg);
  ASSERT_EQ(d.width, 1280);
  ASSERT_EQ(d.height, 720);
  expect_tiles(d, 1.0, 1.0, 0, 0);
}

// 1280x720 samples every 675th RGB byte: pixel 225's red is one of them,
// pixel 1 (bytes 3 to 5) is not.
TEST_F(X11Capture, ChangeTestFollowsSampledBytes) {
  start(1280, 720);
  painter->paint(0, 0, 1280, 720, tiles);
  ASSERT_NE(frame_of(capture()), nullptr);
  EXPECT_TRUE(unchanged(capture()));
  EXPECT_TRUE(unchanged(capture()));

  painter->paint(1, 0, 1, 1, [](std::uint32_t, std::uint32_t) { return 0xffffffu; });
  EXPECT_TRUE(unchanged(capture())) << "a change outside the sample is not a new frame";

  painter->paint(225, 0, 1, 1, [](std::uint32_t x, std::uint32_t y) { return tiles(x, y) ^ 0x010000u; });
  EXPECT_NE(frame_of(capture()), nullptr) << "a sampled byte changed";
  EXPECT_TRUE(unchanged(capture()));

  // A new session resets the cell: the still screen is sent again.
  signature.store(0);
  EXPECT_NE(frame_of(capture()), nullptr);
}

// Drawing inside an application's window counts as much as drawing on the
// root: the damage shortcut must not hide it.
TEST_F(X11Capture, DrawingInsideWindowsIsSeen) {
  start(1280, 720);
  painter->paint(0, 0, 1280, 720, tiles);
  const xcb_window_t win = painter->open_window(0, 0, 640, 360);
  painter->paint(0, 0, 640, 360, tiles, win);
  auto r = capture();
  const CapturedFrame* f = frame_of(r);
  ASSERT_NE(f, nullptr);
  expect_tiles(decode(f->jpeg), 1.0, 1.0, 0, 0);
  ASSERT_TRUE(unchanged(capture()));
  painter->paint(225, 0, 1, 1, [](std::uint32_t, std::uint32_t) { return 0x123456u; }, win);
  EXPECT_NE(frame_of(capture()), nullptr);
  EXPECT_TRUE(unchanged(capture()));
}

TEST_F(X11Capture, LargeScreenIsShrunkTo1920) {
  start(3840, 2160);
  painter->paint(0, 0, 3840, 2160, tiles);
  auto r = capture();
  const CapturedFrame* f = frame_of(r);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(PixelSize(f->width, f->height), PixelSize(1920, 1080));
  EXPECT_EQ(PixelSize(f->screen_width, f->screen_height), PixelSize(3840, 2160));
  const Decoded d = decode(f->jpeg);
  ASSERT_EQ(d.width, 1920);
  ASSERT_EQ(d.height, 1080);
  // Frame pixel x covers screen pixels 2x-1 .. 2x+2, centred on 2x + 0.5.
  int checked = 0;
  for (std::uint32_t ty = 0; ty < 2160 / 128; ++ty)
    for (std::uint32_t tx = 0; tx < 3840 / 128; ++tx) {
      const int x = int(tx * 64 + 32), y = int(ty * 64 + 32);
      ASSERT_TRUE(close_colour(d.at(x, y), tiles(tx * 128 + 64, ty * 128 + 64), 12)) << tx << "," << ty;
      ++checked;
    }
  EXPECT_EQ(checked, 30 * 16);
}

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(strlen(name)), name), nullptr);
  xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// Defines (or redefines) a monitor without outputs, as `xrandr --setmonitor`
// does.
class MonitorSetter {
 public:
  explicit MonitorSetter(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(conn_)) throw std::runtime_error("cannot connect");
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    std::free(xcb_randr_query_version_reply(conn_, xcb_randr_query_version(conn_, 1, 6), nullptr));
  }
  ~MonitorSetter() { xcb_disconnect(conn_); }
  MonitorSetter(const MonitorSetter&) = delete;
  MonitorSetter& operator=(const MonitorSetter&) = delete;

  void set(const char* name, bool primary, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
    xcb_randr_monitor_info_t info{};
    info.name = intern(conn_, name);
    info.primary = primary ? 1 : 0;
    info.x = x;
    info.y = y;
    info.width = w;
    info.height = h;
    info.width_in_millimeters = w / 4u;
    info.height_in_millimeters = h / 4u;
    // Sent by hand: libxcb-randr 1.15's xcb_randr_set_monitor reads past
    // its argument and crashes.
    struct {
      std::uint8_t major, minor;
      std::uint16_t length;
      xcb_window_t window;
      xcb_randr_monitor_info_t info;
    } request{0, 0, 0, root_, info};
    static_assert(sizeof(request) == 32);
    iovec parts[3] = {};
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof(request);
    xcb_protocol_request_t protocol{1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    xcb_void_cookie_t cookie{xcb_send_request(conn_, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
    xcb_generic_error_t* err = xcb_request_check(conn_, cookie);
    ASSERT_EQ(err, nullptr) << "X error " << int(err->error_code);
  }

 void remove(const char* name) {
    xcb_generic_error_t* err =
        xcb_request_check(conn_, xcb_randr_delete_monitor_checked(conn_, root_, intern(conn_, name)));
    ASSERT_EQ(err, nullptr) << "X error " << int(err->error_code);
  }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_;
};

// The primary monitor is captured, and only its rectangle; when its geometry
// changes the next capture has the new size.
TEST_F(X11Capture, FollowsPrimaryMonitorAndItsGeometry) {
  start(1280, 1024);
  painter->paint(0, 0, 1280, 1024, tiles);
  MonitorSetter monitors(server->display());
  monitors.set("VELTROK-TEST", true, 256, 128, 640, 512);
  auto r = capture();
  const CapturedFrame* f = frame_of(r);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(PixelSize(f->width, f->height), PixelSize(640, 512));
  EXPECT_EQ(PixelSize(f->screen_width, f->screen_height), PixelSize(640, 512));
  expect_tiles(decode(f->jpeg), 1.0, 1.0, 256, 128);

  monitors.remove("VELTROK-TEST");
  monitors.set("VELTROK-TEST", true, 0, 0, 1024, 768);
  r = capture();
  f = frame_of(r);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(PixelSize(f->width, f->height), PixelSize(1024, 768));
  expect_tiles(decode(f->jpeg), 1.0, 1.0, 0, 0);
}

// A private server without MIT-SHM, started the way the shared test support
// starts its own.
class XvfbWithoutShm {
 public:
  XvfbWithoutShm(int width, int height) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int child_fd = fcntl(fds[1], F_DUPFD, 10);
    close(fds[1]);
    process_ = testing::spawn_process({"Xvfb", "-displayfd", std::to_string(child_fd), "-screen", "0",
                                       std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten",
                                       "tcp", "-noreset", "+extension", "RANDR", "-extension", "MIT-SHM"});
    close(child_fd);
    std::string number;
    const bool got = testing::read_until(fds[0], "\n", number, std::chrono::seconds(20));
    close(fds[0]);
    if (!got) {
      testing::stop_process(process_);
      throw std::runtime_error("Xvfb did not start");
    }
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
    display_ = ":" + number;
  }
  ~XvfbWithoutShm() { testing::stop_process(process_); }
  XvfbWithoutShm(const XvfbWithoutShm&) = delete;
  XvfbWithoutShm& operator=(const XvfbWithoutShm&) = delete;
  const std::string& display() const { return display_; }

 private:
  testing::ChildProcess process_;
  std::string display_;
};

// Without MIT-SHM (a remote server, say) the plain GetImage path gives the
// same frames.
TEST_F(X11Capture, WorksWithoutSharedMemory) {
  XvfbWithoutShm plain(1024, 768);
  testing::ScopedEnv display("DISPLAY", plain.display().c_str());
  Painter p(plain.display());
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(p.conn(), &xcb_shm_id);
  ASSERT_TRUE(shm == nullptr || shm->present == 0) << "the server still offers MIT-SHM";
  p.paint(0, 0, 1024, 768, tiles);
  auto r = capture();
  const CapturedFrame* f = frame_of(r);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(PixelSize(f->width, f->height), PixelSize(1024, 768));
  expect_tiles(decode(f->jpeg), 1.0, 1.0, 0, 0);
  EXPECT_TRUE(unchanged(capture()));
  // 1024x768 samples every 576th RGB byte: pixel 192's red is one.
  p.paint(192, 0, 1, 1, [](std::uint32_t, std::uint32_t) { return 0xabcdefu; });
  EXPECT_NE(frame_of(capture()), nullptr);
}

// The server this thread was talking to went away and another took its
// place: the capture reconnects instead of failing for good.
TEST_F(X11Capture, NewServerAfterOldOneWentAway) {
  start(800, 600);
  painter->paint(0, 0, 800, 600, tiles);
  ASSERT_NE(frame_of(capture()), nullptr);
  painter.reset();
  env.reset();
  server.reset();
  start(1024, 768);
  painter->paint(0, 0, 1024, 768, tiles);
  auto r = capture();
  const CapturedFrame* f = frame_of(r);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(PixelSize(f->width, f->height), PixelSize(1024, 768));
}

TEST_F(X11Capture, NoServerIsAnError) {
  testing::ScopedEnv display("DISPLAY", ":59999");
  auto r = capture();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("conectar ao servidor X"), std::string::npos) << r.error().text();
  EXPECT_EQ(signature.load(), 0u);
}

// The whole job on a real screen: sizes recorded, message published.
TEST_F(X11Capture, CaptureJobPublishesFrame) {
  start(1440, 900);
  painter->paint(0, 0, 1440, 900, tiles);
  asio::io_context io;
  auto [writer, reader] = make_latest<std::vector<std::uint8_t>>(io.get_executor());
  auto last_signature = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto busy = std::make_shared<std::atomic<bool>>(true);
  auto frame_size = std::make_shared<LockedCell<PixelSize>>(PixelSize{});
  auto screen_size = std::make_shared<LockedCell<PixelSize>>(PixelSize{});
  auto shared_writer = std::make_shared<LatestWriter<std::vector<std::uint8_t>>>(std::move(writer));
  run_capture_job("abc", last_signature, busy, frame_size, screen_size, shared_writer);
  EXPECT_FALSE(busy->load());
  EXPECT_EQ(frame_size->load(), PixelSize(1440, 900));
  EXPECT_EQ(screen_size->load(), PixelSize(1440, 900));
  auto message = reader.try_take();
  ASSERT_TRUE(message);
  auto view = read_frame_message(*message);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->session_id, "abc");
  EXPECT_EQ(view->width, 1440u);
  EXPECT_EQ(view->height, 900u);
  const Decoded d = decode(std::vector<std::uint8_t>(view->jpeg.begin(), view->jpeg.end()));
  EXPECT_EQ(d.width, 1440);

  busy->store(true);
  run_capture_job("abc", last_signature, busy, frame_size, screen_size, shared_writer);
  EXPECT_FALSE(busy->load());
  EXPECT_FALSE(reader.try_take()) << "still screen";
}

}  // namespace
}  // namespace veltrok
