#pragma once
// A private X server for one test: Xvfb picks a free display number itself
// (-displayfd), so parallel tests never collide and no real display is used.

#include <string>

#include "tests/support/process.hpp"

namespace veltrok::testing {

class Xvfb {
 public:
  // Starts Xvfb with one screen of width x height x 24. Throws on failure.
  Xvfb(int width = 1920, int height = 1080);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N"
  const std::string& display() const { return display_; }

 private:
  ChildProcess process_;
  std::string display_;
};

}  // namespace veltrok::testing
