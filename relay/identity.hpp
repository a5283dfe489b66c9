#pragma once
// The identity this machine presents to the relay: the device token kept in
// the user's configuration folder, the host name and the local address.
// None of these report errors: each failure has a quiet, defined outcome.

#include <filesystem>
#include <optional>
#include <string>

namespace veltrok {

// $XDG_CONFIG_HOME when absolute, else $HOME/.config, else the user
// database's home + /.config; nullopt when none of them gives a folder.
std::optional<std::filesystem::path> config_dir();

// "<config dir or .>/veltrok", created (owner-only) if missing; failures ignored.
std::filesystem::path veltrok_dir();

// veltrok_dir() / "device.token".
std::filesystem::path token_path();

// The stored token, trimmed; nullopt when missing, unreadable, not UTF-8 or blank.
std::optional<std::string> load_token();

// Writes `token` byte for byte, owner-only. The old file is replaced only once
// the new one is complete, so a failed write never loses the previous token.
void save_token(const std::string& token);

// gethostname(), or "VELTROK-HOST" when it fails or is not UTF-8.
std::string local_hostname();

// Address of the interface on the route to the internet (nothing is sent),
// or "127.0.0.1" when there is none.
std::string local_ip();

}  // namespace veltrok
