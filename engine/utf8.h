// engine/utf8.h: UTF-8 validation, and the lossy rendering of names that are
// not valid UTF-8 (file names on Linux are bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorna::engine {

// Length of the valid UTF-8 prefix of `bytes` (all of it when valid).
// Overlong forms, surrogates (ED A0..BF) and code points above U+10FFFF are
// invalid. ASCII runs are checked eight bytes at a time.
[[nodiscard]] size_t valid_utf8_prefix(std::string_view bytes) noexcept;

[[nodiscard]] inline bool is_valid_utf8(std::string_view bytes) noexcept {
  return valid_utf8_prefix(bytes) == bytes.size();
}

inline constexpr char32_t replacement_char = 0xFFFD;

// One decoded character: its code point and the bytes it took.
struct DecodedChar {
  char32_t cp;
  uint32_t len;
};

// Decodes the character at p[0] (avail >= 1). A maximal invalid subsequence
// decodes as U+FFFD and takes its own length, the same rule as below.
[[nodiscard]] DecodedChar decode_utf8_lossy(const unsigned char* p, size_t avail) noexcept;

// Appends `bytes` to `out`, replacing each maximal invalid subsequence by
// U+FFFD (EF BF BD), the Unicode practice that browsers share:
//   "a\xFFb"      -> "a\uFFFDb"
//   "\xE2\x82"    -> "\uFFFD"         (one truncated sequence)
//   "\xC0\xAF"    -> "\uFFFD\uFFFD"   (overlong: two invalid bytes)
//   "\xED\xA0\x80" -> three U+FFFD    (an encoded surrogate)
// Returns true when anything was replaced.
bool append_utf8_lossy(std::string& out, std::string_view bytes);

}  // namespace vorna::engine
