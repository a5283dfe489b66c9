#include "platform/x11_capture_shm.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>

namespace veltrok {

ShmSegment::~ShmSegment() { release(); }

void ShmSegment::release() {
  if (addr_ == nullptr) return;
  if (conn_ != nullptr && xcb_connection_has_error(conn_) == 0) {
    xcb_shm_detach(conn_, seg_);
    xcb_flush(conn_);
  }
  shmdt(addr_);
  addr_ = nullptr;
  size_ = 0;
  conn_ = nullptr;
  seg_ = 0;
}

Result<void> ShmSegment::reserve(xcb_connection_t* conn, std::size_t bytes) {
  if (addr_ != nullptr && conn_ == conn && size_ >= bytes) return ok();
  release();

  // Readable and writable by this user only: the server runs as the same user
  // or as root, and nobody else has any business reading the screen.
  int shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (shmid < 0) return fail("shmget falhou");
  void* addr = shmat(shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(shmid, IPC_RMID, nullptr);
    return fail("shmat falhou");
  }
  xcb_shm_seg_t seg = xcb_generate_id(conn);
  xcb_generic_error_t* err = xcb_request_check(conn, xcb_shm_attach_checked(conn, seg, static_cast<std::uint32_t>(shmid), 0));
  // Marked for removal as soon as the server holds it: the kernel frees the
  // memory when the last of us detaches, even if this process dies.
  shmctl(shmid, IPC_RMID, nullptr);
  if (err != nullptr || xcb_connection_has_error(conn) != 0) {
    std::free(err);
    shmdt(addr);
    return fail("o servidor X recusou o segmento MIT-SHM");
  }
  conn_ = conn;
  addr_ = static_cast<std::uint8_t*>(addr);
  size_ = bytes;
  seg_ = seg;
  return ok();
}

}  // namespace veltrok
