/*
 * Checks and trims UTF-8 by decoding one code point at a time with decode_one. is_valid_utf8 walks
 * forward until a sequence fails to decode. trim_unicode_space drops whitespace code points from
 * the front, then steps backwards over whole sequences from the end. Both stop at the first
 * sequence that is not well-formed, so neither ever splits a multi-byte character.
 */
#include "base/text.hpp"

#include <cstdint>
#include <optional>

namespace veltrok {
namespace {

// One decoded code point plus the number of bytes it used, so callers can remove exactly that many
// bytes from the view.
struct Decoded {
  char32_t code;
  std::size_t length;
};

// Decodes one well-formed UTF-8 sequence at the start of `s` (RFC 3629:
// shortest form only, no surrogates, nothing above U+10FFFF).
std::optional<Decoded> decode_one(std::string_view s) {
  // The caller must pass a non-empty view, because byte(0) is read before any size check; the
  // later bytes are read only after the length check below.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t len;
  char32_t code;
  char32_t min;
  // The lead byte sets the sequence length, the payload bits it keeps, and the smallest value that
  // length may encode. For example, E2 80 A8 gives length 3 and code 0x2, then 0x80, then 0x2028.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, code = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, code = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte (10xxxxxx) or F8–FF in the lead position ends up here.
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // This rejects overlong forms: C0 80 decodes to 0, which is below the minimum of 0x80.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Decoded{code, len};
}

// Matches exactly the code points listed here, which is the White_Space set named in the header.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the UTF-8 sequence that ends at the end of `s` (valid input).
std::size_t last_sequence_length(std::string_view s) {
  // Counts back over continuation bytes, at most 4 in total. A text ending in C3 A9 gives 2.
  std::size_t n = 1;
  while (n < s.size() && n < 4 && (static_cast<std::uint8_t>(s[s.size() - n]) & 0xC0) == 0x80) ++n;
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    auto d = decode_one(text);
    if (!d) return false;
    text.remove_prefix(d->length);
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    auto d = decode_one(text);
    if (!d || !is_white_space(d->code)) break;
    text.remove_prefix(d->length);
  }
  while (!text.empty()) {
    std::size_t n = last_sequence_length(text);
    // On invalid input the guessed length may be wrong, but then the decode fails and trimming
    // stops.
    auto d = decode_one(text.substr(text.size() - n));
    if (!d || !is_white_space(d->code)) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace veltrok
