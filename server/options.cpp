/*
 * parse_server_options walks the arguments: --help or -h stands alone, and each other known option
 * takes the next argument as its value. A repeated option overwrites the earlier value. The port
 * and the grace time are validated by parse_listen and parse_grace. At the end, the certificate
 * and key must be given together.
 */
#include "server/options.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace veltrok {

const char* const kServerUsage =
    "usage: veltrok-relay [--listen HOST:PORT] [--db PATH] [--tls-cert FILE --tls-key FILE]\n"
    "                     [--grace SECONDS] [--help]\n"
    "  --listen HOST:PORT  address to listen on (default 127.0.0.1:8765; port 0 picks a free one;\n"
    "                      IPv6 as [::1]:8765)\n"
    "  --db PATH           SQLite registry of machines (default ./veltrok-relay.sqlite3;\n"
    "                      :memory: keeps nothing)\n"
    "  --tls-cert FILE     PEM certificate chain: serve WebSocket over TLS (needs --tls-key)\n"
    "  --tls-key FILE      PEM private key of that certificate\n"
    "  --grace SECONDS     how long a dropped agent's sessions wait for it to come back (default 10)\n"
    "  --help              this text\n";

namespace {

// "[::1]:8765" gives host "::1" and port "8765". Otherwise the text splits at the last colon, so
// "host:80" gives "host" and "80". out is written only on success.
Result<void> parse_listen(std::string_view text, ServerOptions& out) {
  auto bad = [&](std::string why) { return fail("--listen \"" + std::string(text) + "\"", std::move(why)); };
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // Rejects a missing ']', a ']' at the end, and a ']' not followed by ':'. For "[]:80" the host
    // is empty and "no host" is reported.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return bad("expected [IPv6]:PORT");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("expected HOST:PORT");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return bad("no host");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Fails on an empty port, a sign, trailing text such as "80x", or a value above 65535 such as
  // "70000".
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
    return bad("bad port");
  }
  out.listen_host = host;
  out.listen_port = static_cast<std::uint16_t>(value);
  return ok();
}

// Seconds may have a fraction: "2.5" becomes 2500 ms, and anything below half a millisecond rounds
// to 0.
Result<void> parse_grace(const std::string& text, ServerOptions& out) {
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // strtod must consume the whole text; infinity and NaN fail isfinite.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(seconds) || seconds < 0 ||
      seconds > 86'400) {
    return fail("--grace \"" + text + "\"", "expected seconds between 0 and 86400");
  }
  out.grace = std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
  return ok();
}

}  // namespace

Result<ServerOptions> parse_server_options(const std::vector<std::string>& args) {
  ServerOptions out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--help" || name == "-h") {
      out.help = true;
      continue;
    }
    if (name != "--listen" && name != "--db" && name != "--tls-cert" && name != "--tls-key" && name != "--grace") {
      return fail("unknown option \"" + name + "\"");
    }
    // Every option except --help needs a following argument.
    if (i + 1 >= args.size()) return fail(name + " needs a value");
    const std::string& value = args[++i];
    if (name == "--listen") {
      if (auto r = parse_listen(value, out); !r) return fail(std::move(r).error());
    } else if (name == "--db") {
      if (value.empty()) return fail("--db needs a path");
      out.db_path = value;
    } else if (name == "--tls-cert") {
      out.tls_cert = value;
    } else if (name == "--tls-key") {
      out.tls_key = value;
    } else {
      if (auto r = parse_grace(value, out); !r) return fail(std::move(r).error());
    }
  }
  // True when exactly one of the two was given.
  if (out.tls_cert.empty() != out.tls_key.empty()) return fail("--tls-cert and --tls-key go together");
  return out;
}

}  // namespace veltrok
