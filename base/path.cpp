/*
 * Text-only path rules for the posix and windows dialects: splitting into components, trimming and
 * collapsing separators, joining, containment, lexical absolutisation, and percent encoding of
 * path bytes. Separators are recognised through is_separator, and output is written with
 * joining_separator.
 */
#include "base/path.h"

#include <vector>

namespace vorna {

// Skips leading separators, then scans to the next separator. For posix the scan is a single find,
// which leaves nothing for the stepping loop. Afterwards pos sits one past the separator that
// closed the component, or at the end of the text.
std::string_view next_component(std::string_view text, size_t& pos, PathStyle style) noexcept {
  while (pos < text.size() && is_separator(text[pos], style)) ++pos;
  const size_t begin = pos;
  if (style == PathStyle::posix) {
    // Paths below a deep chain run to megabytes: the end of a name is
    // searched for, not stepped to.
    const size_t slash = text.find('/', pos);
    pos = slash == std::string_view::npos ? text.size() : slash;
  }
  while (pos < text.size() && !is_separator(text[pos], style)) ++pos;
  const std::string_view component = text.substr(begin, pos - begin);
  if (pos < text.size()) ++pos;
  return component;
}

std::string clean_rel_path(std::string_view text, PathStyle style) {
  std::string out(text);
  // Only windows rewrites '/', because trim_separators strips nothing but the joining separator.
  // In posix a backslash stays an ordinary character.
  if (style == PathStyle::windows) {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
  }
  return std::string(trim_separators(out, style));
}

// Only the joining separator is trimmed, so in windows "/a\\" keeps its leading '/'. Text made
// only of separators gives an empty view.
std::string_view trim_separators(std::string_view text, PathStyle style) noexcept {
  const char sep = joining_separator(style);
  const size_t first = text.find_first_not_of(sep);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(sep);
  return text.substr(first, last - first + 1);
}

std::string_view strip_trailing_separators(std::string_view text, PathStyle style) noexcept {
  while (!text.empty() && is_separator(text.back(), style)) text.remove_suffix(1);
  return text;
}

std::string collapse_separators(std::string_view text, PathStyle style) {
  const char sep = joining_separator(style);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_separator(c, style)) {
      // A separator right after a written joining separator is dropped, so "a//b" becomes "a/b".
      // The size check below keeps a lone "/" from becoming empty.
      if (!out.empty() && out.back() == sep) continue;
      c = sep;
    }
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == sep) out.pop_back();
  return out;
}

void append_joined(std::string& out, std::string_view base, std::string_view rel, PathStyle style) {
  // Stripping turns a root base "/" into nothing, and the appended separator restores it, so "/" +
  // "etc" gives "/etc". rel is appended unchanged, including any leading separators.
  base = strip_trailing_separators(base, style);
  out.reserve(out.size() + base.size() + 1 + rel.size());
  out.append(base);
  out.push_back(joining_separator(style));
  out.append(rel);
}

std::string join_path(std::string_view base, std::string_view rel, PathStyle style) {
  std::string out;
  append_joined(out, base, rel, style);
  return out;
}

bool path_within(std::string_view path, std::string_view base, PathStyle style) noexcept {
  if (base.empty()) return false;
  base = strip_trailing_separators(base, style);
  if (!path.starts_with(base)) return false;
  // A root is stripped to nothing: it holds what begins with a separator.
  if (path.size() == base.size()) return !base.empty();
  return is_separator(path[base.size()], style);
}

bool same_root(std::string_view a, std::string_view b, PathStyle style) noexcept {
  return strip_trailing_separators(a, style) == strip_trailing_separators(b, style);
}

std::string absolute_path(std::string_view path, std::string_view cwd, PathStyle style) {
  std::vector<std::string_view> parts;
  // Components are views into cwd and path, so both inputs must outlive parts. ".." at the root
  // does nothing, so "/a/../../b" keeps only "b".
  auto add = [&parts, style](std::string_view text) {
    size_t pos = 0;
    for (std::string_view comp; !(comp = next_component(text, pos, style)).empty();) {
      if (comp == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (comp != ".") {
        parts.push_back(comp);
      }
    }
  };
  // cwd is walked first only for a relative path. An empty path therefore yields the normalised
  // cwd.
  if (path.empty() || !is_separator(path.front(), style)) add(cwd);
  add(path);
  const char sep = joining_separator(style);
  std::string out;
  for (std::string_view comp : parts) {
    out += sep;
    out += comp;
  }
  // With no components left, as for ".." in "/", the root alone is written.
  if (out.empty()) out.push_back(sep);
  return out;
}

namespace {

bool stays_plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string percent_encode_path(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (stays_plain(c)) {
      out += ch;
    } else {
      out += '%';
      // The high nibble comes first, then the low one: byte 0xEA gives "%EA". The unsigned char
      // keeps bytes above 0x7F from indexing digits negatively.
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> percent_decode_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both hex digits must be present. In "/%2", i is 1 and i + 2 equals the size 3, so decoding
      // fails.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // A decoded %00 and a raw NUL byte are both refused.
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

}  // namespace vorna
