#include "base/utf8.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace vorna {
namespace {

// Length of the well-formed sequence starting at p[0] (p[0] >= 0x80), or 0
// when it is ill-formed; `partial` gets the length of its maximal subpart
// (at least 1), the number of bytes one U+FFFD stands for.
size_t sequence_len(const unsigned char* p, size_t avail, size_t& partial) noexcept {
  const unsigned char b0 = p[0];
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    partial = 1;
    return 0;
  }
  size_t i = 1;
  for (; i < need; ++i) {
    if (i >= avail) break;
    const unsigned char b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
  }
  if (i == need) return need;
  partial = i;
  return 0;
}

size_t ascii_run(const unsigned char* p, size_t n) noexcept {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

}  // namespace

DecodedChar decode_utf8_lossy(const unsigned char* p, size_t avail) noexcept {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  size_t partial = 1;
  const size_t len = sequence_len(p, avail, partial);
  if (len == 0) return {replacement_char, static_cast<uint32_t>(partial), false};
  char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (p[i] & 0x3F);
  return {cp, static_cast<uint32_t>(len), true};
}

size_t valid_utf8_prefix(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    i += ascii_run(p + i, n - i);
    if (i == n) break;
    size_t partial;
    const size_t len = sequence_len(p + i, n - i, partial);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

bool append_utf8_lossy(std::string& out, std::string_view bytes) {
  size_t valid = valid_utf8_prefix(bytes);
  if (valid == bytes.size()) {
    out.append(bytes);
    return false;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const size_t run = valid_utf8_prefix(bytes.substr(i));
    out.append(bytes.substr(i, run));
    i += run;
    if (i == n) break;
    size_t partial = 1;
    (void)sequence_len(p + i, n - i, partial);
    out.append("\xEF\xBF\xBD");
    i += partial;
  }
  return true;
}

namespace {

// What a log line must not show as itself: controls, format characters
// (bidirectional marks, embeddings and isolates, zero-width spaces and
// joiners, the byte order mark, ...), the line and paragraph separators and
// every other default-ignorable character, which a terminal draws as
// nothing. The character database is utf8proc's. Besides those, the blank
// letters and symbols that a terminal also draws as nothing: the Hangul
// fillers (default-ignorable only in some versions of the database) and the
// Braille blank, a symbol that is neither.
bool shown_as_question_mark(char32_t cp) noexcept {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  for (const char32_t blank : {U'\u115F', U'\u1160', U'\u2800', U'\u3164', U'\uFFA0'})
    if (cp == blank) return true;
  const utf8proc_property_t* property = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
  switch (property->category) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return property->ignorable != 0;
  }
}

}  // namespace

std::string printable(std::string_view bytes) {
  std::string out;
  append_printable(out, bytes);
  return out;
}

void append_printable(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const DecodedChar d = decode_utf8_lossy(bytes, i);
    if (!d.valid || shown_as_question_mark(d.cp)) out.push_back('?');
    else out.append(bytes.substr(i, d.len));
    i += d.len;
  }
}

size_t whole_characters_prefix(std::string_view bytes) noexcept {
  const size_t n = bytes.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const uint32_t need = utf8_sequence_bytes(c);
    return need > back ? n - back : n;
  }
  return n;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  while (!text.empty()) {
    const DecodedChar c = decode_utf8_lossy(text, 0);
    if (!c.valid || !is_white_space(c.cp)) break;
    text.remove_prefix(c.len);
  }
  // From the back: the last character begins at the last byte that is no
  // continuation byte. White space is self-delimiting, so a well-formed
  // character found there is one that a walk from the front finds too.
  while (!text.empty()) {
    size_t begin = text.size() - 1;
    while (begin > 0 && text.size() - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    const DecodedChar c = decode_utf8_lossy(text, begin);
    if (!c.valid || c.len != text.size() - begin || !is_white_space(c.cp)) break;
    text.remove_suffix(c.len);
  }
  return text;
}

}  // namespace vorna
