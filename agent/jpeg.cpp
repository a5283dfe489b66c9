#include "agent/jpeg.hpp"

#include <turbojpeg.h>

#include <climits>
#include <string>
#include <vector>

namespace veltrok {
namespace {

struct Encoder {
  tjhandle handle = nullptr;
  std::vector<unsigned char> out;

  Encoder() = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder() {
    if (handle != nullptr) tjDestroy(handle);
  }
};

thread_local Encoder t_encoder;

}  // namespace

Result<std::span<const std::uint8_t>> encode_jpeg(const BgrxImage& image, int quality) {
  if (image.width == 0 || image.height == 0 || image.width > INT_MAX || image.height > INT_MAX ||
      image.stride > INT_MAX) {
    return fail("codificar JPEG", "tamanho de imagem inválido");
  }
  Encoder& e = t_encoder;
  if (e.handle == nullptr) {
    e.handle = tjInitCompress();
    if (e.handle == nullptr) return fail("codificar JPEG", tjGetErrorStr2(nullptr));
  }
  const int width = static_cast<int>(image.width);
  const int height = static_cast<int>(image.height);
  const unsigned long bound = tjBufSize(width, height, TJSAMP_420);
  if (bound == static_cast<unsigned long>(-1)) return fail("codificar JPEG", tjGetErrorStr2(e.handle));
  // Grown once for the largest frame; the encoder writes into it in place.
  if (e.out.size() < bound) e.out.resize(bound);
  unsigned char* out = e.out.data();
  unsigned long size = bound;
  if (tjCompress2(e.handle, image.pixels, width, static_cast<int>(image.stride), height, TJPF_BGRX, &out, &size,
                  TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0) {
    return fail("codificar JPEG", tjGetErrorStr2(e.handle));
  }
  return std::span<const std::uint8_t>(out, size);
}

}  // namespace veltrok
