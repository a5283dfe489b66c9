/*
 * Keeps machine registrations in one SQLite table, keyed by the SHA-256 of each machine's token.
 * open_registry creates the file and table if needed and must come first. register_device either
 * looks up a presented token's hash and refreshes its hostname and last_seen, or draws a new
 * token, device_id and Veltrok ID and inserts them. Every statement goes through the Statement
 * wrapper, so it is finalized on every return path, including errors.
 */
#include "server/registry.hpp"

#include <sqlite3.h>

#include <chrono>

#include "server/secrets.hpp"

namespace veltrok {

void SqliteCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

namespace {

// Token: 256 bits. Identifier clashes are retried this many times.
constexpr std::size_t kTokenBytes = 32;
constexpr int kCreateAttempts = 8;

// Owns one prepared statement and finalizes it when it leaves scope. Copying is deleted so the
// same handle is never finalized twice.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt); }
};

std::string db_error(sqlite3* db) { return sqlite3_errmsg(db); }

Result<void> prepare(sqlite3* db, const char* sql, Statement& out) {
  if (sqlite3_prepare_v2(db, sql, -1, &out.stmt, nullptr) != SQLITE_OK) return fail("registry", db_error(db));
  return ok();
}

void bind_text(Statement& s, int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view only needs to live for this call and
  // not until the step.
  sqlite3_bind_text(s.stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void bind_blob(Statement& s, int index, std::string_view bytes) {
  sqlite3_bind_blob(s.stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

std::string column_text(Statement& s, int index) {
  const auto* text = sqlite3_column_text(s.stmt, index);
  // A NULL column comes back as a null pointer, which turns into an empty string here.
  return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

// Runs one fixed statement (no outside input) to completion.
Result<void> run_fixed(sqlite3* db, const char* sql) {
  Statement s;
  if (auto r = prepare(db, sql, s); !r) return r;
  int rc;
  while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return fail("registry", db_error(db));
  return ok();
}

// Unix time in whole seconds, stored in created_at and last_seen.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::optional<Registration>> find_by_token(sqlite3* db, const std::string& token_hash) {
  Statement s;
  if (auto r = prepare(db, "SELECT device_id, veltrok_id FROM devices WHERE token_hash = ?1", s); !r) {
    return fail(std::move(r).error());
  }
  bind_blob(s, 1, token_hash);
  const int rc = sqlite3_step(s.stmt);
  // No matching row is a normal result (an empty optional), kept apart from a database error.
  if (rc == SQLITE_DONE) return std::optional<Registration>{};
  if (rc != SQLITE_ROW) return fail("registry", db_error(db));
  Registration found;
  found.device_id = column_text(s, 0);
  found.veltrok_id = column_text(s, 1);
  return std::optional<Registration>{std::move(found)};
}

Result<void> touch(sqlite3* db, const std::string& token_hash, std::string_view hostname) {
  Statement s;
  if (auto r = prepare(db, "UPDATE devices SET hostname = ?1, last_seen = ?2 WHERE token_hash = ?3", s); !r) {
    return r;
  }
  bind_text(s, 1, hostname);
  sqlite3_bind_int64(s.stmt, 2, now_seconds());
  bind_blob(s, 3, token_hash);
  if (sqlite3_step(s.stmt) != SQLITE_DONE) return fail("registry", db_error(db));
  return ok();
}

// Each attempt draws all three values again. A unique-key clash on any of the three columns leads
// to another try, and after kCreateAttempts clashes in a row the call fails.
Result<Registration> create(sqlite3* db, std::string_view hostname) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    auto token = random_hex(kTokenBytes);
    auto device_id = random_uuid();
    auto veltrok_id = random_veltrok_id();
    if (!token) return fail(std::move(token).error());
    if (!device_id) return fail(std::move(device_id).error());
    if (!veltrok_id) return fail(std::move(veltrok_id).error());

    Statement s;
    if (auto r = prepare(db,
                         "INSERT INTO devices (token_hash, device_id, veltrok_id, hostname, created_at, last_seen) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                         s);
        !r) {
      return fail(std::move(r).error());
    }
    // Only the hash of the token is stored. The plain token goes back to the caller once, in the
    // returned Registration.
    bind_blob(s, 1, sha256(*token));
    bind_text(s, 2, *device_id);
    bind_text(s, 3, *veltrok_id);
    bind_text(s, 4, hostname);
    sqlite3_bind_int64(s.stmt, 5, now_seconds());
    const int rc = sqlite3_step(s.stmt);
    if (rc == SQLITE_DONE) return Registration{*device_id, *veltrok_id, *token, true};
    // A clash of random identifiers: draw again.
    if ((rc & 0xff) != SQLITE_CONSTRAINT) return fail("registry", db_error(db));
  }
  return fail("registry", "could not draw a free Veltrok ID");
}

}  // namespace

Result<Registry> open_registry(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // The handle is wrapped before rc is checked, so it is also closed on the failure path, where
  // SQLite may still have allocated one.
  Registry registry{std::unique_ptr<sqlite3, SqliteCloser>(raw)};
  if (rc != SQLITE_OK) {
    return fail("open registry " + path, raw ? db_error(raw) : std::string(sqlite3_errstr(rc)));
  }
  sqlite3* db = registry.db.get();
  // A locked database makes statements retry for up to 2000 ms before they fail with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 2000);
  for (const char* sql : {"PRAGMA journal_mode = WAL",
                          "CREATE TABLE IF NOT EXISTS devices ("
                          " token_hash BLOB PRIMARY KEY,"
                          " device_id TEXT NOT NULL UNIQUE,"
                          " veltrok_id TEXT NOT NULL UNIQUE,"
                          " hostname TEXT NOT NULL,"
                          " created_at INTEGER NOT NULL,"
                          " last_seen INTEGER NOT NULL)"}) {
    // Setup stops at the first failing statement, and the error is given the path as context.
    if (auto r = run_fixed(db, sql); !r) return fail(with_context("open registry " + path, std::move(r).error()));
  }
  return registry;
}

Result<Registration> register_device(Registry& registry, const std::optional<std::string>& token,
                                     std::string_view hostname) {
  sqlite3* db = registry.db.get();
  if (token) {
    const std::string hash = sha256(*token);
    auto found = find_by_token(db, hash);
    if (!found) return fail(std::move(found).error());
    // An unknown token is treated like no token at all and falls through to creating a new
    // machine.
    if (*found) {
      if (auto r = touch(db, hash, hostname); !r) return fail(std::move(r).error());
      Registration known = std::move(**found);
      // The caller's own token is handed back, because the table holds only its hash.
      known.token = *token;
      return known;
    }
  }
  return create(db, hostname);
}

Result<bool> is_registered_id(Registry& registry, std::string_view veltrok_id) {
  sqlite3* db = registry.db.get();
  Statement s;
  if (auto r = prepare(db, "SELECT 1 FROM devices WHERE veltrok_id = ?1", s); !r) return fail(std::move(r).error());
  bind_text(s, 1, veltrok_id);
  const int rc = sqlite3_step(s.stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail("registry", db_error(db));
}

}  // namespace veltrok
