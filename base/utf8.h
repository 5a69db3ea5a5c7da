// base/utf8.h: the one UTF-8 decoder of the system: validation, decoding
// one character at a time, the lossy rendering of names that are not valid
// UTF-8 (file names on Linux are bytes), and Unicode white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorna {

// Length of the valid UTF-8 prefix of `bytes` (all of it when valid).
// Overlong forms, surrogates (ED A0..BF) and code points above U+10FFFF are
// invalid. ASCII runs are checked eight bytes at a time.
[[nodiscard]] size_t valid_utf8_prefix(std::string_view bytes) noexcept;

[[nodiscard]] inline bool is_valid_utf8(std::string_view bytes) noexcept {
  return valid_utf8_prefix(bytes) == bytes.size();
}

inline constexpr char32_t replacement_char = 0xFFFD;

// The length of the sequence that `lead` begins: 1 for ASCII, 2 to 4 for a
// lead byte, 0 for a byte that begins no well-formed sequence (80..C1, F5..FF).
[[nodiscard]] constexpr uint32_t utf8_sequence_bytes(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// One decoded character: its code point and the bytes it took.
struct DecodedChar {
  char32_t cp;
  uint32_t len;
  bool valid;  // false: cp is U+FFFD standing for `len` ill-formed bytes
};

// Decodes the character at p[0] (avail >= 1). A maximal invalid subsequence
// (a lead byte and the continuation bytes that fit it, or one other byte)
// decodes as U+FFFD and takes its own length, the same rule as below.
[[nodiscard]] DecodedChar decode_utf8_lossy(const unsigned char* p, size_t avail) noexcept;
[[nodiscard]] inline DecodedChar decode_utf8_lossy(std::string_view text, size_t at) noexcept {
  return decode_utf8_lossy(reinterpret_cast<const unsigned char*>(text.data()) + at, text.size() - at);
}

// Appends `bytes` to `out`, replacing each maximal invalid subsequence by
// U+FFFD (EF BF BD), the Unicode practice that browsers share:
//   "a\xFFb"      -> "a\uFFFDb"
//   "\xE2\x82"    -> "\uFFFD"         (one truncated sequence)
//   "\xC0\xAF"    -> "\uFFFD\uFFFD"   (overlong: two invalid bytes)
//   "\xED\xA0\x80" -> three U+FFFD    (an encoded surrogate)
// Returns true when anything was replaced.
bool append_utf8_lossy(std::string& out, std::string_view bytes);

// Appends `bytes` to `out` as a log line may show text that another party
// wrote: the one sanitiser of outside text (paths, labels, names, a child's
// output) in the log. Every control (C0 with tab and line feed, DEL, C1 as
// U+0080..U+009F), every format character (bidirectional marks, embeddings,
// overrides and isolates, zero-width spaces and joiners, the byte order
// mark, word joiner, ...), the line and paragraph separators, every other
// default-ignorable character, the blank glyphs (Hangul fillers, the
// Braille blank U+2800) and each maximal invalid subsequence (raw
// bytes 80..9F among them) becomes one '?'. Nothing that is left can move
// the cursor, start an escape sequence, break the line, hide itself or
// reorder what a terminal shows around it.
void append_printable(std::string& out, std::string_view bytes);
// The same, as a string of its own: for outside text (a mount point, a
// volume label) in the middle of a log line.
[[nodiscard]] std::string printable(std::string_view bytes);

// The longest prefix of `bytes` that does not end inside a character: a
// trailing lead byte with fewer continuation bytes than it announces is
// left off (at most three bytes).
[[nodiscard]] size_t whole_characters_prefix(std::string_view bytes) noexcept;

// Whether `cp` has the Unicode White_Space property: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000.
[[nodiscard]] constexpr bool is_white_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The text without the white space characters at its two ends. Only
// well-formed characters count as white space ("\xC0\xA0", an overlong
// space, stays).
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace vorna
