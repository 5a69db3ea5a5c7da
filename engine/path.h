// engine/path.h: the text rules of paths relative to a volume root, written
// once for both dialects. The programs use posix; the windows dialect keeps
// the rules testable against the Windows forms they were first written for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorna::engine {

// posix: '/' is the only separator, a backslash is an ordinary character.
// windows: '\' and '/' both separate; joined paths use '\'.
enum class PathStyle : uint8_t { posix, windows };

[[nodiscard]] constexpr bool is_separator(char c, PathStyle style) noexcept {
  return c == '/' || (style == PathStyle::windows && c == '\\');
}

// The separator written between joined components.
[[nodiscard]] constexpr char joining_separator(PathStyle style) noexcept {
  return style == PathStyle::windows ? '\\' : '/';
}

// The key form of a relative path: every '/' turned into '\' (windows only),
// then every leading and trailing separator removed; separators inside stay,
// doubled ones too.
//   posix:   "/a//b/"  => "a//b"      windows: "/a/b\\"  => "a\b"
//   posix:   "a\b/"    => "a\b"       windows: "\\"      => ""
[[nodiscard]] std::string clean_rel_path(std::string_view text, PathStyle style = PathStyle::posix);

// The text without its leading and trailing joining separators ('/' posix,
// '\' windows; forward slashes are not touched in the windows dialect).
[[nodiscard]] std::string_view trim_separators(std::string_view text,
                                               PathStyle style = PathStyle::posix) noexcept;

// Two volume roots name the same folder when they are equal after their
// trailing separators are dropped ("/home" and "/home/"; "/" and "//").
// Bytes compare exactly: Linux names are case-sensitive.
[[nodiscard]] bool same_root(std::string_view a, std::string_view b) noexcept;

}  // namespace vorna::engine
