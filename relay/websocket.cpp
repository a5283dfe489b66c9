/*
 * Implements the client side of a WebSocket connection. ws_open parses the URL, makes a strand
 * from the caller's executor and runs open_on_strand on it. open_on_strand resolves the host,
 * builds a TLS context for secure URLs, then runs open_stream on whichever stream type the
 * WsStream variant holds. After split, the reader and writer halves share one WsStream, and every
 * receive, send and close is co_spawned onto that stream's strand and visits the variant there.
 * Errors and caught exceptions all come back as failed Results.
 */
#include "relay/websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <exception>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay/endpoint.hpp"

namespace veltrok {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using Strand = asio::strand<Executor>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Only the opening (TCP connect, TLS and WebSocket handshakes) is bounded in
// time; once open, a connection waits for its peer as long as it lasts.
constexpr auto kOpenTimeout = std::chrono::seconds(30);

// The completion token resumes the coroutine with the error stored in ec instead of throwing it,
// so each step can turn a failure into a Result.
auto with_ec(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

}  // namespace

namespace detail {

// Every operation on the stream runs on `strand`, so the one reader and the
// one writer never touch Beast's state at the same time on a thread pool.
struct WsStream {
  std::unique_ptr<ssl::context> tls;  // declared first: the stream uses it until destroyed
  Strand strand;
  std::variant<PlainWs, TlsWs> ws;

  explicit WsStream(Strand s) : strand(s), ws(std::in_place_type<PlainWs>, s) {}
  // ws is initialized from *tls, which works only because members are initialized in declaration
  // order and tls comes before ws, whatever order the initializer list shows.
  WsStream(Strand s, std::unique_ptr<ssl::context> ctx)
      : tls(std::move(ctx)), strand(s), ws(std::in_place_type<TlsWs>, s, *tls) {}
};

}  // namespace detail

namespace {

// Applied after TCP (and TLS) are up and before the WebSocket handshake. The handshake gets 30
// seconds, and there is no idle limit and no ping of our own. Compression is off both ways. A
// message bigger than kWsReadMessageMax fails the read, and each write goes out as a single frame.
template <class Ws>
void configure(Ws& ws) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kOpenTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  // The handshake is built from the URL alone: not even the library's own User-Agent.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
  websocket::permessage_deflate no_deflate;
  no_deflate.client_enable = false;
  no_deflate.server_enable = false;
  ws.set_option(no_deflate);
  ws.read_message_max(kWsReadMessageMax);
  ws.auto_fragment(false);
}

// IPv6 literals are bracketed so the port stays readable: host "::1" with port 443 gives
// "[::1]:443", and "example.org" gives "example.org:443".
std::string where(const WsUrl& url) {
  return (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" +
         std::to_string(url.port);
}

// Names the reason OpenSSL refused the peer, which the handshake's own error
// ("certificate verify failed") leaves out.
std::string tls_failure_text(SSL* ssl, const error_code& ec) {
  // This is X509_V_OK unless certificate verification recorded an error. Otherwise the failure
  // came from somewhere else, such as a timeout or a protocol error, and ec's own message is used.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  return ec.message();
}

// Must run before the TLS handshake. An IP literal is checked against the certificate's IP
// entries. A name is sent as SNI and also required to match the certificate.
Result<void> require_peer_name(SSL* ssl, const WsUrl& url) {
  if (url.host_is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) != 1) {
      return fail("TLS setup", "cannot check IP address " + url.host);
    }
    return ok();
  }
  if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1 || SSL_set1_host(ssl, url.host.c_str()) != 1) {
    return fail("TLS setup", "cannot check host name " + url.host);
  }
  return ok();
}

template <class Ws>
Task<Result<void>> open_stream(Ws& ws, const WsUrl& url, const tcp::resolver::results_type& endpoints) {
  error_code ec;
  auto& socket = beast::get_lowest_layer(ws);
  // One 30-second deadline covers the TCP connect and the TLS handshake together.
  socket.expires_after(kOpenTimeout);
  co_await socket.async_connect(endpoints, with_ec(ec));
  if (ec) co_return fail("connect to " + where(url), ec.message());
  // Input events are small and wanted at once; Nagle's delay would hold them back.
  socket.socket().set_option(tcp::no_delay(true), ec);

  // The TLS steps are compiled only for TlsWs, so the same template serves both variants.
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    SSL* ssl = ws.next_layer().native_handle();
    if (auto named = require_peer_name(ssl, url); !named) co_return fail(std::move(named).error());
    co_await ws.next_layer().async_handshake(ssl::stream_base::client, with_ec(ec));
    if (ec) co_return fail("TLS handshake with " + where(url), tls_failure_text(ssl, ec));
  }

  socket.expires_never();  // the WebSocket layer keeps its own handshake timer
  configure(ws);
  websocket::response_type response;
  co_await ws.async_handshake(response, url.host_header(), url.target, with_ec(ec));
  if (ec) {
    std::string cause = ec.message();
    // The server answered with plain HTTP instead of 101, so the response carries its status, for
    // example "HTTP 404 Not Found".
    if (ec == websocket::error::upgrade_declined) {
      cause = "HTTP " + std::to_string(response.result_int()) + " " + std::string(response.reason());
    }
    co_return fail("WebSocket handshake with " + where(url) + url.target, std::move(cause));
  }
  co_return ok();
}

// Runs on the strand. The stream is made shared so that the halves created later by split can own
// it. std::visit hands open_stream the concrete stream type. Exceptions thrown along the way
// become a failure naming the host and port.
Task<Result<WsConnection>> open_on_strand(Strand strand, WsUrl url) {
  try {
    error_code ec;
    tcp::resolver resolver(strand);
    auto endpoints = co_await resolver.async_resolve(url.host, std::to_string(url.port), with_ec(ec));
    if (ec) co_return fail("resolve " + url.host, ec.message());

    std::shared_ptr<detail::WsStream> stream;
    if (url.tls) {
      auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
      // The system trust store, so SSL_CERT_FILE and SSL_CERT_DIR work as usual.
      ctx->set_default_verify_paths(ec);
      if (ec) co_return fail("load trusted certificates", ec.message());
      // verify_peer makes the handshake fail when the chain does not verify against the default
      // trust paths.
      ctx->set_verify_mode(ssl::verify_peer, ec);
      if (ec) co_return fail("TLS setup", ec.message());
      stream = std::make_shared<detail::WsStream>(strand, std::move(ctx));
    } else {
      stream = std::make_shared<detail::WsStream>(strand);
    }
    auto opened = co_await std::visit([&](auto& ws) { return open_stream(ws, url, endpoints); }, stream->ws);
    if (!opened) co_return fail(std::move(opened).error());
    co_return WsConnection{std::move(stream)};
  } catch (const std::exception& e) {
    co_return fail("open " + where(url), e.what());
  }
}

template <class Ws, class Bytes>
Task<Result<void>> write_message(Ws& ws, bool text, const Bytes& data) {
  error_code ec;
  // text() sets the opcode for this write and any later one, so it is set again before every
  // message.
  ws.text(text);
  co_await ws.async_write(asio::buffer(data), with_ec(ec));
  if (ec) co_return fail("WebSocket send", ec.message());
  co_return ok();
}

// The shared_ptr and the data are taken by value, so both live in this coroutine's frame until the
// write completes.
template <class Bytes>
Task<Result<void>> write_on_strand(std::shared_ptr<detail::WsStream> stream, bool text, Bytes data) {
  co_return co_await std::visit([&](auto& ws) { return write_message(ws, text, data); }, stream->ws);
}

template <class Bytes>
Task<Result<void>> send_message(WsWriter& writer, bool text, Bytes data) {
  // The copy of the pointer keeps the stream alive through the write even if the writer is reset
  // meanwhile. Exceptions from the spawned coroutine are rethrown by use_awaitable and caught
  // below.
  auto stream = writer.stream;
  if (!stream) co_return fail("WebSocket send", "connection is not open");
  try {
    co_return co_await asio::co_spawn(stream->strand, write_on_strand(stream, text, std::move(data)),
                                      asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return fail("WebSocket send", e.what());
  }
}

template <class Ws>
Task<Result<WsMessage>> read_message(Ws& ws) {
  // The whole message is read into one vector; Beast assembles fragmented frames.
  std::vector<std::uint8_t> bytes;
  auto buffer = asio::dynamic_buffer(bytes);
  error_code ec;
  co_await ws.async_read(buffer, with_ec(ec));
  // A closing handshake or a clean end of the TCP stream both end the connection normally.
  if (ec == websocket::error::closed || ec == asio::error::eof) co_return WsMessage{};
  if (ec) co_return fail("WebSocket receive", ec.message());
  WsMessage message;
  // got_text reports the opcode of the message just read.
  if (ws.got_text()) {
    message.kind = WsMessage::Kind::text;
    message.text.assign(bytes.begin(), bytes.end());
  } else {
    message.kind = WsMessage::Kind::binary;
    message.binary = std::move(bytes);
  }
  co_return message;
}

Task<Result<WsMessage>> read_on_strand(std::shared_ptr<detail::WsStream> stream) {
  co_return co_await std::visit([](auto& ws) { return read_message(ws); }, stream->ws);
}

template <class Ws>
Task<Result<void>> close_stream(Ws& ws) {
  error_code ec;
  // Sends a close frame with the normal code.
  co_await ws.async_close(websocket::close_code::normal, with_ec(ec));
  if (ec) co_return fail("WebSocket close", ec.message());
  co_return ok();
}

Task<Result<void>> close_on_strand(std::shared_ptr<detail::WsStream> stream) {
  co_return co_await std::visit([](auto& ws) { return close_stream(ws); }, stream->ws);
}

}  // namespace

// A bad URL fails before any I/O. The new strand wraps the caller's executor, so this connection's
// operations are serialized apart from the caller's other work.
Task<Result<WsConnection>> ws_open(std::string url) {
  auto parsed = parse_ws_url(url);
  if (!parsed) co_return fail(std::move(parsed).error());
  try {
    Strand strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, open_on_strand(strand, std::move(*parsed)), asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return fail("open " + url, e.what());
  }
}

// Both halves point at the same WsStream, so it lives while either one does.
std::pair<WsReader, WsWriter> split(WsConnection connection) {
  WsReader reader{connection.stream};
  return {std::move(reader), WsWriter{std::move(connection.stream)}};
}

Task<Result<void>> send_text(WsWriter& writer, std::string text) {
  co_return co_await send_message(writer, true, std::move(text));
}

Task<Result<void>> send_binary(WsWriter& writer, std::vector<std::uint8_t> bytes) {
  co_return co_await send_message(writer, false, std::move(bytes));
}

// Same pattern as send: the pointer is copied, an empty half is refused, and the read runs on the
// stream's strand.
Task<Result<WsMessage>> receive(WsReader& reader) {
  auto stream = reader.stream;
  if (!stream) co_return fail("WebSocket receive", "connection is not open");
  try {
    co_return co_await asio::co_spawn(stream->strand, read_on_strand(stream), asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return fail("WebSocket receive", e.what());
  }
}

// Runs the close on the strand like every other operation, so it does not touch Beast's state
// while a read is in progress.
Task<Result<void>> ws_close(WsWriter& writer) {
  auto stream = writer.stream;
  if (!stream) co_return fail("WebSocket close", "connection is not open");
  try {
    co_return co_await asio::co_spawn(stream->strand, close_on_strand(stream), asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return fail("WebSocket close", e.what());
  }
}

}  // namespace veltrok
