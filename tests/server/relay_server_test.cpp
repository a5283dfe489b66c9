// The relay server against real WebSocket clients over loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "relay/endpoint.hpp"
#include "relay/frame_message.hpp"
#include "tests/server/relay_harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace veltrok::testing {
namespace {

// Each test starts its own relay through start(). TearDown then requires that the relay exits with
// status 0 on SIGTERM, whatever the test did.
class RelayServer : public ::testing::Test {
 protected:
  // The relay's log is streamed on failure so its own startup error shows.
  void start(std::vector<std::string> args = {"--db", ":memory:"}) {
    relay = std::make_unique<RelayProcess>(std::move(args));
    ASSERT_TRUE(relay->started()) << relay->log();
  }
  void TearDown() override {
    // Every run must also end cleanly on SIGTERM.
    if (relay) {
      EXPECT_EQ(relay->stop(), 0) << relay->log();
    }
  }

  // EXPECT rather than ASSERT: a failed connect records a failure and returns nullptr instead of
  // ending the helper.
  std::unique_ptr<TestPeer> connect(std::string_view path) {
    std::string error;
    auto peer = TestPeer::open(rt, endpoint_url(relay->url(), path), &error);
    EXPECT_TRUE(peer) << error;
    return peer;
  }

  // id() and token() read the welcome message and give "" when it lacks the field or never came.
  struct Agent {
    std::unique_ptr<TestPeer> peer;
    json welcome;
    std::string id() const { return welcome.value("veltrok_id", ""); }
    std::string token() const { return welcome.value("token", ""); }
  };

  // A null token asks for a new registration. A token issued earlier must give back the same
  // identity.
  Agent register_agent(json token = nullptr, const std::string& hostname = "host-a") {
    Agent agent{connect(kAgentPath), nullptr};
    if (!agent.peer) return agent;
    agent.peer->send({{"type", "hello"},
                      {"token", token},
                      {"hostname", hostname},
                      {"os", "linux"},
                      {"os_family", "linux"},
                      {"agent_version", "0.1.0"},
                      {"lan_ip", "127.0.0.1"}});
    // next_json records a failure if no text message arrives within 5s.
    agent.welcome = agent.peer->next_json();
    EXPECT_EQ(agent.welcome.value("type", ""), "welcome") << agent.welcome;
    return agent;
  }

  // connect -> session_request -> auth_response; the session id, or "" on failure.
  std::string open_session(Agent& agent, TestPeer& console, bool view_only = false) {
    console.send({{"type", "connect"}, {"target", agent.id()}, {"technician", "Técnico"}, {"view_only", view_only}});
    json request = agent.peer->next_json();
    EXPECT_EQ(request.value("type", ""), "session_request") << request;
    // value() gives "" when session_id is missing, which is how a failed request shows up to the
    // caller.
    const std::string id = request.value("session_id", "");
    agent.peer->send({{"type", "auth_response"}, {"session_id", id}, {"accepted", true}});
    json ready = console.next_json();
    EXPECT_EQ(ready.value("type", ""), "session_ready") << ready;
    EXPECT_EQ(ready.value("session_id", ""), id);
    return id;
  }

  // Returns once the relay has handled everything this console sent before:
  // its answer to a request for an unknown ID comes after them.
  void sync(TestPeer& console) {
    // The relay answers each connection's messages in order. Anything the console was due because
    // of its earlier messages would arrive before this denial and fail the type check.
    console.send({{"type", "connect"}, {"target", "100000000"}, {"technician", "x"}, {"view_only", false}});
    json denied = console.next_json();
    EXPECT_EQ(denied.value("type", ""), "session_denied") << denied;
  }
  void sync(Agent& agent) {
    // The agent re-sends hello with its own token. Any stray message queued before the welcome
    // makes the check fail.
    agent.peer->send({{"type", "hello"}, {"token", agent.token()}, {"hostname", "host-a"}});
    json welcome = agent.peer->next_json();
    EXPECT_EQ(welcome.value("type", ""), "welcome") << welcome;
  }

  Runtime rt{2, 1};
  std::unique_ptr<RelayProcess> relay;
};

// Covers registration across a restart on a file database. The ID is nine digits with no leading
// zero, and the token is long. No token may appear in either run's log or in plain form in any
// file in the directory.
TEST_F(RelayServer, RegistrationSurvivesRestartAndNeverRevealsTheToken) {
  TempDir dir;
  const std::string db = (dir.path() / "relay.sqlite3").string();
  start({"--db", db});
  Agent first = register_agent(nullptr, "máquina-1");
  Agent other = register_agent(nullptr, "host-b");
  const json& w = first.welcome;
  EXPECT_TRUE(std::regex_match(first.id(), std::regex("[1-9][0-9]{8}"))) << w;
  EXPECT_TRUE(w["veltrok_id"].is_string());
  EXPECT_GE(first.token().size(), 32u) << "at least 128 bits";
  EXPECT_FALSE(w.value("device_id", "").empty());
  EXPECT_EQ(w.value("hostname", ""), "máquina-1");
  EXPECT_NE(first.id(), other.id());
  EXPECT_NE(first.token(), other.token());
  EXPECT_NE(w.value("device_id", ""), other.welcome.value("device_id", ""));

  // An unknown token is a new machine, not an error.
  Agent stranger = register_agent("not-a-token-we-issued");
  EXPECT_NE(stranger.id(), first.id());
  EXPECT_NE(stranger.token(), "not-a-token-we-issued");

  first.peer.reset();
  other.peer.reset();
  stranger.peer.reset();
  // The first run's log is copied before start() replaces the RelayProcess and its log with it.
  EXPECT_EQ(relay->stop(), 0);
  const std::string first_log = relay->log();

  start({"--db", db});
  Agent again = register_agent(first.token(), "máquina-1");
  EXPECT_EQ(again.id(), first.id());
  EXPECT_EQ(again.welcome.value("device_id", ""), w.value("device_id", ""));
  EXPECT_EQ(again.token(), first.token());

  std::string stored;  // the database with its journal
  // The bytes of every file in the directory are concatenated, so side files next to the database
  // are searched too.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) stored += read_file(entry.path());
  // Finding the ID shows the scan really sees the registry, so the token checks below are
  // meaningful.
  EXPECT_NE(stored.find(first.id()), std::string::npos) << "registry not where it was expected";
  for (const auto& token : {first.token(), other.token(), stranger.token()}) {
    EXPECT_EQ(first_log.find(token), std::string::npos) << "token in the log";
    EXPECT_EQ(relay->log().find(token), std::string::npos) << "token in the log";
    EXPECT_EQ(stored.find(token), std::string::npos) << "token stored in the clear";
  }
}

TEST_F(RelayServer, FullSessionRelaysFramesAndInputThenEnds) {
  start();
  Agent agent = register_agent(nullptr, "host-a");
  auto console = connect(kConsolePath);
  const std::string id = agent.id();
  // The ID as people type it, in groups.
  console->send({{"type", "connect"},
                 {"target", id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6)},
                 {"technician", "Técnico"},
                 {"view_only", false}});
  json request = agent.peer->next_json();
  EXPECT_EQ(request.value("type", ""), "session_request");
  EXPECT_EQ(request["technician"], "Técnico");
  EXPECT_EQ(request["view_only"], false);
  const std::string session = request.value("session_id", "");
  EXPECT_GE(session.size(), 32u) << "unguessable";

  agent.peer->send({{"type", "auth_response"}, {"session_id", session}, {"accepted", true}});
  json ready = console->next_json();
  // The whole object is compared, so any extra field in session_ready fails.
  EXPECT_EQ(ready, (json{{"type", "session_ready"}, {"session_id", session}, {"hostname", "host-a"}, {"veltrok_id", id}}));

  // A 150,000-byte frame with index 7 must reach the console byte for byte.
  auto frame = test_frame(session, 7, 150'000);
  agent.peer->send_binary(frame);
  auto got = console->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, WsMessage::Kind::binary);
  EXPECT_TRUE(got->binary == frame) << "frame changed on the way";

  // Compared as exact text, so the relay must forward the console's input verbatim, not re-encode
  // it.
  const std::string input =
      R"({"action":"down","button":"left","key":null,"kind":"mouse","session_id":")" + session +
      R"(","text":null,"type":"input","x":10,"y":20})";
  console->send_text(input);
  auto relayed = agent.peer->next();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->text, input);

  console->send({{"type", "end"}, {"session_id", session}});
  json ended = agent.peer->next_json();
  EXPECT_EQ(ended.value("type", ""), "session_ended");
  // The relay must also log which side ended the session.
  EXPECT_TRUE(relay->wait_log("ended by the console"));
}

TEST_F(RelayServer, EndFromTheAgentReachesTheConsole) {
  start();
  Agent agent = register_agent();
  auto console = connect(kConsolePath);
  const std::string session = open_session(agent, *console);
  agent.peer->send({{"type", "end"}, {"session_id", session}});
  EXPECT_EQ(console->next_json().value("type", ""), "session_ended");
  // The session is gone: its frames are no longer relayed.
  agent.peer->send_binary(test_frame(session, 1, 100));
  // A relayed frame would reach the console before the denial and fail sync's check.
  sync(*console);
}

TEST_F(RelayServer, RefusedRequestIsDenied) {
  start();
  Agent agent = register_agent();
  auto console = connect(kConsolePath);
  console->send({{"type", "connect"}, {"target", agent.id()}, {"technician", "Técnico"}, {"view_only", true}});
  json request = agent.peer->next_json();
  EXPECT_EQ(request["view_only"], true);
  agent.peer->send({{"type", "auth_response"}, {"session_id", request["session_id"]}, {"accepted", false}});
  json denied = console->next_json();
  EXPECT_EQ(denied.value("type", ""), "session_denied");
  EXPECT_EQ(denied.value("reason", ""), "Acesso recusado pelo parceiro");
  // A late acceptance of the refused request opens nothing.
  agent.peer->send({{"type", "auth_response"}, {"session_id", request["session_id"]}, {"accepted", true}});
  // A session_ready caused by the late acceptance would arrive before the denial and fail the
  // check.
  sync(*console);
}

TEST_F(RelayServer, UnknownOrOfflineTargetIsDenied) {
  TempDir dir;
  start({"--db", (dir.path() / "r.sqlite3").string()});
  Agent gone = register_agent();
  const std::string offline_id = gone.id();
  gone.peer->close();
  // Waiting for the relay to log the disconnect makes the ID reliably offline before it is
  // targeted.
  ASSERT_TRUE(relay->wait_log("disconnected"));
  auto console = connect(kConsolePath);
  struct Case {
    json target;
    const char* reason;
  };
  // Picks a well-formed nine-digit ID that cannot equal the offline one.
  const std::string unknown = offline_id == "999999999" ? "999999998" : "999999999";
  // Every malformed target gets the not-found reason: too short, letters, a JSON number, or null.
  // Only the registered-but-offline ID gets the offline reason.
  for (const Case& c : {Case{unknown, "ID não encontrado"}, Case{offline_id, "Parceiro offline"},
                        Case{"12345", "ID não encontrado"}, Case{"abc def ghi", "ID não encontrado"},
                        Case{123456789, "ID não encontrado"}, Case{nullptr, "ID não encontrado"}}) {
    console->send({{"type", "connect"}, {"target", c.target}, {"technician", "Técnico"}, {"view_only", false}});
    json denied = console->next_json();
    EXPECT_EQ(denied.value("type", ""), "session_denied") << c.target;
    EXPECT_EQ(denied.value("reason", ""), c.reason) << c.target;
  }
}

TEST_F(RelayServer, AgentBackWithinGraceKeepsItsSession) {
  // With --grace 5, a dropped agent's sessions are held (the "held for" log) long enough to
  // reconnect.
  start({"--db", ":memory:", "--grace", "5"});
  Agent agent = register_agent();
  auto console = connect(kConsolePath);
  const std::string session = open_session(agent, *console);
  agent.peer->close();
  ASSERT_TRUE(relay->wait_log("held for"));

  // Reconnecting with the same token must rebind the held session to the new connection without a
  // new session_request.
  Agent back = register_agent(agent.token());
  EXPECT_EQ(back.id(), agent.id());
  // No new request: frames of the same session flow again, input reaches the new connection.
  auto frame = test_frame(session, 2, 1000);
  back.peer->send_binary(frame);
  auto got = console->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, WsMessage::Kind::binary) << got->text;
  EXPECT_TRUE(got->binary == frame);
  console->send({{"type", "input"}, {"session_id", session}, {"kind", "key"}, {"action", "down"}, {"key", "a"}});
  json input = back.peer->next_json();
  EXPECT_EQ(input.value("type", ""), "input");
  EXPECT_EQ(input.value("key", ""), "a");
}

TEST_F(RelayServer, AgentThatDoesNotComeBackEndsItsSessions) {
  // A short grace lets the hold expire during the test. The open session ends, and the pending
  // request is denied.
  start({"--db", ":memory:", "--grace", "0.3"});
  Agent agent = register_agent();
  auto console = connect(kConsolePath);
  const std::string session = open_session(agent, *console);
  // A second console whose request is still unanswered is told it failed.
  auto waiting = connect(kConsolePath);
  waiting->send({{"type", "connect"}, {"target", agent.id()}, {"technician", "T"}, {"view_only", false}});
  EXPECT_EQ(agent.peer->next_json().value("type", ""), "session_request");
  agent.peer->close();
  EXPECT_EQ(console->next_json().value("type", ""), "session_ended");
  json denied = waiting->next_json();
  EXPECT_EQ(denied.value("type", ""), "session_denied");
  EXPECT_EQ(denied.value("reason", ""), "Parceiro desconectado");
  // Coming back later revives nothing: the old session's input goes nowhere.
  Agent late = register_agent(agent.token());
  EXPECT_EQ(late.id(), agent.id());
  // Input for the ended session must not reach the returned agent. Syncing both sides shows that
  // nothing arrived ahead of each reply.
  console->send({{"type", "input"}, {"session_id", session}, {"kind", "key"}, {"key", "late"}});
  sync(*console);
  sync(late);
}

TEST_F(RelayServer, ConsoleDisconnectEndsItsSessionsAtOnce) {
  // The long grace applies only to agents. The console's session must end for the agent without
  // waiting for it.
  start({"--db", ":memory:", "--grace", "30"});
  Agent agent = register_agent();
  auto console = connect(kConsolePath);
  open_session(agent, *console);
  console->close();
  EXPECT_EQ(agent.peer->next_json().value("type", ""), "session_ended");
}

// Only the two connections of a session speak in it. Each intruder acts,
// then proves the relay has handled it; the victim's next message must be
// the legitimate one that follows.
TEST_F(RelayServer, SessionsAreIsolated) {
  start();
  Agent agent = register_agent();
  Agent other_agent = register_agent(nullptr, "host-b");
  auto console = connect(kConsolePath);
  auto other_console = connect(kConsolePath);
  const std::string session = open_session(agent, *console);
  // The same agent now serves two sessions, the second one view-only, from two consoles.
  const std::string watch_only = open_session(agent, *other_console, true);

  // Input from a console that did not open the session; input in a view-only session.
  other_console->send({{"type", "input"}, {"session_id", session}, {"kind", "key"}, {"key", "intruder"}});
  other_console->send({{"type", "input"}, {"session_id", watch_only}, {"kind", "key"}, {"key", "viewer"}});
  // Both intruding inputs are handled before the owner's, so the agent's next text must be
  // "owner".
  sync(*other_console);
  console->send({{"type", "input"}, {"session_id", session}, {"kind", "key"}, {"key", "owner"}});
  EXPECT_EQ(agent.peer->next_json().value("key", ""), "owner");

  // A frame naming a session the sending agent does not own, and one with a malformed header.
  other_agent.peer->send_binary(test_frame(session, 666, 100));
  agent.peer->send_binary({'V', 'T', 'K', 'M', 2, 0, 0, 0, 0, 1, 0, 0, 0, 1});
  // Syncing both agents shows the foreign and malformed frames were handled. The legitimate frame
  // must then be the console's next message, width 1 and not 666.
  sync(other_agent);
  sync(agent);
  agent.peer->send_binary(test_frame(session, 1, 100));
  auto frame = console->next();
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->kind, WsMessage::Kind::binary);
  EXPECT_EQ(read_frame_message(frame->binary)->width, 1u);

  // "end" and "auth_response" from the wrong side or the wrong machine change nothing.
  other_console->send({{"type", "end"}, {"session_id", session}});
  other_agent.peer->send({{"type", "end"}, {"session_id", session}});
  sync(*other_console);
  sync(other_agent);
  auto third = connect(kConsolePath);
  third->send({{"type", "connect"}, {"target", agent.id()}, {"technician", "T"}, {"view_only", false}});
  // Creates a pending request whose session the other agent will then try to accept.
  const std::string pending = agent.peer->next_json().value("session_id", "");
  other_agent.peer->send({{"type", "auth_response"}, {"session_id", pending}, {"accepted", true}});
  sync(other_agent);
  sync(*third);  // the denial for the unknown ID comes first: no session_ready from the intruder

  // The wrong-side "end" messages must have left the session open.
  console->send({{"type", "input"}, {"session_id", session}, {"kind", "key"}, {"key", "still-open"}});
  EXPECT_EQ(agent.peer->next_json().value("key", ""), "still-open");
  // Nothing else reached the other agent.
  sync(other_agent);
}

TEST_F(RelayServer, SlowConsoleGetsOnlyTheNewestFrames) {
  start();
  Agent agent = register_agent();
  auto console = connect(kConsolePath);
  const std::string session = open_session(agent, *console);

  // A second connection to the same relay whose reader is not started: it takes nothing off the socket.
  std::string error;
  // read_now false: nothing is taken off this socket, so the relay's sends to it back up.
  auto slow = TestPeer::open(rt, endpoint_url(relay->url(), kConsolePath), &error, false);
  ASSERT_TRUE(slow) << error;
  slow->send({{"type", "connect"}, {"target", agent.id()}, {"technician", "T"}, {"view_only", true}});
  const std::string slow_session = agent.peer->next_json().value("session_id", "");
  // The session_ready for this console stays unread in the socket until start_reading.
  agent.peer->send({{"type", "auth_response"}, {"session_id", slow_session}, {"accepted", true}});

  // 600 frames of 100,000 bytes each, about 60 MB, far more than socket buffers hold.
  constexpr std::uint32_t kFrames = 600;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(agent.peer->send_binary(test_frame(slow_session, i, 100'000)));
  }
  // The relay has taken every frame in (the fast console's session still answers).
  agent.peer->send_binary(test_frame(session, 1, 10));
  // The relay handles the agent's messages in order, so this frame arriving means all 600
  // slow-session frames were processed.
  auto fast = console->next();
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->kind, WsMessage::Kind::binary);

  slow->start_reading();
  EXPECT_EQ(slow->next_json().value("type", ""), "session_ready") << "text is never dropped";
  std::uint32_t received = 0;
  std::int64_t last = -1;
  // Reads until the frame with width 599. Widths must rise strictly, so dropped frames are allowed
  // but reordering is not.
  while (last != kFrames - 1) {
    auto m = slow->next(10s);
    ASSERT_TRUE(m) << "newest frame never came; last " << last;
    ASSERT_EQ(m->kind, WsMessage::Kind::binary);
    auto view = read_frame_message(m->binary);
    ASSERT_TRUE(view);
    EXPECT_GT(static_cast<std::int64_t>(view->width), last) << "frames out of order";
    last = view->width;
    ++received;
  }
  // What sat in socket buffers, plus one newest frame: far from all of them.
  EXPECT_LT(received, kFrames / 3) << "frames were queued instead of replaced";
  EXPECT_FALSE(slow->next(200ms)) << "something after the newest frame";
}

TEST_F(RelayServer, BadInputLeavesConnectionsWorking) {
  start();
  Agent agent = register_agent();
  auto console = connect(kConsolePath);
  const std::string session = open_session(agent, *console);
  // Each junk text goes to both sides: non-JSON, a non-object, a wrong-case type, a non-string
  // type, an unknown session, missing fields, a wrong-typed id, and truncated JSON. Each must be
  // ignored without closing anything.
  for (const std::string& junk :
       {std::string("not json"), std::string("[1,2]"), std::string(R"({"type":"CONNECT","target":"x"})"),
        std::string(R"({"type":7})"), std::string(R"({"type":"auth_response","session_id":"x","accepted":true})"),
        std::string(R"({"type":"connect"})"),
        std::string(R"({"type":"input","session_id":5})"), std::string("{\"type\":\"end\",\"session_id\":[")}) {
    EXPECT_TRUE(console->send_text(junk));
    EXPECT_TRUE(agent.peer->send_text(junk));
  }
  EXPECT_TRUE(agent.peer->send_text(std::string(70'000, 'x')));  // over the text limit: dropped
  EXPECT_TRUE(console->send_binary(test_frame(session, 9, 100)));  // binary on the console path
  sync(*console);
  sync(agent);
  console->send({{"type", "input"}, {"session_id", session}, {"kind", "key"}, {"key", "ok"}});
  EXPECT_EQ(agent.peer->next_json().value("key", ""), "ok");

  // Over a connection's message limit: that connection alone is closed.
  auto bully = register_agent();
  // 17u << 20 is 17,825,792 bytes. This is over the limit, so the relay must close this agent's
  // connection alone.
  bully.peer->send_binary(std::vector<std::uint8_t>(17u << 20, 1));
  auto end = bully.peer->next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, WsMessage::Kind::end);
  auto chatty = connect(kConsolePath);
  // On the console path a 70,000-character text closes the connection, while the same size from
  // the agent above was only dropped.
  chatty->send_text(std::string(70'000, 'x'));
  end = chatty->next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, WsMessage::Kind::end);
  // The first session must still work after both closes.
  console->send({{"type", "input"}, {"session_id", session}, {"kind", "key"}, {"key", "still"}});
  EXPECT_EQ(agent.peer->next_json().value("key", ""), "still");
}

TEST_F(RelayServer, TooManyRequestsFromOneConsoleAreDenied) {
  start();
  Agent agent = register_agent();
  auto console = connect(kConsolePath);
  int denied = 0;
  // Twelve requests go out without answers. The first four console messages must all be denials,
  // and the agent must see eight session_requests.
  for (int i = 0; i < 12; ++i) {
    console->send({{"type", "connect"}, {"target", agent.id()}, {"technician", "T"}, {"view_only", false}});
  }
  for (int i = 0; i < 4; ++i) {
    json m = console->next_json();
    denied += m.value("type", "") == "session_denied";
  }
  EXPECT_EQ(denied, 4);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(agent.peer->next_json().value("type", ""), "session_request");
}

TEST_F(RelayServer, OtherPathsAreNotFound) {
  start();
  std::string error;
  // The handshake fails with an error text that must contain the HTTP status 404.
  EXPECT_FALSE(TestPeer::open(rt, relay->url() + "/ws/other", &error));
  EXPECT_NE(error.find("404"), std::string::npos) << error;
}

}  // namespace
}  // namespace veltrok::testing

namespace veltrok::testing {
namespace {

// Expected exit statuses: 0 for --help, whose output must show the usage line; 2 for a bad or
// missing option value, including --tls-cert without --tls-key; 1 for files that cannot be opened.
TEST(RelayCommandLine, RefusesBadOptionsAndUnusableFiles) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--help"}, 0},
      {{"--listen", "nope"}, 2},
      {{"--listen", "127.0.0.1:99999"}, 2},
      {{"--grace", "-1"}, 2},
      {{"--grace", "soon"}, 2},
      {{"--tls-cert", "relay.pem"}, 2},
      {{"--bogus"}, 2},
      {{"--db"}, 2},
      {{"--listen", "127.0.0.1:0", "--db", "/nonexistent/dir/relay.sqlite3"}, 1},
      {{"--listen", "127.0.0.1:0", "--db", ":memory:", "--tls-cert", "/nonexistent.pem", "--tls-key",
        "/nonexistent.key"},
       1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{build_path("server/veltrok-relay")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    // Each run is limited to 10s. The first argument names the failing case.
    EXPECT_EQ(run_command(argv, &out, 10s), c.status) << c.args.front();
    if (c.status == 0) {
      EXPECT_NE(out.find("--listen HOST:PORT"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace veltrok::testing
