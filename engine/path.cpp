/*
 * Turns relative path text into key form and compares volume roots; trimming uses only the joining
 * separator of the chosen dialect.
 */
#include "engine/path.h"

namespace vorna::engine {

std::string clean_rel_path(std::string_view text, PathStyle style) {
  std::string out(text);
  // In the windows dialect, forward slashes become backslashes first, so trimming with the one
  // joining separator strips both kinds at the ends: "/x\" gives "x".
  if (style == PathStyle::windows) {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
  }
  const char sep = joining_separator(style);
  const size_t first = out.find_first_not_of(sep);
  // Empty text, or text made only of separators, gives an empty key rather than reaching substr
  // with npos.
  if (first == std::string::npos) return {};
  const size_t last = out.find_last_not_of(sep);
  return out.substr(first, last - first + 1);
}

std::string_view trim_separators(std::string_view text, PathStyle style) noexcept {
  const char sep = joining_separator(style);
  const size_t first = text.find_first_not_of(sep);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(sep);
  return text.substr(first, last - first + 1);
}

bool same_root(std::string_view a, std::string_view b) noexcept {
  while (!a.empty() && a.back() == '/') a.remove_suffix(1);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return a == b;
}

}  // namespace vorna::engine
