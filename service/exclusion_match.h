// service/exclusion_match.h: whether an entry path lies under one of the
// excluded paths of a duplicates request.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vorna::service {

// `path` is an entry's full path; `exclusions` are normalised absolute paths
// (protocol::normalize_exclusion_list, posix). The path loses its trailing
// '/' (a lone "/" stays), then it is excluded when it equals an entry, or
// begins with it at a separator boundary. Bytes compare exactly.
//   /data excludes /data and /data/x, not /database;  / excludes everything.
[[nodiscard]] bool path_is_excluded(std::string_view path,
                                    std::span<const std::string> exclusions) noexcept;

}  // namespace vorna::service
