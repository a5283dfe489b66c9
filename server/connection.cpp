/*
 * Serves one accepted socket. serve_socket turns on no-delay and, when a TLS context is given,
 * runs the server handshake. serve_http reads one HTTP request under a deadline, picks the agent
 * or console role from the path, and upgrades to WebSocket. run_peer then registers the connection
 * in RelayState, starts write_loop, and reads messages into handle_text and handle_binary. The
 * reader and the writer share an Outbox: texts and a single frame queue there, a timer wakes the
 * writer, and its closing state tells the writer whether to stop at once or close gracefully.
 */
#include "server/connection.hpp"

#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "server/limits.hpp"
#include "server/log.hpp"

namespace veltrok {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

auto with_ec(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Sends a one-off plain-text reply with keep-alive off. A write error is ignored because every
// caller returns right after.
template <class Stream>
Task<void> respond(Stream& stream, http::status status, unsigned version, std::string body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  error_code ec;
  co_await http::async_write(stream, res, with_ec(ec));
}

// Each pass first checks for an immediate close, then writes the oldest queued text, then the
// pending frame. Only when both are empty does it close gracefully or sleep. text_bytes is lowered
// as each text leaves the queue, so it counts only what is still waiting.
template <class Ws>
Task<void> write_loop(std::shared_ptr<Ws> ws, std::shared_ptr<Outbox> out) {
  try {
    error_code ec;
    for (;;) {
      if (out->closing == Outbox::Closing::now) break;
      if (!out->texts.empty()) {
        std::string text = std::move(out->texts.front());
        out->texts.pop_front();
        out->text_bytes -= text.size();
        ws->text(true);
        co_await ws->async_write(asio::buffer(text), with_ec(ec));
      } else if (out->frame) {
        std::vector<std::uint8_t> frame = std::move(*out->frame);
        out->frame.reset();
        ws->binary(true);
        co_await ws->async_write(asio::buffer(frame), with_ec(ec));
      } else if (out->closing == Outbox::Closing::graceful) {
        co_await ws->async_close(websocket::close_code::going_away, with_ec(ec));
        break;
      } else {
        // With the expiry at the end of time, only cancelling or resetting the timer ends this
        // wait. The resulting error is cleared so the loop checks the outbox again.
        out->wake.expires_at(asio::steady_timer::time_point::max());
        co_await out->wake.async_wait(with_ec(ec));
        ec = {};
      }
      // Any write or close error stops the writer.
      if (ec) break;
    }
  } catch (const std::exception&) {
  }
  // A writer that cannot write ends the connection, so that its reader stops too.
  if (out->closing != Outbox::Closing::graceful) close_outbox(*out, false);
}

// The outbox lives on the socket's executor. abort_socket holds only a weak_ptr, so the outbox
// never keeps the stream alive. If attach_peer refuses the connection, no writer is started. The
// detached writer keeps the stream alive through its own shared_ptr.
template <class Ws>
Task<void> run_peer(RelayState& state, std::shared_ptr<Ws> ws, Role role) {
  auto out = std::make_shared<Outbox>(ws->get_executor());
  std::weak_ptr<Ws> weak = ws;
  out->abort_socket = [weak] {
    if (auto strong = weak.lock()) {
      error_code ignored;
      beast::get_lowest_layer(*strong).socket().close(ignored);
    }
  };
  auto conn = attach_peer(state, role, out);
  if (!conn) co_return;
  asio::co_spawn(ws->get_executor(), write_loop(ws, out), asio::detached);

  try {
    error_code ec;
    for (;;) {
      std::vector<std::uint8_t> bytes;
      auto buffer = asio::dynamic_buffer(bytes);
      co_await ws->async_read(buffer, with_ec(ec));
      if (ec) break;
      if (ws->got_text()) {
        // Only agents can get here with such a message: a console's read limit equals kMaxText, so
        // a longer console message fails the read instead.
        if (bytes.size() > relay_limits::kMaxText) continue;  // dropped: no message of ours is that long
        handle_text(state, *conn, std::string(bytes.begin(), bytes.end()));
      } else {
        handle_binary(state, *conn, std::move(bytes));
      }
    }
  } catch (const std::exception& e) {
    log_event("connection failed: " + std::string(e.what()));
  }
  // Once reading stops, the peer is detached and the outbox is closed unless a close is already
  // under way. Closing the socket then ends any write still pending.
  detach_peer(state, *conn);
  if (out->closing == Outbox::Closing::no) close_outbox(*out, false);
  out->abort_socket();
}

// Allows headers of at most 8 KiB and no body, under the handshake deadline. The query string is
// ignored when matching the path.
template <class Stream>
Task<void> serve_http(RelayState& state, Stream stream) {
  error_code ec;
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8 * 1024);
  parser.body_limit(0);
  beast::get_lowest_layer(stream).expires_after(relay_limits::kHandshakeTimeout);
  co_await http::async_read(stream, buffer, parser, with_ec(ec));
  if (ec) co_return;
  const auto& req = parser.get();

  std::string_view path = req.target();
  path = path.substr(0, path.find('?'));
  Role role;
  if (path == "/ws/agent") {
    role = Role::agent;
  } else if (path == "/ws/console") {
    role = Role::console;
  } else {
    co_await respond(stream, http::status::not_found, req.version(), "not found\n");
    co_return;
  }
  if (!websocket::is_upgrade(req)) {
    co_await respond(stream, http::status::upgrade_required, req.version(), "WebSocket only\n");
    co_return;
  }

  // The TCP deadline is lifted here because the WebSocket timeouts below take over, including
  // pings after 60 idle seconds.
  beast::get_lowest_layer(stream).expires_never();
  auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = relay_limits::kHandshakeTimeout;
  timeouts.idle_timeout = relay_limits::kIdleTimeout;
  timeouts.keep_alive_pings = true;
  ws->set_option(timeouts);
  websocket::permessage_deflate no_deflate;
  no_deflate.server_enable = false;
  ws->set_option(no_deflate);
  // Agents may send messages up to kMaxAgentMessage; consoles only up to kMaxText.
  ws->read_message_max(role == Role::agent ? relay_limits::kMaxAgentMessage : relay_limits::kMaxText);
  ws->auto_fragment(false);
  co_await ws->async_accept(req, with_ec(ec));
  if (ec) co_return;
  co_await run_peer(state, std::move(ws), role);
}

// The deadline covers the TLS handshake; serve_http then sets a fresh one for the HTTP request.
Task<void> serve_tls(RelayState& state, asio::ip::tcp::socket socket, asio::ssl::context& tls) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
  beast::get_lowest_layer(stream).expires_after(relay_limits::kHandshakeTimeout);
  error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server, with_ec(ec));
  if (ec) co_return;
  co_await serve_http(state, std::move(stream));
}

}  // namespace

// Exceptions from either path are logged and stop here. A no-delay failure is ignored.
Task<void> serve_socket(RelayState& state, asio::ip::tcp::socket socket, asio::ssl::context* tls) {
  try {
    error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    if (tls) {
      co_await serve_tls(state, std::move(socket), *tls);
    } else {
      co_await serve_http(state, beast::tcp_stream(std::move(socket)));
    }
  } catch (const std::exception& e) {
    log_event(std::string("connection failed: ") + e.what());
  }
}

}  // namespace veltrok
