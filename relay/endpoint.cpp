#include "relay/endpoint.hpp"

#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
// Boost.URL ships as a compiled library that Debian does not package for
// this release; its sources are built here, once.
#include <boost/url/src.hpp>

namespace veltrok {

std::string endpoint_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

std::string WsUrl::host_header() const {
  // The host is stored without brackets, so a colon can only mean an IPv6 literal. Example: host
  // "::1", port 8443 with tls gives "[::1]:8443", while port 443 with tls gives just "[::1]".
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? 443 : 80)) out += ":" + std::to_string(port);
  return out;
}

Result<WsUrl> parse_ws_url(std::string_view text) {
  auto invalid = [&](std::string why) { return fail("invalid URL \"" + std::string(text) + "\"", std::move(why)); };
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return invalid(parsed.error().message());
  const boost::urls::url_view& u = *parsed;

  WsUrl out;
  const auto scheme = u.scheme_id();
  if (scheme == boost::urls::scheme::wss) {
    out.tls = true;
  } else if (scheme != boost::urls::scheme::ws) {
    return invalid("scheme must be ws:// or wss://");
  }
  if (!u.has_authority()) return invalid("no host");
  if (u.has_userinfo()) return invalid("user name or password in URL");
  if (u.has_fragment()) return invalid("fragment in URL");

  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      out.host = u.host_ipv4_address().to_string();
      out.host_is_ip = true;
      break;
    case boost::urls::host_type::ipv6:
      out.host = u.host_ipv6_address().to_string();
      out.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      // A percent-escaped name is refused so that the host is used exactly as written, with no
      // decoding step.
      if (u.encoded_host().find('%') != boost::core::string_view::npos) return invalid("escaped host name");
      out.host = u.encoded_host();
      break;
    default:
      return invalid("unsupported host");
  }
  if (out.host.empty()) return invalid("no host");

  out.port = out.tls ? 443 : 80;
  if (u.has_port()) {
    const auto port = u.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
      return invalid("bad port \"" + std::string(port) + "\"");
    }
    out.port = static_cast<std::uint16_t>(value);
  }

  out.target = u.encoded_path();
  if (out.target.empty()) out.target = "/";
  if (u.has_query()) {
    out.target += "?";
    out.target += u.encoded_query();
  }
  return out;
}

}  // namespace veltrok
