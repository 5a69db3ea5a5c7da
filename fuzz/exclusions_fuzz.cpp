// Feeds arbitrary lists to the excluded-path normaliser. The first byte picks
// the dialect; the rest is split at line feeds into entries (any bytes,
// invalid UTF-8 included). Checks what a normalised list promises: within the
// limits, no duplicates, and normalising it again changes nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/exclusions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorna::protocol;
  using vorna::PathStyle;
  if (size == 0) return 0;
  const PathStyle dialect = (data[0] & 1) ? PathStyle::windows : PathStyle::posix;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> entries;
  for (size_t pos = 0; pos <= text.size();) {
    const size_t end = std::min(text.find('\n', pos), text.size());
    entries.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }

  auto list = normalize_exclusion_list(entries, dialect);
  if (!list) return 0;
  if (list->size() > max_exclusion_entries || exclusions_utf16_len(*list) > max_exclusion_utf16_units) {
    __builtin_trap();
  }
  for (size_t i = 0; i < list->size(); ++i) {
    const std::string& path = (*list)[i];
    if (dialect == PathStyle::posix) {
      if (!path.starts_with('/') || path.find("//") != std::string::npos ||
          (path.size() > 1 && path.ends_with('/'))) {
        __builtin_trap();
      }
    }
    if (std::find(list->begin() + static_cast<ptrdiff_t>(i) + 1, list->end(), path) != list->end()) __builtin_trap();
  }
  auto again = normalize_exclusion_list(*list, dialect);
  if (!again || *again != *list) __builtin_trap();
  return 0;
}
