/*
 * Starts test children in their own process groups, with optional pipes for stdout and stderr.
 * spawn_process hands back the read ends. read_until and read_until_eof drain them against a
 * deadline, and wait_process polls waitpid until one arrives. stop_process signals the whole
 * group, escalates to SIGKILL, reaps the child and closes both pipes. Once a child is reaped its
 * pid becomes -1, so later waits and stops do nothing.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace veltrok::testing {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at 0 because a negative timeout would make poll wait forever, while 0 makes it return
  // at once after the deadline.
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

ChildProcess spawn_process(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  if (argv.empty()) throw std::runtime_error("spawn_process: empty argv");
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // With O_CLOEXEC, the pipe fds vanish at exec, except the ones dup2 places on 1 and 2, and
  // children spawned later do not inherit them.
  if (opts.capture_stdout && pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (opts.capture_stderr && pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    // A group of its own lets stop_process reach grandchildren through the negative pid.
    setpgid(0, 0);
    if (opts.capture_stdout) dup2(out_pipe[1], STDOUT_FILENO);
    if (opts.capture_stderr) dup2(err_pipe[1], STDERR_FILENO);
    // Names are unset before the extra entries are applied, so a name in both lists ends up set;
    // entries without '=' are skipped.
    for (const auto& name : opts.unset_env) unsetenv(name.c_str());
    for (const auto& kv : opts.env) {
      auto eq = kv.find('=');
      if (eq != std::string::npos) setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    // Exit 126 means chdir failed and 127 means exec failed; both show up as ordinary exit
    // statuses.
    if (!opts.working_dir.empty() && chdir(opts.working_dir.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  ChildProcess p;
  p.pid = pid;
  if (opts.capture_stdout) {
    // The parent closes its write ends, so a reader sees EOF once the child and its descendants
    // close theirs.
    close(out_pipe[1]);
    p.stdout_fd = out_pipe[0];
  }
  if (opts.capture_stderr) {
    close(err_pipe[1]);
    p.stderr_fd = err_pipe[0];
  }
  return p;
}

std::optional<int> wait_process(ChildProcess& p, std::chrono::milliseconds timeout) {
  if (p.pid <= 0) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(p.pid, &status, WNOHANG);
    if (r == p.pid) {
      p.pid = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A signal is reported above 128, for example 143 for SIGTERM (15).
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return std::nullopt;
    }
    // waitpid failing means the pid can no longer be waited on, so it is forgotten.
    if (r < 0) {
      p.pid = -1;
      return std::nullopt;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // Polls every 10 ms; a zero timeout still makes one waitpid check.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void stop_process(ChildProcess& p, std::chrono::milliseconds grace) {
  if (p.pid > 0) {
    kill(-p.pid, SIGTERM);
    // The direct signal also reaches a child that has not yet run setpgid, when no group with its
    // pid exists.
    kill(p.pid, SIGTERM);
    if (!wait_process(p, grace)) {
      if (p.pid > 0) {
        kill(-p.pid, SIGKILL);
        kill(p.pid, SIGKILL);
        int status = 0;
        // Blocks until the killed child is reaped.
        waitpid(p.pid, &status, 0);
        p.pid = -1;
      }
    }
  }
  if (p.stdout_fd >= 0) close(p.stdout_fd);
  if (p.stderr_fd >= 0) close(p.stderr_fd);
  p.stdout_fd = p.stderr_fd = -1;
}

bool read_until_eof(int fd, std::string& out, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    int r = poll(&pfd, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    // Zero means the deadline passed; what was read so far stays in out.
    if (r <= 0) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // EOF returns true, and so does a read error other than EINTR.
    if (n <= 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool read_until(int fd, const std::string& needle, std::string& out, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    // Checked before any read, so a needle already in out from an earlier call returns at once.
    if (out.find(needle) != std::string::npos) return true;
    pollfd pfd{fd, POLLIN, 0};
    int r = poll(&pfd, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out.find(needle) != std::string::npos;
    out.append(buf, static_cast<size_t>(n));
  }
}

int run_command(const std::vector<std::string>& argv, std::string* out, std::chrono::milliseconds timeout) {
  SpawnOptions opts;
  opts.capture_stdout = out != nullptr;
  ChildProcess p = spawn_process(argv, opts);
  // Output is read before waiting so a chatty child cannot block; the read and the wait each get
  // the full timeout, so the total can reach twice it.
  if (out) read_until_eof(p.stdout_fd, *out, timeout);
  auto status = wait_process(p, timeout);
  if (!status) {
    stop_process(p);
    // On a timeout the child is killed, reaped and reported as -1.
    return -1;
  }
  stop_process(p);
  return *status;
}

std::string build_path(const std::string& relative) {
  const char* dir = std::getenv("VELTROK_BUILD_DIR");
  // Without the variable, paths resolve from the current directory.
  std::string base = dir ? dir : ".";
  return base + "/" + relative;
}

}  // namespace veltrok::testing
