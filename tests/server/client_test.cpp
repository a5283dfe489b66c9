// The WebSocket client: URLs, errors, and what it puts on the wire.

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "relay/endpoint.hpp"
#include "tests/server/relay_harness.hpp"

namespace veltrok::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TEST(EndpointUrl, DropsEveryTrailingSlashOfTheBase) {
  struct Case {
    const char* base;
    std::string_view path;
    const char* url;
  } cases[] = {
      {"ws://relay:8765", kAgentPath, "ws://relay:8765/ws/agent"},
      {"ws://relay:8765/", kAgentPath, "ws://relay:8765/ws/agent"},
      {"ws://relay:8765//", kConsolePath, "ws://relay:8765/ws/console"},
      {"wss://relay.example/base///", kConsolePath, "wss://relay.example/base/ws/console"},
      {"", kAgentPath, "/ws/agent"},
      {"///", kAgentPath, "/ws/agent"},
  };
  // The base is streamed into the failure message so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(endpoint_url(c.base, c.path), c.url) << c.base;
}

TEST(ParseWsUrl, AcceptsWsAndWssWithHostPortAndPath) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    bool ip;
    std::uint16_t port;
    const char* target;
    const char* host_header;
  } cases[] = {
      {"ws://127.0.0.1:8765/ws/agent", false, "127.0.0.1", true, 8765, "/ws/agent", "127.0.0.1:8765"},
      {"wss://relay.example.com/ws/console", true, "relay.example.com", false, 443, "/ws/console",
       "relay.example.com"},
      {"ws://relay", false, "relay", false, 80, "/", "relay"},
      {"WSS://relay:443/a/b?x=1", true, "relay", false, 443, "/a/b?x=1", "relay"},
      {"ws://[::1]:9000/ws/agent", false, "::1", true, 9000, "/ws/agent", "[::1]:9000"},
  };
  for (const auto& c : cases) {
    auto url = parse_ws_url(c.url);
    // ASSERT stops this test before the checks below dereference an error result, and the error
    // text is printed.
    ASSERT_TRUE(url) << c.url << ": " << url.error().text();
    EXPECT_EQ(url->tls, c.tls) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->host_is_ip, c.ip) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
    EXPECT_EQ(url->host_header(), c.host_header) << c.url;
  }
}

// Every refusal must start with "invalid URL" and mention its cause. The last two rows have an
// empty cause, which find matches at position 0, so only the prefix is checked for them.
TEST(ParseWsUrl, RefusesWhatItCannotOpen) {
  struct Case {
    const char* url;
    const char* cause;
  } cases[] = {
      {"http://relay/ws/agent", "scheme"},  {"relay:8765", "scheme"},         {"ws:relay", "no host"},
      {"ws://:80/", "no host"},             {"ws://relay:0/", "bad port"},    {"ws://relay:70000/", "bad port"},
      {"ws://relay:/x", "bad port"},        {"ws://u:p@relay/", "password"},  {"ws://relay/#x", "fragment"},
      {"", ""},                             {"ws://re lay/", ""},
  };
  for (const auto& c : cases) {
    auto url = parse_ws_url(c.url);
    ASSERT_FALSE(url) << c.url;
    // rfind(prefix, 0) == 0 is a starts-with test: it can only match at the start.
    EXPECT_EQ(url.error().text().rfind("invalid URL", 0), 0u) << url.error().text();
    EXPECT_NE(url.error().text().find(c.cause), std::string::npos) << url.error().text();
  }
}

// Refused connections must name the host and port they tried. A bad scheme must be rejected as an
// invalid URL before any connection is attempted. with_context puts its label and ": " in front of
// either error.
TEST(WsOpen, FailuresNameTheirCause) {
  Runtime rt(2, 1);
  // A port that was free a moment ago: nothing listens there.
  std::uint16_t port;
  {
    // Binding to port 0 lets the OS choose a free port. The acceptor closes at the end of this
    // block, so the port is left with nothing listening.
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  struct Case {
    std::string url;
    const char* cause;
  } cases[] = {
      {"ws://127.0.0.1:" + std::to_string(port) + "/ws/agent", "connect to 127.0.0.1:"},
      {"ftp://127.0.0.1/ws/agent", "invalid URL"},
  };
  for (const auto& c : cases) {
    auto opened = block_on(rt.executor(), ws_open(c.url));
    ASSERT_FALSE(opened) << c.url;
    // The check expects the label, then ": ", then the cause, all at the start of the text.
    const std::string text = with_context("conectar agent WS", opened.error()).text();
    EXPECT_EQ(text.rfind(std::string("conectar agent WS: ") + c.cause, 0), 0u) << text;
  }
}

// A one-connection echo server that keeps the opening request it was sent.
class EchoServer {
 public:
  // The acceptor is bound in the initializer list, before the thread starts. So port() is valid at
  // once, and a client that connects before accept() runs waits in the listen backlog. The thread
  // serves exactly one connection.
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      try {
        // Blocks until the client under test connects.
        tcp::socket socket = acceptor_.accept();
        beast::flat_buffer buffer;
        http::request<http::empty_body> req;
        // The upgrade request is read by hand so a copy can be kept. It is then handed to
        // ws.accept(req), which answers it without reading again.
        http::read(socket, buffer, req);
        // request_ is written on this thread. request() only reads it after join, which orders the
        // two accesses.
        request_ = req;
        websocket::stream<tcp::socket> ws(std::move(socket));
        ws.accept(req);
        // Each message is echoed with the same text or binary kind until "bye" arrives, which
        // makes the server start a normal close.
        for (;;) {
          beast::flat_buffer message;
          ws.read(message);
          if (beast::buffers_to_string(message.data()) == "bye") {
            ws.close(websocket::close_code::normal);
            break;
          }
          // got_text() reports the kind of the message just read, so binary input comes back as
          // binary.
          ws.text(ws.got_text());
          ws.write(message.data());
        }
        // Let the client's reply to the close arrive before the socket goes.
        beast::flat_buffer rest;
        boost::system::error_code ec;
        // This waits for the client's close reply. The error code absorbs the close result instead
        // of throwing.
        ws.read(rest, ec);
      } catch (const std::exception&) {
      }
    });
  }
  // Joining waits until the single connection is over.
  ~EchoServer() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The opening request, once the connection is over.
  const http::request<http::empty_body>& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  // io_ must be declared before acceptor_, because members are built in declaration order and
  // acceptor_ is built from io_.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  http::request<http::empty_body> request_;
  std::thread thread_;
};

// Covers three things. A text and a 3 MiB binary message must come back unchanged and in order.
// "bye" must end the connection with an end message. The handshake must carry only the target and
// a Host header with the port, with none of the listed optional headers.
TEST(WsClient, SendsABareHandshakeAndWholeMessages) {
  Runtime rt(2, 1);
  EchoServer server;
  std::string error;
  auto peer = TestPeer::open(rt, "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/agent", &error);
  ASSERT_TRUE(peer) << error;

  // The escaped bytes are non-ASCII, so the text must survive byte for byte.
  const std::string text = "{\"type\":\"hello\",\"hostname\":\"m\xc3\xa1quina\"}";
  // 3u << 20 is 3,145,728 bytes, filled with i*7 truncated to a byte so the contents are not
  // uniform.
  std::vector<std::uint8_t> big(3u << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(peer->send_text(text));
  ASSERT_TRUE(peer->send_binary(big));
  // Replies arrive in the order the messages were sent: the text first, then the binary.
  auto echoed_text = peer->next();
  auto echoed_binary = peer->next();
  ASSERT_TRUE(echoed_text && echoed_binary);
  EXPECT_EQ(echoed_text->kind, WsMessage::Kind::text);
  EXPECT_EQ(echoed_text->text, text);
  EXPECT_EQ(echoed_binary->kind, WsMessage::Kind::binary);
  EXPECT_TRUE(echoed_binary->binary == big);

  ASSERT_TRUE(peer->send_text("bye"));
  // The server closes after "bye", which the peer's reader turns into an end message.
  auto end = peer->next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, WsMessage::Kind::end);

  // The server thread has finished its close exchange by now, so this join returns promptly.
  const auto& req = server.request();
  EXPECT_EQ(req.target(), "/ws/agent");
  EXPECT_EQ(req[http::field::host], "127.0.0.1:" + std::to_string(server.port()));
  for (auto field : {http::field::user_agent, http::field::sec_websocket_extensions,
                     http::field::sec_websocket_protocol, http::field::cookie, http::field::authorization}) {
    EXPECT_EQ(req.count(field), 0u) << "unexpected header " << http::to_string(field);
  }
}

}  // namespace
}  // namespace veltrok::testing
