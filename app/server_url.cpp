/*
 * Chooses the relay URL from three sources in turn, falling back to the default whenever a source
 * is missing or unusable.
 */
#include "app/server_url.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/relay_defaults.hpp"
#include "base/text.hpp"
#include "relay/identity.hpp"

namespace veltrok {

std::string choose_server_url() {
  if (const char* env = std::getenv("VELTROK_WS_BASE"); env && is_valid_utf8(env)) return env;

  const std::string fallback(kDefaultRelayUrl);
  std::ifstream in(veltrok_dir() / "server.url", std::ios::binary);
  if (!in) return fallback;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read error or bytes that are not UTF-8 also give the default.
  if (in.bad() || !is_valid_utf8(content)) return fallback;
  auto trimmed = trim_unicode_space(content);
  // The excluded address is matched anywhere in the text, even inside a longer URL.
  if (trimmed.empty() || trimmed.find(kExcludedRelayAddress) != std::string_view::npos) return fallback;
  return std::string(trimmed);
}

}  // namespace veltrok
