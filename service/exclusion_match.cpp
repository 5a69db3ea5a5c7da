#include "service/exclusion_match.h"

namespace vorna::service {

bool path_is_excluded(std::string_view path, std::span<const std::string> exclusions) noexcept {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  for (const std::string& x : exclusions) {
    if (x.empty() || !path.starts_with(x)) continue;
    if (path.size() == x.size() || x.back() == '/' || path[x.size()] == '/') return true;
  }
  return false;
}

}  // namespace vorna::service
