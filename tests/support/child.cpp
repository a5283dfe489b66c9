/*
 * Forks, runs body in the child and sends its returned string back through a pipe. The parent
 * reads that pipe to EOF for at most 30 seconds and then reaps the child for its exit code. A
 * failed pipe or fork returns the default outcome: exit_code -1 and empty output.
 */
#include "tests/support/child.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/process.hpp"

namespace veltrok::testing {

ChildOutcome run_in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    close(fds[0]);
    std::string out = body();
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      ssize_t n = write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // _exit leaves without running atexit handlers or flushing stdio buffers copied from the test
    // process.
    _exit(0);
  }
  close(fds[1]);
  ChildOutcome outcome;
  read_until_eof(fds[0], outcome.output, std::chrono::seconds(30));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  return outcome;
}

}  // namespace veltrok::testing
