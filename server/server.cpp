/*
 * Sets up and runs the relay server: it opens the registry, optionally builds a TLS context, binds
 * the listening socket, and then runs everything on one io_context thread. accept_loop spawns
 * serve_socket for each accepted socket. The first SIGINT or SIGTERM closes the acceptor, closes
 * all connections gracefully through shutdown_relay and arms a watchdog thread. io.run returns
 * once no work remains, or when the watchdog stops the loop after kShutdownGrace.
 */
#include "server/server.hpp"

#include <csignal>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/runtime.hpp"
#include "server/connection.hpp"
#include "server/limits.hpp"
#include "server/log.hpp"
#include "server/registry.hpp"
#include "server/relay_state.hpp"

namespace veltrok {
namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;

Result<std::unique_ptr<asio::ssl::context>> make_tls_context(const ServerOptions& options) {
  // Turning off SSLv2, SSLv3, TLS 1.0 and TLS 1.1 leaves TLS 1.2 and newer.
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  if (ec) return fail("TLS setup", ec.message());
  ctx->use_certificate_chain_file(options.tls_cert, ec);
  if (ec) return fail("TLS certificate " + options.tls_cert, ec.message());
  ctx->use_private_key_file(options.tls_key, asio::ssl::context::pem, ec);
  if (ec) return fail("TLS key " + options.tls_key, ec.message());
  return ctx;
}

Result<tcp::endpoint> resolve_listen(asio::io_context& io, const ServerOptions& options) {
  tcp::resolver resolver(io);
  error_code ec;
  auto results = resolver.resolve(options.listen_host, std::to_string(options.listen_port),
                                  tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return fail("resolve " + options.listen_host, ec ? ec.message() : std::string("no address"));
  }
  // Only the first resolved address is used, so a host with several addresses listens on just one.
  return results.begin()->endpoint();
}

Task<void> accept_loop(RelayState& state, tcp::acceptor& acceptor, asio::ssl::context* tls) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Closing the acceptor during shutdown cancels the pending accept, which ends the loop.
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      log_event("accept failed: " + ec.message());
      co_await sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Each connection runs as its own detached coroutine on the same single-threaded executor.
    asio::co_spawn(acceptor.get_executor(), serve_socket(state, std::move(socket), tls), asio::detached);
  }
}

// Stops the event loop if connections have not finished closing in time.
class ShutdownWatchdog {
 public:
  void arm(asio::io_context& io) {
    thread_ = std::jthread([&io, this](std::stop_token stop) {
      std::unique_lock lock(mutex_);
      // The predicate is never true, so the wait ends only at the timeout or on a stop request.
      cv_.wait_for(lock, stop, relay_limits::kShutdownGrace, [] { return false; });
      // A stop request means run_server has already returned and the jthread destructor is
      // joining, so the loop is not stopped.
      if (!stop.stop_requested()) io.stop();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: joined before the mutex goes
};

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto address = ep.address();
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
         std::to_string(ep.port());
}

}  // namespace

int run_server(const ServerOptions& options) {
  // With SIGPIPE ignored, writing to a socket the peer has closed returns an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto registry = open_registry(options.db_path);
  if (!registry) {
    log_event(registry.error().text());
    return 1;
  }
  std::unique_ptr<asio::ssl::context> tls;
  // An empty certificate path means plain TCP without TLS.
  if (!options.tls_cert.empty()) {
    auto made = make_tls_context(options);
    if (!made) {
      log_event(made.error().text());
      return 1;
    }
    tls = std::move(*made);
  }

  // One thread runs everything: the shared state needs no locks, and a relay
  // is bound by the network, not by this thread.
  asio::io_context io(1);
  auto endpoint = resolve_listen(io, options);
  if (!endpoint) {
    log_event(endpoint.error().text());
    return 1;
  }
  tcp::acceptor acceptor(io);
  error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  // Each step runs only if the previous one succeeded, so the first error is the one reported.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log_event("listen on " + endpoint_text(*endpoint) + ": " + ec.message());
    return 1;
  }

  RelayState state(io.get_executor(), *registry, options.grace);
  ShutdownWatchdog watchdog;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The handler runs once, because the wait is never renewed. The acceptor is closed first so no
  // new connection arrives while the others are closing.
  signals.async_wait([&](const error_code& error, int) {
    if (error) return;
    log_event("shutting down");
    error_code ignored;
    acceptor.close(ignored);
    shutdown_relay(state);
    watchdog.arm(io);
  });

  asio::co_spawn(io, accept_loop(state, acceptor, tls.get()), asio::detached);
  log_event(std::string("listening on ") + endpoint_text(acceptor.local_endpoint(ec)) + (tls ? " (TLS)" : ""));
  // Blocks until all connections have finished and no work remains, or until the watchdog calls
  // io.stop.
  io.run();
  log_event("stopped");
  return 0;
}

}  // namespace veltrok
