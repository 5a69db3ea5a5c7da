/*
 * Checks each exclusion in order with path_within; the first match excludes, an empty list
 * excludes nothing.
 */
#include "service/exclusion_match.h"

#include "base/path.h"

namespace vorna::service {

bool path_is_excluded(std::string_view path, std::span<const std::string> exclusions) noexcept {
  for (const std::string& x : exclusions) {
    if (path_within(path, x)) return true;
  }
  return false;
}

}  // namespace vorna::service
