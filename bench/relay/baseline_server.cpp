/*
 * Runs a single-threaded WebSocket forwarder. accept_loop spawns one serve coroutine for each
 * connection. serve reads the HTTP upgrade, uses the target path as the peer's name, records the
 * stream in g_peers, and then copies each message to the partner registered under the opposite
 * letter. Every coroutine runs on the one io_context thread, so g_peers is shared without locks. A
 * peer reads its next message only after the previous one has been written, so a slow partner
 * holds its sender back.
 */
#include "bench/relay/baseline_server.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/asio.hpp"

namespace veltrok::bench {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;

// Each stream is shared: a partner's loop takes a copy before writing, so the stream stays alive
// even if its owner ends mid-write.
std::map<std::string, std::shared_ptr<Ws>> g_peers;  // "a/KEY" or "c/KEY"

Task<void> serve(tcp::socket socket) {
  boost::system::error_code ec;
  // Errors go into ec instead of throwing, so every await is followed by an ec check.
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  socket.set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buffer;
  http::request<http::empty_body> req;
  beast::tcp_stream stream(std::move(socket));
  co_await http::async_read(stream, buffer, req, tok);
  if (ec) co_return;
  // Drops the leading '/'. For example, "/a/7" becomes "a/7", whose partner is "c/7".
  const std::string name(req.target().substr(1));
  // Only the first letter is checked; anything shorter than 3 characters or not starting with 'a'
  // or 'c' closes the connection.
  if (name.size() < 3 || (name[0] != 'a' && name[0] != 'c')) co_return;
  const std::string partner = std::string(1, name[0] == 'a' ? 'c' : 'a') + name.substr(1);
  auto ws = std::make_shared<Ws>(std::move(stream));
  websocket::permessage_deflate no_deflate;
  ws->set_option(no_deflate);
  // Accepts messages up to 64 MiB; auto_fragment(false) sends each forwarded message as one frame.
  ws->read_message_max(64u << 20);
  ws->auto_fragment(false);
  co_await ws->async_accept(req, tok);
  if (ec) co_return;
  // A second connection under the same name replaces the earlier entry.
  g_peers[name] = ws;
  for (;;) {
    beast::flat_buffer message;
    co_await ws->async_read(message, tok);
    if (ec) break;
    auto it = g_peers.find(partner);
    // A message that arrives before the partner has connected is dropped.
    if (it == g_peers.end()) continue;
    auto other = it->second;
    // Forwards with the same opcode, text or binary, as was received.
    other->text(ws->got_text());
    co_await other->async_write(message.data(), tok);
    // A failed write to the partner is ignored, so only a read error ends this peer's loop.
    ec = {};
  }
  g_peers.erase(name);
}

// Each accepted socket gets its own detached coroutine on the same executor; accept errors are
// skipped and the loop never ends.
Task<void> accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int run_baseline_server() {
  asio::io_context io(1);
  // Port 0 asks the system for a free port, which is printed once listening begins.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(asio::socket_base::max_listen_connections);
  std::fprintf(stderr, "baseline: listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
  std::fflush(stderr);
  asio::co_spawn(io, accept_loop(acceptor), asio::detached);
  // Does not return while the accept loop is waiting, so the process serves until it is killed.
  io.run();
  return 0;
}

}  // namespace veltrok::bench
