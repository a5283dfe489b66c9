/*
 * Random values and hashes for the registry and sessions, built on OpenSSL's RAND_bytes and
 * EVP_Digest. Each random function returns a failure when the random source does, and the caller
 * passes it on.
 */
#include "server/secrets.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <vector>

namespace veltrok {
namespace {

Result<std::vector<unsigned char>> random_bytes(std::size_t n) {
  std::vector<unsigned char> out(n);
  // RAND_bytes returns 1 only on success; anything else means no random bytes were produced.
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return fail("random source unavailable");
  return out;
}

std::string to_hex(const std::vector<unsigned char>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High nibble first, so byte 0xa7 becomes "a7".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace

Result<std::string> random_hex(std::size_t bytes) {
  auto raw = random_bytes(bytes);
  if (!raw) return fail(std::move(raw).error());
  return to_hex(*raw);
}

Result<std::string> random_veltrok_id() {
  auto raw = random_bytes(8);
  if (!raw) return fail(std::move(raw).error());
  std::uint64_t v = 0;
  // The eight bytes are folded big-endian into one 64-bit value.
  for (unsigned char b : *raw) v = (v << 8) | b;
  // 100000000..999999999; the modulo bias over 2^64 is far below anything observable.
  return std::to_string(100'000'000 + v % 900'000'000);
}

Result<std::string> random_uuid() {
  auto raw = random_bytes(16);
  if (!raw) return fail(std::move(raw).error());
  auto& b = *raw;
  // The top nibble of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10, the
  // variant.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex = to_hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // length is set to 32 for SHA-256, so the returned string is 32 raw bytes.
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace veltrok
