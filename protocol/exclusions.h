// protocol/exclusions.h: checking and normalising the excluded paths of a
// duplicates request (and of the desktop program's setting), so that one
// folder written in different ways is one entry and can be compared byte for
// byte with entry paths.
//
// One implementation, two dialects. The programs use posix:
//   "/srv//data/./x/../y/"   => /srv/data/y
//   "/a /b "                 => "/a /b " (Linux names may hold and end with blanks)
//   /                        => /
//   relative/path            => refused: not absolute
// The windows dialect keeps the drive and UNC rules (lower-cased):
//   "C:\\.\"      => "c:\"
//   "//Srv/Shr"  => "\\srv\shr"
//   "C:\a\..\.."  => refused: climbs above the root
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"

namespace vorna::protocol {

// List limits: entries, and UTF-16 code units summed over the entries both as
// given and after normalisation.
inline constexpr size_t max_exclusion_entries = 64;
inline constexpr uint64_t max_exclusion_utf16_units = 32768;

// Every failure is one of a fixed set of texts (static storage).
using ExclusionFailure = std::string_view;

// Checks and normalises a whole list: the normalised entries in the order of
// their first occurrence, each once; or the first failure (nothing is kept of
// a list that fails).
[[nodiscard]] std::expected<std::vector<std::string>, ExclusionFailure> normalize_exclusion_list(
    std::span<const std::string> entries, PathStyle dialect = PathStyle::posix);

// The normalised path from a root prefix that is already normalised ("/",
// "c:\", "\\srv\shr") and the rest of the entry below it.
[[nodiscard]] std::expected<std::string, ExclusionFailure> normalize_exclusion_path(
    std::string_view prefix, std::string_view rest, PathStyle dialect = PathStyle::posix);

// Whether `name` may be a path component (or a server or share name).
// posix: no control character and no '/'. windows: no control character, none
// of <>:"|?*, and no trailing full stop or space except in "." and "..".
[[nodiscard]] std::expected<void, ExclusionFailure> check_exclusion_chars(
    std::string_view name, PathStyle dialect = PathStyle::posix);

// The entries' lengths in UTF-16 code units, summed (a character above U+FFFF
// counts 2). A byte that is not valid UTF-8 counts 1.
[[nodiscard]] uint64_t exclusions_utf16_len(std::span<const std::string> entries) noexcept;

}  // namespace vorna::protocol
