// base/path.h: the text rules of paths, written once for both dialects.
// The programs use posix; the windows dialect keeps the rules testable
// against the Windows forms they were first written for. Nothing here
// touches the file system: ".." is taken lexically and links are not seen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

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

// The next non-empty component of `text` at or after `pos`, which moves past
// it and the separator after it; empty once none is left.
//   "//a/b/" gives "a", "b", then ""
[[nodiscard]] std::string_view next_component(std::string_view text, size_t& pos,
                                              PathStyle style = PathStyle::posix) noexcept;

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

// The text without any of its trailing separators; a root becomes empty.
//   "/home//" => "/home"     "/" => ""     windows: "c:\a\/" => "c:\a"
[[nodiscard]] std::string_view strip_trailing_separators(std::string_view text,
                                                         PathStyle style = PathStyle::posix) noexcept;

// Every run of separators written as one joining separator, and a trailing
// one dropped unless it is all that is left. "." and ".." stay.
//   "//a//b/" => "/a/b"      "///" => "/"      windows: "\/a\\b" => "\a\b"
[[nodiscard]] std::string collapse_separators(std::string_view text, PathStyle style = PathStyle::posix);

// Appends `base` without its trailing separators, one joining separator and
// `rel`: a root joins as "/etc", never "//etc" or "etc".
//   "/" + "etc" => "/etc"     "/home/" + "a/b" => "/home/a/b"     "" + "a" => "/a"
void append_joined(std::string& out, std::string_view base, std::string_view rel,
                   PathStyle style = PathStyle::posix);
[[nodiscard]] std::string join_path(std::string_view base, std::string_view rel,
                                    PathStyle style = PathStyle::posix);

// Whether `path` is `base` or lies below it, compared byte for byte at
// separator boundaries; trailing separators of either do not count. An empty
// `base` holds nothing.
//   "/home/" and "/home" hold "/home", "/home/", "/home/x", not "/home2"
//   "/" holds every path that begins with a separator
[[nodiscard]] bool path_within(std::string_view path, std::string_view base,
                               PathStyle style = PathStyle::posix) noexcept;

// Two volume roots name the same folder when they are equal after their
// trailing separators are dropped ("/home" and "/home/"; "/" and "//").
// Bytes compare exactly: Linux names are case-sensitive.
[[nodiscard]] bool same_root(std::string_view a, std::string_view b,
                             PathStyle style = PathStyle::posix) noexcept;

// `path` made absolute against `cwd` (taken when `path` does not begin with
// a separator) and normalised lexically: empty and "." components dropped,
// ".." removes the component before it and stops at the root. Written with
// joining separators after a leading one.
//   "a/../b" in "/cwd" => "/cwd/b"     "/a/../../b" => "/b"     ".." in "/" => "/"
[[nodiscard]] std::string absolute_path(std::string_view path, std::string_view cwd,
                                        PathStyle style = PathStyle::posix);

// A path's bytes as a file URI writes them: every byte other than
// A-Z a-z 0-9 - . _ ~ / as '%' and two upper-case hex digits. Any byte
// sequence, UTF-8 or not, comes out as ASCII that JSON holds unchanged.
//   "/a b" => "/a%20b"     "/\xFF" => "/%FF"     "/가" => "/%EA%B0%80"
[[nodiscard]] std::string percent_encode_path(std::string_view bytes);

// The bytes back (hex digits in either case); none for a '%' without two hex
// digits after it, or for a NUL byte, which no path holds.
//   "/a%20b" => "/a b"     "/%ff" => "/\xFF"     "/%2" => none     "/%00" => none
[[nodiscard]] std::optional<std::string> percent_decode_path(std::string_view text);

}  // namespace vorna
