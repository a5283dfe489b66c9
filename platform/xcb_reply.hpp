#pragma once
// Owns a reply that XCB allocated with malloc.

#include <cstdlib>
#include <memory>

namespace veltrok {

struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};

template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

}  // namespace veltrok
