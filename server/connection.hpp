#pragma once
// One accepted socket: TLS (when configured), the HTTP upgrade on one of the
// two paths, then the reading loop and the writer of that connection.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/asio.hpp"
#include "server/relay_state.hpp"

namespace veltrok {

// `tls` null serves plain WebSocket. Never throws.
Task<void> serve_socket(RelayState& state, asio::ip::tcp::socket socket, asio::ssl::context* tls);

}  // namespace veltrok
