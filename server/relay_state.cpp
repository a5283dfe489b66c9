/*
 * Applies each connection event to RelayState: attaching, text messages, binary frames, detaching
 * and shutdown. Agents register with hello and become the Device their token names. Consoles ask
 * for a session by Veltrok ID, and the relay sends the request to the agent and waits for
 * auth_response. After acceptance, console input goes to the agent, and the agent's frames go to
 * the console. Sessions are indexed three times: in sessions, in the console Peer's set and in the
 * Device's set. end_session keeps all three in step, and when an agent drops, its Device and
 * sessions are held for the grace period.
 */
#include "server/relay_state.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <nlohmann/json.hpp>

#include "relay/frame_message.hpp"
#include "server/limits.hpp"
#include "server/log.hpp"
#include "server/secrets.hpp"

namespace veltrok {
namespace {

using json = nlohmann::json;

// Reasons shown to the technician, as the console shows them unchanged.
constexpr const char* kUnknownId = "ID não encontrado";
constexpr const char* kOffline = "Parceiro offline";
constexpr const char* kRefused = "Acesso recusado pelo parceiro";
constexpr const char* kBusy = "Parceiro ocupado: pedidos demais aguardando resposta";
constexpr const char* kTooMany = "Limite de sessões atingido nesta conexão";
constexpr const char* kGone = "Parceiro desconectado";
constexpr const char* kServerFault = "Falha no servidor";

std::string conn_name(Role role, ConnId conn) {
  return std::string(role == Role::agent ? "agent #" : "console #") + std::to_string(conn);
}

// The replace handler swaps invalid UTF-8 for a replacement character instead of throwing during
// serialization.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A missing member or one that is not a string gives an empty string, so callers only have to
// check for empty.
std::string text_member(const json& msg, const char* name) {
  auto it = msg.find(name);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void send_json(RelayState& s, ConnId conn, const json& value) {
  auto it = s.peers.find(conn);
  if (it == s.peers.end()) return;
  // A refused post is only logged when it is the one that forced the close; a connection that was
  // already closing is passed over without logging.
  if (!post_text(*it->second.out, dump(value))) {
    if (it->second.out->closing == Outbox::Closing::now) {
      log_event(conn_name(it->second.role, conn) + " closed: it stopped reading");
    }
  }
}

void deny(RelayState& s, ConnId console, const std::string& reason) {
  send_json(s, console, json{{"type", "session_denied"}, {"reason", reason}});
}

Device* find_device(RelayState& s, const std::string& device_id) {
  auto it = s.devices.find(device_id);
  return it == s.devices.end() ? nullptr : &it->second;
}

// Removes the session and tells the sides that asked to be told.
// `id` by value: callers often pass the session's own member, which this erases.
void end_session(RelayState& s, std::string id, const std::string& why, bool tell_agent, bool tell_console) {
  auto it = s.sessions.find(id);
  if (it == s.sessions.end()) return;
  // The session is moved out and erased first, so later lookups of this id from the messages below
  // find nothing.
  Session session = std::move(it->second);
  s.sessions.erase(it);

  if (tell_console) {
    if (session.accepted) {
      send_json(s, session.console, json{{"type", "session_ended"}, {"session_id", id}});
    } else {
      // A console still waiting for an answer gets a denial rather than session_ended, since its
      // session was never ready.
      deny(s, session.console, kGone);
    }
  }
  if (auto peer = s.peers.find(session.console); peer != s.peers.end()) peer->second.sessions.erase(id);
  if (Device* device = find_device(s, session.device_id)) {
    device->sessions.erase(id);
    if (tell_agent && device->conn) {
      send_json(s, *device->conn, json{{"type", "session_ended"}, {"session_id", id}});
    }
  }
  log_event("session " + short_id(id) + " ended: " + why);
}

// The device's connection did not come back within the grace period.
void expire_device(RelayState& s, const std::string& device_id) {
  Device* device = find_device(s, device_id);
  if (!device || device->conn) return;
  // The set is copied because end_session erases from device->sessions while this loop runs.
  const std::set<std::string> ids = device->sessions;
  for (const auto& id : ids) end_session(s, id, "agent did not come back", false, true);
  log_event("machine " + device->veltrok_id + " released after the grace period");
  // The Device is erased last. device points into the map, so it must not be used after this line.
  s.devices.erase(device_id);
}

// The connection no longer speaks for its machine. Sessions wait for the
// machine to come back, unless there are none or the relay is stopping.
void release_agent(RelayState& s, ConnId conn, Peer& peer) {
  if (peer.device_id.empty()) return;
  const std::string device_id = std::exchange(peer.device_id, std::string());
  Device* device = find_device(s, device_id);
  // If another connection has since taken over the machine, that connection's Device is left
  // alone.
  if (!device || device->conn != conn) return;
  device->conn.reset();
  // The online entry is removed only if it still maps to this device, so a newer mapping for the
  // same Veltrok ID is kept.
  if (auto on = s.online.find(device->veltrok_id); on != s.online.end() && on->second == device_id) {
    s.online.erase(on);
  }
  // During shutdown, sessions end without telling the console, because every connection is already
  // closing. A machine with no sessions has nothing to hold, so it is dropped at once.
  if (s.stopping || device->sessions.empty()) {
    const std::set<std::string> ids = device->sessions;
    for (const auto& id : ids) end_session(s, id, "relay stopping", false, !s.stopping);
    s.devices.erase(device_id);
    return;
  }
  device->grace_timer = std::make_unique<asio::steady_timer>(s.executor, s.grace);
  // Resetting or destroying the timer (on hello, shutdown or device erase) completes the wait with
  // an error, which the !ec check skips.
  device->grace_timer->async_wait([&s, device_id](boost::system::error_code ec) {
    if (!ec) expire_device(s, device_id);
  });
}

void on_hello(RelayState& s, ConnId conn, Peer& peer, const json& msg) {
  std::optional<std::string> token;
  // An empty token string counts as no token, so it registers a new machine.
  if (auto it = msg.find("token"); it != msg.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    token = it->get<std::string>();
  }
  std::string hostname = text_member(msg, "hostname");
  if (hostname.size() > relay_limits::kMaxHostname) hostname.resize(relay_limits::kMaxHostname);

  auto registered = register_device(*s.registry, token, hostname);
  if (!registered) {
    // The protocol has no refusal message: the connection is closed and the agent retries.
    log_event(conn_name(Role::agent, conn) + " registration failed: " + registered.error().text());
    close_outbox(*peer.out, false);
    return;
  }
  // If this connection spoke for a different machine before, that machine is released first.
  // Re-sending hello for the same machine keeps its state.
  if (peer.device_id != registered->device_id) release_agent(s, conn, peer);

  auto [it, fresh] = s.devices.try_emplace(registered->device_id);
  Device& device = it->second;
  if (fresh) device.device_id = registered->device_id;
  if (device.conn && *device.conn != conn) {
    // The same machine on a new connection: the old one is stale.
    if (auto old = s.peers.find(*device.conn); old != s.peers.end()) {
      // Clearing the old peer's device_id makes its later detach skip release_agent, so it cannot
      // take the machine from this connection.
      old->second.device_id.clear();
      close_outbox(*old->second.out, false);
      log_event(conn_name(Role::agent, *device.conn) + " replaced by " + conn_name(Role::agent, conn));
    }
  }
  device.conn = conn;
  device.veltrok_id = registered->veltrok_id;
  device.hostname = hostname;
  // Destroying the timer cancels any pending expiry, so sessions held during the grace period
  // resume on this connection.
  device.grace_timer.reset();
  // After a reconnect the Veltrok ID is mapped again, because release_agent had removed it.
  s.online[device.veltrok_id] = device.device_id;
  peer.device_id = device.device_id;

  send_json(s, conn,
            json{{"type", "welcome"},
                 {"token", registered->token},
                 {"device_id", registered->device_id},
                 {"veltrok_id", registered->veltrok_id},
                 {"hostname", hostname}});
  std::string line = conn_name(Role::agent, conn) + " registered " + device.veltrok_id + " (" +
                     (registered->created ? "new machine" : "known machine") + ", host \"" + printable(hostname) + "\"";
  if (!device.sessions.empty()) line += ", " + std::to_string(device.sessions.size()) + " session(s) resumed";
  log_event(line + ")");
}

// The session the message names, when this agent's machine owns it.
Session* agent_session(RelayState& s, const Peer& peer, const json& msg) {
  if (peer.device_id.empty()) return nullptr;
  auto it = s.sessions.find(text_member(msg, "session_id"));
  // A message naming a session of another machine is ignored, just as one naming an unknown id is.
  if (it == s.sessions.end() || it->second.device_id != peer.device_id) return nullptr;
  return &it->second;
}

// The session the message names, when this console opened it.
Session* console_session(RelayState& s, ConnId conn, const json& msg) {
  auto it = s.sessions.find(text_member(msg, "session_id"));
  if (it == s.sessions.end() || it->second.console != conn) return nullptr;
  return &it->second;
}

void on_auth_response(RelayState& s, Peer& peer, const json& msg) {
  Session* session = agent_session(s, peer, msg);
  auto accepted = msg.find("accepted");
  // An answer is only taken once: a session that is already accepted, or a missing or non-boolean
  // "accepted", is ignored.
  if (!session || session->accepted || accepted == msg.end() || !accepted->is_boolean()) return;
  // id is copied because end_session erases the Session that holds it.
  const std::string id = session->id;
  if (accepted->get<bool>()) {
    Device* device = find_device(s, session->device_id);
    session->accepted = true;
    send_json(s, session->console,
              json{{"type", "session_ready"},
                   {"session_id", id},
                   {"hostname", device ? device->hostname : std::string()},
                   {"veltrok_id", device ? device->veltrok_id : std::string()}});
    log_event("session " + short_id(id) + " opened");
  } else {
    deny(s, session->console, kRefused);
    // The console was just denied, so end_session tells neither side again.
    end_session(s, id, "refused by the agent", false, false);
  }
}

// Digits only; spaces, dots and dashes that people type between groups are skipped.
std::string normalise_target(const std::string& raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (std::isdigit(c)) {
      out += static_cast<char>(c);
    } else if (!std::isspace(c) && c != '.' && c != '-') {
      return std::string();
    }
  }
  // Example: "123 456-789" gives "123456789". "12345678" (eight digits) or "12a345678" gives an
  // empty string, which on_connect reports as an unknown ID.
  return out.size() == 9 ? out : std::string();
}

void on_connect(RelayState& s, ConnId conn, Peer& peer, const json& msg) {
  const std::string target = normalise_target(text_member(msg, "target"));
  const std::string who = conn_name(Role::console, conn);
  auto refuse = [&](const char* reason) {
    deny(s, conn, reason);
    // When normalisation failed, the raw target is logged so the entry shows what was typed.
    log_event(who + " denied a session with \"" + printable(target.empty() ? text_member(msg, "target") : target) +
              "\": " + reason);
  };
  if (target.empty()) return refuse(kUnknownId);
  if (peer.sessions.size() >= relay_limits::kMaxSessionsPerConsole) return refuse(kTooMany);
  auto online = s.online.find(target);
  if (online == s.online.end()) {
    // An ID that is not online is looked up in the registry so that "offline" and "unknown" can be
    // told apart. A lookup error is reported as a server fault.
    auto known = is_registered_id(*s.registry, target);
    if (!known) return refuse(kServerFault);
    return refuse(*known ? kOffline : kUnknownId);
  }
  Device* device = find_device(s, online->second);
  if (!device || !device->conn) return refuse(kOffline);
  // Only requests the agent has not yet answered count towards kMaxPendingPerAgent; accepted
  // sessions do not.
  const auto pending = std::count_if(device->sessions.begin(), device->sessions.end(), [&](const std::string& id) {
    auto it = s.sessions.find(id);
    return it != s.sessions.end() && !it->second.accepted;
  });
  if (static_cast<std::size_t>(pending) >= relay_limits::kMaxPendingPerAgent) return refuse(kBusy);
  auto id = random_hex(16);
  if (!id) return refuse(kServerFault);

  // Aggregate order: id, device_id, console, accepted, view_only.
  Session session{*id, device->device_id, conn, false, false};
  auto view_only = msg.find("view_only");
  session.view_only = view_only != msg.end() && view_only->is_boolean() && view_only->get<bool>();
  auto technician = msg.find("technician");
  json request{{"type", "session_request"},
               {"session_id", *id},
               {"technician", technician != msg.end() ? *technician : json(nullptr)},
               {"view_only", session.view_only}};
  // The session goes into all three indexes before the request is sent, so an immediate answer can
  // find it.
  s.sessions.emplace(*id, session);
  peer.sessions.insert(*id);
  device->sessions.insert(*id);
  send_json(s, *device->conn, request);
  log_event("session " + short_id(*id) + " requested by " + who + " for " + target +
            (session.view_only ? " (view only)" : ""));
}

void on_input(RelayState& s, ConnId conn, const json& msg, std::string text) {
  Session* session = console_session(s, conn, msg);
  // Watching without control: the relay enforces it too, not only the agent.
  if (!session || !session->accepted || session->view_only) return;
  Device* device = find_device(s, session->device_id);
  if (!device || !device->conn) return;  // the agent is away; input is not worth keeping
  if (auto agent = s.peers.find(*device->conn); agent != s.peers.end()) {
    // The console's original text is forwarded unchanged, not serialized again.
    if (!post_text(*agent->second.out, std::move(text))) {
      log_event(conn_name(Role::agent, *device->conn) + " closed: it stopped reading");
    }
  }
}

}  // namespace

std::optional<ConnId> attach_peer(RelayState& s, Role role, std::shared_ptr<Outbox> out) {
  if (s.stopping) return std::nullopt;
  // Ids increase from 1 and are never reused during the process, so a stale id cannot match a
  // newer peer.
  const ConnId conn = s.next_conn++;
  s.peers.emplace(conn, Peer{role, std::move(out), {}, {}});
  log_event(conn_name(role, conn) + " connected");
  return conn;
}

void handle_text(RelayState& s, ConnId conn, std::string text) {
  auto it = s.peers.find(conn);
  if (it == s.peers.end()) return;
  Peer& peer = it->second;
  // Lenient reading: not JSON, not an object, or no string "type": ignored.
  const json msg = json::parse(text, nullptr, false);
  if (!msg.is_object()) return;
  auto type_it = msg.find("type");
  if (type_it == msg.end() || !type_it->is_string()) return;
  const std::string& type = type_it->get_ref<const std::string&>();

  // Each role accepts only its own message types; any other type is ignored.
  if (peer.role == Role::agent) {
    if (type == "hello") {
      on_hello(s, conn, peer, msg);
    } else if (type == "auth_response") {
      on_auth_response(s, peer, msg);
    } else if (type == "end") {
      if (Session* session = agent_session(s, peer, msg)) {
        // Ending an unanswered request counts as a refusal for the console.
        if (!session->accepted) deny(s, session->console, kRefused);
        end_session(s, session->id, "ended by the agent", false, session->accepted);
      }
    }
  } else {
    if (type == "connect") {
      on_connect(s, conn, peer, msg);
    } else if (type == "input") {
      on_input(s, conn, msg, std::move(text));
    } else if (type == "end") {
      if (Session* session = console_session(s, conn, msg)) {
        end_session(s, session->id, "ended by the console", true, false);
      }
    }
  }
}

void handle_binary(RelayState& s, ConnId conn, std::vector<std::uint8_t> bytes) {
  auto it = s.peers.find(conn);
  if (it == s.peers.end() || it->second.role != Role::agent || it->second.device_id.empty()) return;
  // The frame is parsed only to find its session id; the bytes forwarded are the whole message as
  // received.
  auto frame = read_frame_message(bytes);
  if (!frame) return;
  auto session = s.sessions.find(std::string(frame->session_id));
  // Only the machine that owns an open session may feed it.
  if (session == s.sessions.end() || session->second.device_id != it->second.device_id ||
      !session->second.accepted) {
    return;
  }
  if (auto console = s.peers.find(session->second.console); console != s.peers.end()) {
    // post_frame replaces any frame not yet written, so a slow console always gets the newest
    // frame and nothing builds up.
    post_frame(*console->second.out, std::move(bytes));
  }
}

void detach_peer(RelayState& s, ConnId conn) {
  auto it = s.peers.find(conn);
  if (it == s.peers.end()) return;
  Peer& peer = it->second;
  if (peer.role == Role::console) {
    const std::set<std::string> ids = peer.sessions;
    // The agent is told, except during shutdown, when its connection is closing anyway.
    for (const auto& id : ids) end_session(s, id, "console disconnected", !s.stopping, false);
    log_event(conn_name(Role::console, conn) + " disconnected");
  } else {
    // The log line is built before release_agent, which may erase the Device it reads.
    std::string line = conn_name(Role::agent, conn) + " disconnected";
    if (Device* device = find_device(s, peer.device_id); device && device->conn == conn) {
      line += " (" + device->veltrok_id;
      if (!device->sessions.empty() && !s.stopping) {
        line += ", " + std::to_string(device->sessions.size()) + " session(s) held for " +
                std::to_string(s.grace.count()) + " ms";
      }
      line += ")";
    }
    release_agent(s, conn, peer);
    log_event(line);
  }
  // The peer is erased last, because release_agent and end_session still use peer and its sessions
  // above.
  s.peers.erase(conn);
}

void shutdown_relay(RelayState& s) {
  // stopping is set first so attach_peer refuses new connections and release_agent ends sessions
  // at once rather than holding them.
  s.stopping = true;
  // Destroying the timers aborts their waits, so no expiry runs after this.
  for (auto& [id, device] : s.devices) device.grace_timer.reset();
  for (auto& [conn, peer] : s.peers) close_outbox(*peer.out, true);
}

void abort_all(RelayState& s) {
  for (auto& [conn, peer] : s.peers) close_outbox(*peer.out, false);
}

}  // namespace veltrok
