/*
 * Gathers what this machine tells the relay. It locates the user's configuration folder and
 * creates the veltrok folder under it. It loads and saves the device token there. It also reports
 * the host name and the IPv4 source address the kernel would use to reach the internet. No
 * function reports an error; each falls back to a fixed value, nullopt or doing nothing.
 * save_token replaces the file through a temporary in the same folder.
 */
#include "relay/identity.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/text.hpp"

namespace veltrok {
namespace {

namespace fs = std::filesystem;

// Any routable public address serves: connecting a UDP socket sends nothing,
// it only makes the kernel pick the route and source address.
constexpr const char* kRouteProbeAddress = "1.1.1.1";
constexpr const char* kFallbackHostname = "VELTROK-HOST";

std::optional<std::string> non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> user_db_home() {
  // sysconf returns -1 when the system sets no limit, so a 16384-byte buffer is used instead.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r can return 0 with `found` null when the user has no entry, so both are checked,
  // along with an empty home.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir || !*pw.pw_dir)
    return std::nullopt;
  return std::string(pw.pw_dir);
}

// mkdir -p, giving each folder it creates owner-only access.
void create_private_dirs(const fs::path& dir) {
  // Each prefix is created in turn. For "/a/b" that is "/", "/a" and "/a/b". An existing folder
  // gives EEXIST and keeps its mode. Any other error stops the walk quietly.
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

bool write_all(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  // write may take only part of the data, so the loop advances by what was written. EINTR retries.
  // A zero-byte write counts as failure so the loop cannot spin.
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<fs::path> config_dir() {
  // A relative XDG_CONFIG_HOME is ignored and the search falls through to HOME.
  if (auto xdg = non_empty_env("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
  if (auto home = non_empty_env("HOME")) return fs::path(*home) / ".config";
  if (auto home = user_db_home()) return fs::path(*home) / ".config";
  return std::nullopt;
}

fs::path veltrok_dir() {
  // With no configuration folder the path is relative to the current working directory.
  fs::path dir = config_dir().value_or(fs::path(".")) / "veltrok";
  create_private_dirs(dir);
  return dir;
}

fs::path token_path() { return veltrok_dir() / "device.token"; }

std::optional<std::string> load_token() {
  std::ifstream in(token_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read error, or content that is not UTF-8, counts as no token.
  if (in.bad() || !is_valid_utf8(content)) return std::nullopt;
  auto trimmed = trim_unicode_space(content);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void save_token(const std::string& token) {
  const fs::path target = token_path();
  // The temporary sits beside the target, so rename stays within one filesystem and swaps the file
  // in one step. mkstemp fills in the XXXXXX.
  std::string tmp = (target.parent_path() / ".device.token.XXXXXX").string();
  int fd = mkstemp(tmp.data());  // created 0600
  if (fd < 0) return;
  // fsync runs before the rename so the name never points at data that is not yet on disk.
  bool ok = fchmod(fd, 0600) == 0 && write_all(fd, token) && fsync(fd) == 0;
  // close always runs, even after a failed write, so the descriptor is released; a failing close
  // also counts as failure.
  ok = (close(fd) == 0) && ok;
  // On any failure the temporary is removed and the previous token file stays as it was.
  if (!ok || rename(tmp.c_str(), target.c_str()) != 0) unlink(tmp.c_str());
}

std::string local_hostname() {
  // The buffer is zeroed and its last byte forced to NUL, because gethostname need not terminate a
  // truncated name.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return kFallbackHostname;
  buf[HOST_NAME_MAX] = '\0';
  std::string name(buf);
  if (!is_valid_utf8(name)) return kFallbackHostname;
  return name;
}

std::string local_ip() {
  const std::string fallback = "127.0.0.1";
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fallback;
  std::string result = fallback;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(80);
  inet_pton(AF_INET, kRouteProbeAddress, &probe.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  // Each step runs only if the one before succeeded. connect on a UDP socket only picks a route.
  // getsockname then reports the source address chosen for it. Without a route, connect fails and
  // the fallback stays.
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
    result = text;
  }
  // Reached on every path once the socket exists, so the descriptor is always closed.
  close(fd);
  return result;
}

}  // namespace veltrok
