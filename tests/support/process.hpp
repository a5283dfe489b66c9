#pragma once
// Child processes for tests: start, read their output, stop them for sure.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace veltrok::testing {

struct ChildProcess {
  int pid = -1;
  int stdout_fd = -1;  // -1 unless captured
  int stderr_fd = -1;  // -1 unless captured
};

struct SpawnOptions {
  std::vector<std::string> env;  // extra "NAME=value" entries; "NAME=" with no '=' value... see unset
  std::vector<std::string> unset_env;
  bool capture_stdout = false;
  bool capture_stderr = false;
  std::string working_dir;
};

// Starts argv[0] (looked up on PATH) with argv. Throws std::runtime_error on failure.
ChildProcess spawn_process(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

// Exit status (0-255), or 128+signal; nullopt if it did not end within `timeout`.
std::optional<int> wait_process(ChildProcess& p, std::chrono::milliseconds timeout);

// SIGTERM, then SIGKILL after `grace`; reaps the child and closes its pipes.
void stop_process(ChildProcess& p, std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

// Reads from fd until EOF or `timeout`; appends to `out`. Returns true on EOF.
bool read_until_eof(int fd, std::string& out, std::chrono::milliseconds timeout);

// Reads lines from fd until one contains `needle` or `timeout` passes. All text
// read so far is appended to `out`. Returns true when found.
bool read_until(int fd, const std::string& needle, std::string& out, std::chrono::milliseconds timeout);

// Runs a command to completion, capturing stdout. Returns exit status or -1.
int run_command(const std::vector<std::string>& argv, std::string* out = nullptr,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A path in the build tree, from VELTROK_BUILD_DIR set by ctest.
std::string build_path(const std::string& relative);

}  // namespace veltrok::testing
