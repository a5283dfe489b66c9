// Whole-process benchmark of veltrok-relay against a baseline forwarder
// (baseline_server.cpp) started from this same program, both on loopback,
// one server thread each, driven by the same client code:
//   1. throughput of ~150 KB frames, agent to console, 1 / 10 / 50 sessions;
//   2. added latency of one input message, console to agent;
//   3. resident memory per idle registered agent at 1,000 and 10,000.
// Prints each figure for both servers and the ratio.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "bench/relay/baseline_server.hpp"
#include "relay/frame_message.hpp"
#include "relay/websocket.hpp"

namespace veltrok::bench {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Payload bytes of each benchmark frame, before framing is added.
constexpr std::size_t kFrameBytes = 150'000;
// Example: with seen=−1, the agent sends frames 0 to 3, and then sent−seen=4 makes it wait.
constexpr std::int64_t kWindow = 4;  // frames an agent may have ahead of its console

// Exits at once: no destructors run for objects still alive.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_relay: %s\n", why.c_str());
  std::exit(1);
}

// A server process whose standard error is drained by a thread.
struct Server {
  std::string name;
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::thread drain;

  // The child writes its stderr into the pipe and execs argv[0] by path, with no PATH search; exit
  // code 127 means the exec failed.
  Server(std::string label, std::vector<std::string> argv) : name(std::move(label)) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], STDERR_FILENO);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    auto found = std::make_shared<std::promise<std::uint16_t>>();
    // Reads until EOF: after the port is found it keeps emptying the pipe so the server never
    // blocks on stderr. If the pipe closes without a match, it reports port 0.
    drain = std::thread([fd = fds[0], found] {
      std::string text;
      bool told = false;
      char buf[8192];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        if (told) continue;
        text.append(buf, static_cast<std::size_t>(n));
        std::smatch m;
        if (std::regex_search(text, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) {
          found->set_value(static_cast<std::uint16_t>(std::stoi(m[1])));
          told = true;
        }
      }
      if (!told) found->set_value(0);
      close(fd);
    });
    auto future = found->get_future();
    // Waits at most 10 s for the port; a timeout or port 0 ends the benchmark.
    if (future.wait_for(10s) != std::future_status::ready || (port = future.get()) == 0) {
      die(name + " did not start");
    }
  }
  // SIGTERM and then waitpid; the child's exit closes the pipe, which lets the drain thread finish
  // before the join.
  ~Server() {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    drain.join();
  }

  bool is_relay() const { return name == "relay"; }
  std::string url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(port) + path; }

  // Resident size in KiB from VmRSS in /proc/PID/status, or −1 if that line is missing.
  long rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }
};

// Takes `what` as std::string_view: g++ 12 cannot keep a string literal
// argument next to a co_await in one expression.
template <class T>
T must(Result<T> r, std::string_view what) {
  // Unwraps a Result or ends the process with `what` and the error text.
  if (!r) die(std::string(what) + ": " + r.error().text());
  return std::move(*r);
}

void must(Result<void> r, std::string_view what) {
  if (!r) die(std::string(what) + ": " + r.error().text());
}

struct Pair {
  WsReader agent_in;
  WsWriter agent_out;
  WsReader console_in;
  WsWriter console_out;
  // The baseline has no sessions, so this value stays; open_pair replaces it with the relay's
  // session_id.
  std::string session = "baseline";
};

// In the coroutines below, every text is built in its own statement before it
// is awaited with: g++ 12 rejects string literals inside a co_await expression.
Task<json> next_json(WsReader& reader) {
  for (;;) {
    auto received = co_await receive(reader);
    auto m = must(std::move(received), "receive");
    if (m.kind == WsMessage::Kind::end) die("connection ended during setup");
    if (m.kind == WsMessage::Kind::text) co_return json::parse(m.text, nullptr, false);
  }
}

Task<std::pair<WsReader, WsWriter>> open_plain(std::string url) {
  auto opened = co_await ws_open(url);
  co_return split(must(std::move(opened), url));
}

// The baseline needs only the /a/KEY upgrade. The relay agent also sends hello with a null token
// and then reads veltrok_id from the reply.
Task<std::pair<WsReader, WsWriter>> open_agent(const Server& server, int key, std::string* veltrok_id) {
  const std::string url = server.url(server.is_relay() ? "/ws/agent" : "/a/" + std::to_string(key));
  std::pair<WsReader, WsWriter> halves = co_await open_plain(url);
  if (!server.is_relay()) co_return halves;
  const std::string hello = json{{"type", "hello"}, {"token", nullptr}, {"hostname", "bench"}}.dump();
  auto sent = co_await send_text(halves.second, hello);
  must(std::move(sent), "hello");
  json welcome = co_await next_json(halves.first);
  if (veltrok_id) *veltrok_id = welcome.value("veltrok_id", "");
  co_return halves;
}

// Relay order: register the agent, connect the console to that id, have the agent accept the auth
// request for its session_id, then wait for session_ready on the console.
Task<Pair> open_pair(const Server& server, int key) {
  Pair p;
  std::string id;
  std::tie(p.agent_in, p.agent_out) = co_await open_agent(server, key, &id);
  if (!server.is_relay()) {
    const std::string url = server.url("/c/" + std::to_string(key));
    std::tie(p.console_in, p.console_out) = co_await open_plain(url);
    // The baseline drops messages sent while the partner is not yet in its map, so both are given
    // time to register.
    co_await sleep_for(20ms);  // the baseline pairs the two once both are registered
    co_return p;
  }
  const std::string console_url = server.url("/ws/console");
  std::tie(p.console_in, p.console_out) = co_await open_plain(console_url);
  const std::string connect =
      json{{"type", "connect"}, {"target", id}, {"technician", "b"}, {"view_only", false}}.dump();
  auto sent = co_await send_text(p.console_out, connect);
  must(std::move(sent), "connect");
  json request = co_await next_json(p.agent_in);
  p.session = request.value("session_id", "");
  const std::string answer = json{{"type", "auth_response"}, {"session_id", p.session}, {"accepted", true}}.dump();
  sent = co_await send_text(p.agent_out, answer);
  must(std::move(sent), "auth_response");
  json ready = co_await next_json(p.console_in);
  if (ready.value("type", "") != "session_ready") die("no session_ready");
  co_return p;
}

Task<void> close_pair(Pair& p) {
  (void)co_await ws_close(p.agent_out);
  (void)co_await ws_close(p.console_out);
}

// One session's flow control: the agent stays at most kWindow frames ahead
// of the newest frame its console has seen (the relay may skip frames).
struct Flow {
  // The timer is set to expire never; it wakes only when cancelled.
  explicit Flow(Executor ex) : wake(std::move(ex), asio::steady_timer::time_point::max()) {}
  // Both counters start at −1, so the first frame has index 0.
  std::int64_t sent = -1;
  std::int64_t seen = -1;
  std::uint64_t delivered = 0;
  bool stop = false;
  bool console_done = false;
  asio::steady_timer wake;
};

Task<void> agent_flow(Pair& p, Flow& f) {
  // The index written at width_at is read back by console_flow as view->width, so that field
  // carries each frame's sequence number.
  auto frame = *encode_jpeg_frame(p.session, 0, 1080, std::vector<std::uint8_t>(kFrameBytes, 0x5a));
  const std::size_t width_at = 6 + p.session.size();
  while (!f.stop) {
    // Blocks while kWindow frames are unconfirmed; a wake by cancel, or by stop being set,
    // re-checks the condition.
    if (f.sent - f.seen >= kWindow) {
      f.wake.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await f.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const auto index = static_cast<std::uint32_t>(++f.sent);
    auto copy = frame;
    // Writes the index big-endian, so 258 becomes 00 00 01 02.
    for (int i = 0; i < 4; ++i) copy[width_at + i] = static_cast<std::uint8_t>(index >> (24 - 8 * i));
    if (!co_await send_binary(p.agent_out, std::move(copy))) break;
  }
}

// Takes the newest index it receives as seen, even if frames were skipped, and wakes the agent
// after each frame.
Task<void> console_flow(Pair& p, Flow& f) {
  for (;;) {
    auto m = co_await receive(p.console_in);
    if (!m || m->kind == WsMessage::Kind::end) break;
    if (m->kind != WsMessage::Kind::binary) continue;
    auto view = read_frame_message(m->binary);
    if (!view) continue;
    f.seen = view->width;
    ++f.delivered;
    f.wake.cancel();
  }
  // Lets throughput know this coroutine no longer touches the Pair or Flow.
  f.console_done = true;
}

// Frames delivered to consoles per second, over `measure` after a warm-up.
double throughput(Runtime& rt, const Server& server, int sessions, Clock::duration measure) {
  return block_on(rt.executor(), [&]() -> Task<double> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<Pair> pairs;
    for (int k = 0; k < sessions; ++k) pairs.push_back(co_await open_pair(server, k));
    // Held through unique_ptr so that each flow's address stays fixed while the vector grows; the
    // coroutines keep references to them.
    std::vector<std::unique_ptr<Flow>> flows;
    for (auto& p : pairs) {
      flows.push_back(std::make_unique<Flow>(ex));
      spawn_detached(ex, agent_flow(p, *flows.back()));
      spawn_detached(ex, console_flow(p, *flows.back()));
    }
    auto total = [&] {
      std::uint64_t n = 0;
      for (auto& f : flows) n += f->delivered;
      return n;
    };
    co_await sleep_for(500ms);
    const auto before = total();
    const auto start = Clock::now();
    co_await sleep_for(measure);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto delivered = total() - before;
    for (auto& f : flows) {
      f->stop = true;
      f->wake.cancel();
    }
    // Gives agent loops that are mid-send time to finish before their sockets close.
    co_await sleep_for(100ms);
    for (auto& p : pairs) co_await close_pair(p);
    for (auto& f : flows) {
      while (!f->console_done) co_await sleep_for(10ms);
    }
    co_return static_cast<double>(delivered) / seconds;
  }());
}

struct Latency {
  double median_us;
  double p99_us;
};

std::string input_message(const std::string& session, int x) {
  return json{{"type", "input"},  {"session_id", session}, {"kind", "mouse"}, {"x", x},
              {"y", 1},           {"button", "left"},      {"action", "move"}, {"key", nullptr},
              {"text", nullptr}}
      .dump();
}

// The first 100 round trips are warm-up and are not kept. Each x is checked on the agent side, so
// loss or reordering ends the run. With 2000 rounds, the median is sample 1000 and p99 is sample
// 1980 after sorting.
Latency input_latency(Runtime& rt, const Server& server, int rounds) {
  return block_on(rt.executor(), [&]() -> Task<Latency> {
    Pair p = co_await open_pair(server, 1000);
    std::vector<double> samples;
    for (int i = 0; i < rounds + 100; ++i) {
      const std::string input = input_message(p.session, i);
      const auto t0 = Clock::now();
      auto sent = co_await send_text(p.console_out, input);
      must(std::move(sent), "input");
      auto got = co_await next_json(p.agent_in);
      const auto t1 = Clock::now();
      if (got.value("x", -1) != i) die("input lost or reordered");
      if (i >= 100) samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    co_await close_pair(p);
    std::sort(samples.begin(), samples.end());
    co_return Latency{samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
  }());
}

// Opens the agents one after another; the mutex guards `held` against the other workers.
Task<void> open_share(const Server& server, std::size_t share, int first_key, std::mutex& mutex,
                      std::vector<std::pair<WsReader, WsWriter>>& held) {
  for (std::size_t i = 0; i < share; ++i) {
    auto agent = co_await open_agent(server, first_key + static_cast<int>(i), nullptr);
    std::lock_guard lock(mutex);
    held.push_back(std::move(agent));
  }
}

// Opens agents (registered, for the relay) until `count` are open; they stay
// in `held` so the server keeps them.
void open_idle_agents(Runtime& rt, const Server& server, std::size_t count,
                      std::vector<std::pair<WsReader, WsWriter>>& held) {
  constexpr int kParallel = 32;
  std::mutex mutex;
  std::vector<std::future<void>> workers;
  // Requires count ≥ held.size(); per_connection skips sizes that are already reached.
  const std::size_t need = count - held.size();
  for (int w = 0; w < kParallel; ++w) {
    // Spreads the remainder over the first workers. For example, 1000 over 32 gives 8 workers 32
    // agents and 24 workers 31 agents.
    const std::size_t share = need / kParallel + (static_cast<std::size_t>(w) < need % kParallel ? 1 : 0);
    // Keeps baseline keys distinct across workers and across calls, as long as each share stays
    // under 100,000, since the baseline names peers by key.
    const int first_key = 100'000 * (w + 1) + static_cast<int>(held.size());
    workers.push_back(
        asio::co_spawn(rt.executor(), open_share(server, share, first_key, mutex, held), asio::use_future));
  }
  for (auto& w : workers) w.get();
}

// Raises the soft open-file limit to the hard limit, because each idle agent holds a socket here.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace
}  // namespace veltrok::bench

int main(int argc, char** argv) {
  using namespace veltrok;
  using namespace veltrok::bench;
  std::string relay_path;
  std::size_t max_agents = 10'000;
  double seconds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // start_baseline runs this same binary with this flag to act as the baseline server.
    if (a == "--baseline-server") return run_baseline_server();
    if (a == "--relay" && i + 1 < argc) relay_path = argv[++i];
    else if (a == "--agents" && i + 1 < argc) max_agents = std::stoul(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]);
    else die("usage: bench_relay --relay PATH [--agents N] [--seconds S]");
  }
  if (relay_path.empty()) die("--relay PATH is required");
  raise_descriptor_limit();
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Leaves 200 descriptors spare; for example, a limit of 1024 allows 824 agents.
  max_agents = std::min<std::size_t>(max_agents, limit.rlim_cur > 200 ? limit.rlim_cur - 200 : 0);

  // An absolute path, because Server uses execv, which does not search PATH.
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  auto start_relay = [&] {
    return std::make_unique<Server>("relay",
                                    std::vector<std::string>{relay_path, "--listen", "127.0.0.1:0", "--db", ":memory:"});
  };
  auto start_baseline = [&] {
    return std::make_unique<Server>("baseline", std::vector<std::string>{self, "--baseline-server"});
  };
  // One client thread: the servers get the other core.
  Runtime rt(1, 1);
  const auto measure = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

  std::printf("relay benchmark: loopback, one server thread each, one client thread, %zu-byte frames\n\n",
              kFrameBytes);
  std::printf("throughput (frames delivered to consoles per second)\n");
  std::printf("  %-9s %12s %12s %8s %12s\n", "sessions", "relay", "baseline", "ratio", "relay MB/s");
  // Each measurement gets a freshly started server, stopped when its block ends, so no run
  // inherits another's state.
  for (int sessions : {1, 10, 50}) {
    double relay_fps;
    double base_fps;
    {
      auto relay = start_relay();
      relay_fps = throughput(rt, *relay, sessions, measure);
    }
    {
      auto baseline = start_baseline();
      base_fps = throughput(rt, *baseline, sessions, measure);
    }
    // Relay MB/s is frames per second times 150,000 bytes divided by 10^6.
    std::printf("  %-9d %12.0f %12.0f %8.2f %12.1f\n", sessions, relay_fps, base_fps, relay_fps / base_fps,
                relay_fps * kFrameBytes / 1e6);
    std::fflush(stdout);
  }

  std::printf("\ninput latency, console to agent (microseconds, 2000 messages)\n");
  Latency relay_lat;
  Latency base_lat;
  {
    auto relay = start_relay();
    relay_lat = input_latency(rt, *relay, 2000);
  }
  {
    auto baseline = start_baseline();
    base_lat = input_latency(rt, *baseline, 2000);
  }
  std::printf("  %-9s %12s %12s %8s %12s\n", "", "relay", "baseline", "ratio", "added");
  std::printf("  %-9s %12.1f %12.1f %8.2f %12.1f\n", "median", relay_lat.median_us, base_lat.median_us,
              relay_lat.median_us / base_lat.median_us, relay_lat.median_us - base_lat.median_us);
  std::printf("  %-9s %12.1f %12.1f %8.2f %12.1f\n", "p99", relay_lat.p99_us, base_lat.p99_us,
              relay_lat.p99_us / base_lat.p99_us, relay_lat.p99_us - base_lat.p99_us);
  std::fflush(stdout);

  std::printf("\nresident memory per idle connection (KiB; relay: registered agents)\n");
  std::printf("  %-9s %12s %12s %8s %14s\n", "agents", "relay", "baseline", "ratio", "relay RSS MiB");
  // One server at a time, so the client never holds more than max_agents sockets.
  auto per_connection = [&](bool relay_side) {
    std::vector<double> out;
    // RSS is read before any agent connects, and each later reading is taken as a difference from
    // it.
    auto server = relay_side ? start_relay() : start_baseline();
    std::vector<std::pair<WsReader, WsWriter>> held;
    const long start = server->rss_kib();
    for (std::size_t n : {std::size_t{1000}, max_agents}) {
      if (n <= held.size()) continue;
      open_idle_agents(rt, *server, n, held);
      // Lets the server finish handling the new connections before RSS is read.
      std::this_thread::sleep_for(300ms);
      // Stores two values per size: KiB per agent, then total RSS in MiB.
      out.push_back(static_cast<double>(server->rss_kib() - start) / static_cast<double>(n));
      out.push_back(static_cast<double>(server->rss_kib()) / 1024.0);
    }
    return out;
  };
  const auto relay_mem = per_connection(true);
  const auto base_mem = per_connection(false);
  std::size_t row = 0;
  for (std::size_t n : {std::size_t{1000}, max_agents}) {
    // If max_agents ≤ 1000, the second size is skipped and only one row prints.
    if (row + 1 >= relay_mem.size() || row + 1 >= base_mem.size()) break;
    std::printf("  %-9zu %12.1f %12.1f %8.2f %14.1f\n", n, relay_mem[row], base_mem[row], relay_mem[row] / base_mem[row],
                relay_mem[row + 1]);
    row += 2;
  }
  return 0;
}
