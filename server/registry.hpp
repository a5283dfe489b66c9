#pragma once
// The registry of machines, in SQLite. A machine is known by the hash of the
// token it was given; the token itself is never stored.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

struct sqlite3;

namespace veltrok {

struct SqliteCloser {
  void operator()(sqlite3* db) const;
};

struct Registry {
  std::unique_ptr<sqlite3, SqliteCloser> db;
};

struct Registration {
  std::string device_id;
  std::string veltrok_id;
  std::string token;  // the one to hand back: the caller's own when it was known
  bool created = false;
};

// `path` ":memory:" keeps nothing after the process ends.
Result<Registry> open_registry(const std::string& path);

// A known token gets its machine's identifiers back (and keeps the token);
// no token or an unknown one registers a new machine with a fresh token.
Result<Registration> register_device(Registry& registry, const std::optional<std::string>& token,
                                     std::string_view hostname);

// Whether some machine was ever given this Veltrok ID.
Result<bool> is_registered_id(Registry& registry, std::string_view veltrok_id);

}  // namespace veltrok
