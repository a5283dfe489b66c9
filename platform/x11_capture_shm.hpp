#pragma once
// A MIT-SHM segment shared with the X server, into which screen images are
// read without copying them through the socket. One per capturing thread,
// grown when a larger display is captured and reused for every frame.

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>

#include "base/result.hpp"

namespace veltrok {

class ShmSegment {
 public:
  ShmSegment() = default;
  ~ShmSegment();
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  // Makes sure the segment holds at least `bytes`, attached to `conn`.
  Result<void> reserve(xcb_connection_t* conn, std::size_t bytes);

  // Detaches from the server (when it is still reachable) and frees the memory.
  void release();

  std::uint8_t* data() const { return addr_; }
  std::size_t size() const { return size_; }
  xcb_shm_seg_t id() const { return seg_; }

 private:
  xcb_connection_t* conn_ = nullptr;
  std::uint8_t* addr_ = nullptr;
  std::size_t size_ = 0;
  xcb_shm_seg_t seg_ = 0;
};

}  // namespace veltrok
