#pragma once
// The relay's shared state and what each incoming message does to it: who is
// registered and connected, which sessions exist and which two connections
// may speak in each. Everything runs on the relay's one thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "base/asio.hpp"
#include "server/outbox.hpp"
#include "server/registry.hpp"

namespace veltrok {

enum class Role { agent, console };
using ConnId = std::uint64_t;

struct Peer {
  Role role = Role::agent;
  std::shared_ptr<Outbox> out;
  std::string device_id;            // an agent's machine, once registered
  std::set<std::string> sessions;   // a console's sessions
};

// A registered machine that is connected, or whose connection dropped less
// than the grace period ago while it had sessions.
struct Device {
  std::string device_id;
  std::string veltrok_id;
  std::string hostname;
  std::optional<ConnId> conn;       // none during the grace period
  std::set<std::string> sessions;
  std::unique_ptr<asio::steady_timer> grace_timer;
};

struct Session {
  std::string id;
  std::string device_id;
  ConnId console = 0;
  bool accepted = false;
  bool view_only = false;
};

struct RelayState {
  RelayState(Executor ex, Registry& reg, std::chrono::milliseconds grace_period)
      : executor(std::move(ex)), registry(&reg), grace(grace_period) {}

  Executor executor;
  Registry* registry;
  std::chrono::milliseconds grace;
  bool stopping = false;
  ConnId next_conn = 1;
  std::unordered_map<ConnId, Peer> peers;
  std::unordered_map<std::string, Device> devices;         // by device id
  std::unordered_map<std::string, std::string> online;     // Veltrok ID -> device id, connected only
  std::unordered_map<std::string, Session> sessions;       // by session id
};

// A new connection on the agent or console path; nullopt once shutting down.
std::optional<ConnId> attach_peer(RelayState& state, Role role, std::shared_ptr<Outbox> out);
void handle_text(RelayState& state, ConnId conn, std::string text);
void handle_binary(RelayState& state, ConnId conn, std::vector<std::uint8_t> bytes);
// The connection has ended: a console's sessions end now, an agent's wait for it.
void detach_peer(RelayState& state, ConnId conn);
// Closes every connection (gracefully) and drops every timer.
void shutdown_relay(RelayState& state);
// Closes every connection that is still open at once.
void abort_all(RelayState& state);

}  // namespace veltrok
