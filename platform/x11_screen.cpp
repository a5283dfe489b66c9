// Screen capture on X11 through XCB. Displays are RandR monitors; capturing
// one reads its rectangle of the root window, through MIT-SHM when the server
// offers it and with a plain GetImage otherwise. Each capturing thread keeps
// its own connection and shared segment, so no frame pays for a connect or a
// frame-sized allocation.

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/screen.hpp"
#include "platform/x11_capture_shm.hpp"
#include "platform/xcb_reply.hpp"

namespace veltrok {
namespace {


struct Monitor {
  DisplayId id = 0;
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// Without RandR 1.5 the whole root window is the one display.
constexpr DisplayId kRootDisplay = 0;

struct X11Thread {
  std::string display_name;
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  std::uint16_t root_width = 0;
  std::uint16_t root_height = 0;
  bool monitors_supported = false;
  bool shm_supported = false;
  ShmSegment segment;
  XcbReply<xcb_get_image_reply_t> plain_image;  // the last GetImage fallback reply

  // Damage tracking: the shortcut for a still screen.
  xcb_damage_damage_t damage = 0;
  std::uint8_t damage_event_base = 0;
  bool damaged = true;
  std::optional<Monitor> last_capture;

  X11Thread() = default;
  X11Thread(const X11Thread&) = delete;
  X11Thread& operator=(const X11Thread&) = delete;
  ~X11Thread() { disconnect(); }

  void disconnect() {
    segment.release();
    plain_image.reset();
    if (conn != nullptr) xcb_disconnect(conn);
    conn = nullptr;
    damage = 0;
    damaged = true;
    last_capture.reset();
  }
};

thread_local X11Thread t_x11;

// Takes ownership of `err` (which may be null: the connection broke).
std::string x_error_text(xcb_connection_t* conn, xcb_generic_error_t* err) {
  if (err == nullptr) {
    const int broken = xcb_connection_has_error(conn);
    return broken != 0 ? "conexão com o servidor X perdida (" + std::to_string(broken) + ")" : "sem resposta";
  }
  std::string text = "erro X " + std::to_string(err->error_code) + " (pedido " + std::to_string(err->major_code) +
                     "." + std::to_string(err->minor_code) + ")";
  std::free(err);
  return text;
}

std::string current_display_name() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr ? std::string(d) : std::string();
}

// 32 bits a pixel, least significant byte first, red/green/blue masks in the
// usual places: memory order B, G, R, X. Anything else we do not convert.
bool root_format_is_bgrx(xcb_connection_t* conn, const xcb_screen_t* screen) {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  bool bpp32 = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == screen->root_depth) bpp32 = it.data->bits_per_pixel == 32;
  }
  if (!bpp32) return false;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) {
        return v.data->red_mask == 0xff0000 && v.data->green_mask == 0x00ff00 && v.data->blue_mask == 0x0000ff;
      }
    }
  }
  return false;
}

void start_damage_tracking(X11Thread& t) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(t.conn, &xcb_damage_id);
  if (ext == nullptr || ext->present == 0) return;
  XcbReply<xcb_damage_query_version_reply_t> version(
      xcb_damage_query_version_reply(t.conn, xcb_damage_query_version(t.conn, 1, 1), nullptr));
  if (!version) return;
  xcb_damage_damage_t damage = xcb_generate_id(t.conn);
  xcb_generic_error_t* err = xcb_request_check(
      t.conn, xcb_damage_create_checked(t.conn, damage, t.root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
  if (err != nullptr) {
    std::free(err);
    return;
  }
  t.damage = damage;
  t.damage_event_base = ext->first_event;
}

// The thread's connection to the display named by DISPLAY, opened or reopened
// when there is none, it broke, or DISPLAY now names another server.
Result<X11Thread*> connected() {
  X11Thread& t = t_x11;
  std::string name = current_display_name();
  if (t.conn != nullptr && xcb_connection_has_error(t.conn) == 0 && t.display_name == name) return &t;
  t.disconnect();

  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(name.empty() ? nullptr : name.c_str(), &screen_number);
  if (xcb_connection_has_error(conn) != 0) {
    xcb_disconnect(conn);
    return fail("conectar ao servidor X", name.empty() ? std::string("DISPLAY vazio") : name);
  }
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0 || !root_format_is_bgrx(conn, screens.data)) {
    xcb_disconnect(conn);
    return fail("formato de pixel do servidor X não suportado");
  }
  t.conn = conn;
  t.display_name = std::move(name);
  t.root = screens.data->root;
  t.root_width = screens.data->width_in_pixels;
  t.root_height = screens.data->height_in_pixels;

  xcb_prefetch_extension_data(conn, &xcb_randr_id);
  xcb_prefetch_extension_data(conn, &xcb_shm_id);
  xcb_prefetch_extension_data(conn, &xcb_damage_id);

  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(conn, &xcb_randr_id);
  if (randr != nullptr && randr->present != 0) {
    XcbReply<xcb_randr_query_version_reply_t> v(
        xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 6), nullptr));
    t.monitors_supported = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
  }
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(conn, &xcb_shm_id);
  if (shm != nullptr && shm->present != 0) {
    XcbReply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(conn, xcb_shm_query_version(conn), nullptr));
    t.shm_supported = static_cast<bool>(v);
  }
  start_damage_tracking(t);
  return &t;
}

// The active monitors in RandR order, primary first. Sizes come straight from
// the server on every call, so a change of geometry is seen at once.
Result<std::vector<Monitor>> query_monitors(X11Thread& t) {
  if (!t.monitors_supported) {
    XcbReply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(t.conn, xcb_get_geometry(t.conn, t.root), nullptr));
    if (!g) return fail("ler a geometria da tela");
    return std::vector<Monitor>{Monitor{kRootDisplay, 0, 0, g->width, g->height}};
  }
  xcb_generic_error_t* err = nullptr;
  XcbReply<xcb_randr_get_monitors_reply_t> reply(
      xcb_randr_get_monitors_reply(t.conn, xcb_randr_get_monitors(t.conn, t.root, 1), &err));
  if (!reply) return fail("listar monitores RandR", x_error_text(t.conn, err));
  std::vector<Monitor> monitors;
  std::size_t primaries = 0;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t& m = *it.data;
    Monitor mon{m.name, m.x, m.y, m.width, m.height};
    if (m.primary != 0) {
      monitors.insert(monitors.begin() + static_cast<std::ptrdiff_t>(primaries++), mon);
    } else {
      monitors.push_back(mon);
    }
  }
  return monitors;
}

Result<Monitor> find_monitor(X11Thread& t, DisplayId id) {
  auto monitors = query_monitors(t);
  if (!monitors) return fail(std::move(monitors).error());
  for (const Monitor& m : *monitors) {
    if (m.id == id) return m;
  }
  return fail("monitor não encontrado");
}

// Reads the events queued so far; any damage report means the screen changed.
void drain_events(X11Thread& t) {
  while (xcb_generic_event_t* ev = xcb_poll_for_event(t.conn)) {
    std::uint8_t type = ev->response_type & 0x7f;
    // An error (type 0) could concern our damage object: stay on the safe side.
    if (type == 0 || (t.damage != 0 && type == t.damage_event_base + XCB_DAMAGE_NOTIFY)) t.damaged = true;
    std::free(ev);
  }
}

Result<BgrxImage> read_rectangle(X11Thread& t, const Monitor& m) {
  std::size_t bytes = std::size_t{m.width} * m.height * 4;
  if (t.shm_supported) {
    auto reserved = t.segment.reserve(t.conn, bytes);
    if (!reserved) {
      // A server that cannot share memory with us (say, over the network)
      // still answers GetImage.
      t.shm_supported = false;
    } else {
      xcb_generic_error_t* err = nullptr;
      XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
          t.conn,
          xcb_shm_get_image(t.conn, t.root, m.x, m.y, m.width, m.height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                            t.segment.id(), 0),
          &err));
      if (!reply) return fail("capturar a tela (MIT-SHM)", x_error_text(t.conn, err));
      if (reply->size < bytes) return fail("imagem MIT-SHM incompleta");
      return BgrxImage{t.segment.data(), m.width, m.height, std::size_t{m.width} * 4};
    }
  }
  t.plain_image.reset();
  xcb_generic_error_t* err = nullptr;
  t.plain_image.reset(xcb_get_image_reply(
      t.conn, xcb_get_image(t.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, t.root, m.x, m.y, m.width, m.height, ~0u), &err));
  if (!t.plain_image) return fail("capturar a tela", x_error_text(t.conn, err));
  if (static_cast<std::size_t>(xcb_get_image_data_length(t.plain_image.get())) < bytes) {
    return fail("imagem incompleta");
  }
  return BgrxImage{xcb_get_image_data(t.plain_image.get()), m.width, m.height, std::size_t{m.width} * 4};
}

Result<std::vector<DisplayId>> x11_list_displays() {
  auto t = connected();
  if (!t) return fail(std::move(t).error());
  auto monitors = query_monitors(**t);
  if (!monitors && xcb_connection_has_error((*t)->conn) != 0) {
    // The server went away since our last request (or was replaced by a new
    // one on the same display): start over on a fresh connection.
    (*t)->disconnect();
    t = connected();
    if (!t) return fail(std::move(t).error());
    monitors = query_monitors(**t);
  }
  if (!monitors) return fail(std::move(monitors).error());
  std::vector<DisplayId> ids;
  for (const Monitor& m : *monitors) {
    if (m.width > 0 && m.height > 0) ids.push_back(m.id);
  }
  return ids;
}

Result<BgrxImage> capture_monitor(X11Thread& t, DisplayId id) {
  auto monitor = find_monitor(t, id);
  if (!monitor) return fail(std::move(monitor).error());
  const Monitor& m = *monitor;
  if (m.width == 0 || m.height == 0 || m.x < 0 || m.y < 0 || m.x + m.width > t.root_width ||
      m.y + m.height > t.root_height) {
    // The root may have been resized since we connected: ask again.
    XcbReply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(t.conn, xcb_get_geometry(t.conn, t.root), nullptr));
    if (!g) return fail("ler a geometria da tela");
    t.root_width = g->width;
    t.root_height = g->height;
    if (m.width == 0 || m.height == 0 || m.x < 0 || m.y < 0 || m.x + m.width > t.root_width ||
        m.y + m.height > t.root_height) {
      return fail("monitor fora da tela");
    }
  }
  // Reset the damage record before reading, so that anything drawn while we
  // read is reported for the next capture.
  drain_events(t);
  t.damaged = false;
  if (t.damage != 0) xcb_damage_subtract(t.conn, t.damage, XCB_NONE, XCB_NONE);
  auto image = read_rectangle(t, m);
  if (!image) return image;
  t.last_capture = m;
  return image;
}

Result<BgrxImage> x11_capture_display(DisplayId id) {
  auto t = connected();
  if (!t) return fail(std::move(t).error());
  X11Thread& state = **t;
  auto image = capture_monitor(state, id);
  if (!image) {
    state.last_capture.reset();
    state.damaged = true;
    // A broken connection is reopened by the next call (the retry).
    if (xcb_connection_has_error(state.conn) != 0) state.disconnect();
  }
  return image;
}

bool x11_unchanged_since_last_capture(DisplayId id) {
  X11Thread& t = t_x11;
  if (t.conn == nullptr || t.damage == 0 || !t.last_capture || t.last_capture->id != id) return false;
  if (xcb_connection_has_error(t.conn) != 0 || t.display_name != current_display_name()) return false;
  // The round trip also guarantees that every damage report the server made
  // before it has reached our queue.
  auto monitor = find_monitor(t, id);
  if (!monitor || !(*monitor == *t.last_capture)) return false;
  drain_events(t);
  return !t.damaged;
}

std::optional<PixelSize> x11_display_size(DisplayId id) {
  X11Thread& t = t_x11;
  // Right after a capture on this thread the geometry is the captured one.
  if (t.last_capture && t.last_capture->id == id) return PixelSize{t.last_capture->width, t.last_capture->height};
  auto conn = connected();
  if (!conn) return std::nullopt;
  auto monitor = find_monitor(**conn, id);
  if (!monitor) return std::nullopt;
  return PixelSize{monitor->width, monitor->height};
}

}  // namespace

const ScreenFacility& system_screen() {
  // X11 pointer coordinates are pixels: the scale factor is always 1.
  static const ScreenFacility facility{
      .list_displays = x11_list_displays,
      .capture_display = x11_capture_display,
      .scale_factor = [](DisplayId) -> std::optional<float> { return 1.0f; },
      .display_size = x11_display_size,
      .unchanged_since_last_capture = x11_unchanged_since_last_capture,
  };
  return facility;
}

}  // namespace veltrok
