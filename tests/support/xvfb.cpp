#include "tests/support/xvfb.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace veltrok::testing {

Xvfb::Xvfb(int width, int height) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("Xvfb: pipe failed");
  // The write end must survive exec: give it a fixed, non-CLOEXEC number.
  int child_fd = fcntl(fds[1], F_DUPFD, 10);
  close(fds[1]);
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  SpawnOptions opts;
  opts.capture_stderr = true;
  process_ = spawn_process({"Xvfb", "-displayfd", std::to_string(child_fd), "-screen", "0", screen, "-nolisten",
                            "tcp", "-noreset", "+extension", "RANDR"},
                           opts);
  close(child_fd);
  std::string number;
  bool got = read_until(fds[0], "\n", number, std::chrono::seconds(20));
  close(fds[0]);
  if (!got || number.empty()) {
    std::string err;
    read_until_eof(process_.stderr_fd, err, std::chrono::milliseconds(200));
    stop_process(process_);
    throw std::runtime_error("Xvfb did not start: " + err);
  }
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  display_ = ":" + number;
  // Xvfb's own messages are not needed; keep its stderr pipe from filling.
  close(process_.stderr_fd);
  process_.stderr_fd = -1;
}

Xvfb::~Xvfb() { stop_process(process_); }

}  // namespace veltrok::testing
