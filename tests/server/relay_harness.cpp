/*
 * Runs the relay binary as a child process and wraps client WebSocket connections for the tests.
 * RelayProcess captures the child's standard error. A reader thread appends it to log_ under
 * mutex_ and signals changed_, which lets wait_log block until a given text shows up. The
 * constructor uses this to find the "listening on" line and parse the port. stop() sends SIGTERM,
 * escalates to SIGKILL, then joins the reader and closes the pipe, in that order. TestPeer splits
 * a connection: sends block on the runtime executor through the writer, while a detached coroutine
 * moves every received message into a shared inbox that next() pops with a timeout.
 */
#include "tests/server/relay_harness.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "relay/frame_message.hpp"

namespace veltrok::testing {

RelayProcess::RelayProcess(std::vector<std::string> args) {
  std::vector<std::string> argv{build_path("server/veltrok-relay")};
  bool has_listen = false;
  for (const auto& a : args) has_listen = has_listen || a == "--listen";
  if (!has_listen) argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions opts;
  opts.capture_stderr = true;
  child_ = spawn_process(argv, opts);
  // Drained all along, so a chatty relay never blocks on a full pipe.
  reader_ = std::thread([this, fd = child_.stderr_fd] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      log_.append(buf, static_cast<std::size_t>(n));
      // Wakes every wait_log caller so it can recheck its needle.
      changed_.notify_all();
    }
  });
  if (wait_log("listening on ", 10s)) {
    std::smatch m;
    const std::string text = log();
    if (std::regex_search(text, m, std::regex(R"(listening on [^ ]*:(\d+))"))) {
      port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
  }
}

RelayProcess::~RelayProcess() { stop(); }

// The URL has no path. Callers join one on with endpoint_url.
std::string RelayProcess::url(const std::string& scheme, const std::string& host) const {
  return scheme + "://" + host + ":" + std::to_string(port_);
}

std::string RelayProcess::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// The predicate is checked under the lock before any waiting, and log_ only grows. So text logged
// before the call counts and returns true at once.
bool RelayProcess::wait_log(const std::string& needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return log_.find(needle) != std::string::npos; });
}

// Returns -1 when there is no child or when SIGKILL was needed. Only a stop within 10s after
// SIGTERM reports a real status.
int RelayProcess::stop() {
  int status = -1;
  if (child_.pid > 0) {
    ::kill(child_.pid, SIGTERM);
    if (auto s = wait_process(child_, 10s)) {
      status = *s;
    } else {
      ::kill(child_.pid, SIGKILL);
      wait_process(child_, 5s);
    }
  }
  // The reader only ends on end of file or error, so it is joined after the child is gone. The fd
  // is closed only after that, so the reader never reads a closed descriptor.
  if (reader_.joinable()) reader_.join();
  if (child_.stderr_fd >= 0) {
    ::close(child_.stderr_fd);
    child_.stderr_fd = -1;
  }
  return status;
}

TestPeer::TestPeer(Runtime& rt, WsConnection connection) : rt_(rt) {
  auto [reader, writer] = split(std::move(connection));
  reader_ = std::move(reader);
  writer_ = std::move(writer);
}

std::unique_ptr<TestPeer> TestPeer::open(Runtime& rt, const std::string& url, std::string* error, bool read_now) {
  auto opened = block_on(rt.executor(), ws_open(url));
  if (!opened) {
    if (error) *error = opened.error().text();
    return nullptr;
  }
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<TestPeer> peer(new TestPeer(rt, std::move(*opened)));
  if (read_now) peer->start_reading();
  return peer;
}

// The reader is moved into the coroutine and reset, so a second call stops at the guard. The inbox
// is passed as a shared_ptr, so the queue outlives a TestPeer destroyed while the coroutine still
// runs.
void TestPeer::start_reading() {
  if (!reader_) return;
  spawn_detached(
      rt_.executor(),
      [](WsReader reader, std::shared_ptr<Inbox> inbox) -> Task<void> {
        for (;;) {
          auto message = co_await receive(reader);
          // A failed receive is queued as a default-constructed WsMessage.
          WsMessage item = message ? std::move(*message) : WsMessage{};
          const bool end = item.kind == WsMessage::Kind::end;
          {
            std::lock_guard lock(inbox->mutex);
            inbox->messages.push_back(std::move(item));
          }
          inbox->ready.notify_all();
          // The loop stops after an end message is queued, so end is always the last entry.
          if (end) co_return;
        }
      }(std::move(*reader_), inbox_),
      "test reader");
  reader_.reset();
}

bool TestPeer::send(const json& message) { return send_text(message.dump()); }

bool TestPeer::send_text(std::string text) {
  return block_on(rt_.executor(), veltrok::send_text(writer_, std::move(text))).has_value();
}

bool TestPeer::send_binary(std::vector<std::uint8_t> bytes) {
  return block_on(rt_.executor(), veltrok::send_binary(writer_, std::move(bytes))).has_value();
}

bool TestPeer::close() { return block_on(rt_.executor(), ws_close(writer_)).has_value(); }

std::optional<WsMessage> TestPeer::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(inbox_->mutex);
  // On timeout nothing is removed and nullopt is returned.
  if (!inbox_->ready.wait_for(lock, timeout, [&] { return !inbox_->messages.empty(); })) return std::nullopt;
  WsMessage m = std::move(inbox_->messages.front());
  inbox_->messages.pop_front();
  return m;
}

// Failures are recorded with ADD_FAILURE, so the test goes on with a null value. parse with
// exceptions turned off returns a discarded value for invalid text instead of throwing.
json TestPeer::next_json(std::chrono::milliseconds timeout) {
  auto m = next(timeout);
  if (!m) {
    ADD_FAILURE() << "no message within " << timeout.count() << " ms";
    return nullptr;
  }
  if (m->kind != WsMessage::Kind::text) {
    ADD_FAILURE() << (m->kind == WsMessage::Kind::end ? "connection ended" : "binary message") << " instead of text";
    return nullptr;
  }
  return json::parse(m->text, nullptr, false);
}

std::vector<std::uint8_t> test_frame(const std::string& session_id, std::uint32_t index, std::size_t size) {
  std::vector<std::uint8_t> image(size);
  // The byte i*31+index, truncated to 8 bits, makes payloads differ between indexes. The index
  // itself is what tests read back as the frame's width.
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 31 + index);
  return *encode_jpeg_frame(session_id, index, 1080, image);
}

}  // namespace veltrok::testing
