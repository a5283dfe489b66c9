#pragma once
// A relay server process on a free loopback port, and WebSocket peers that
// collect what they receive, for the relay and client tests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "relay/websocket.hpp"
#include "tests/support/process.hpp"

namespace veltrok::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The built veltrok-relay with `args` (plus --listen 127.0.0.1:0 unless given).
class RelayProcess {
 public:
  explicit RelayProcess(std::vector<std::string> args);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& scheme = "ws", const std::string& host = "127.0.0.1") const;
  // Everything written to standard error so far.
  std::string log() const;
  bool wait_log(const std::string& needle, std::chrono::milliseconds timeout = 5s) const;
  // SIGTERM, then the exit status (SIGKILL and -1 when it does not stop in time).
  int stop();

 private:
  ChildProcess child_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string log_;
  std::thread reader_;
};

// A connection whose every incoming message lands in an inbox.
class TestPeer {
 public:
  // Opens `url`; nullptr (with the error in *error) when it fails.
  static std::unique_ptr<TestPeer> open(Runtime& rt, const std::string& url, std::string* error = nullptr,
                                        bool read_now = true);

  // Starts taking messages off the connection (for peers opened with read_now false).
  void start_reading();
  bool send(const json& message);
  bool send_text(std::string text);
  bool send_binary(std::vector<std::uint8_t> bytes);
  bool close();

  // The next message, or nullopt after `timeout`.
  std::optional<WsMessage> next(std::chrono::milliseconds timeout = 5s);
  // The next message as JSON; null (and a test failure) when it is not a text.
  json next_json(std::chrono::milliseconds timeout = 5s);

 private:
  struct Inbox {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<WsMessage> messages;
  };
  TestPeer(Runtime& rt, WsConnection connection);

  Runtime& rt_;
  std::optional<WsReader> reader_;
  WsWriter writer_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
};

// A JPEG-less frame message for `session_id` whose width carries `index`.
std::vector<std::uint8_t> test_frame(const std::string& session_id, std::uint32_t index, std::size_t size);

}  // namespace veltrok::testing
