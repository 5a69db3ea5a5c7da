#include "base/path.h"

#include <vector>

namespace vorna {

std::string_view next_component(std::string_view text, size_t& pos, PathStyle style) noexcept {
  while (pos < text.size() && is_separator(text[pos], style)) ++pos;
  const size_t begin = pos;
  while (pos < text.size() && !is_separator(text[pos], style)) ++pos;
  const std::string_view component = text.substr(begin, pos - begin);
  if (pos < text.size()) ++pos;
  return component;
}

std::string clean_rel_path(std::string_view text, PathStyle style) {
  std::string out(text);
  if (style == PathStyle::windows) {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
  }
  return std::string(trim_separators(out, style));
}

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
      if (!out.empty() && out.back() == sep) continue;
      c = sep;
    }
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == sep) out.pop_back();
  return out;
}

void append_joined(std::string& out, std::string_view base, std::string_view rel, PathStyle style) {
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
  if (path.empty() || !is_separator(path.front(), style)) add(cwd);
  add(path);
  const char sep = joining_separator(style);
  std::string out;
  for (std::string_view comp : parts) {
    out += sep;
    out += comp;
  }
  if (out.empty()) out.push_back(sep);
  return out;
}

}  // namespace vorna
