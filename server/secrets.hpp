#pragma once
// Random identifiers and token hashing, from OpenSSL.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace veltrok {

// `bytes` random bytes from the CSPRNG, as lower-case hex.
Result<std::string> random_hex(std::size_t bytes);

// Nine decimal digits, the first never 0.
Result<std::string> random_veltrok_id();

// A random (version 4) UUID in its usual text form.
Result<std::string> random_uuid();

// The SHA-256 digest of `text`, raw bytes.
std::string sha256(std::string_view text);

}  // namespace veltrok
