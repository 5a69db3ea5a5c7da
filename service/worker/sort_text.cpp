/*
 * Converts a search's sort text to engine::SortKey and back; each key has one reply name, so
 * "location" returns as "path".
 */
#include "service/worker/sort_text.h"

namespace vorna::service {

std::optional<engine::SortKey> sort_key_from_text(const std::optional<std::string>& text) noexcept {
  using engine::SortKey;
  if (!text) return SortKey::Name;
  const std::string_view t = *text;
  if (t == "name") return SortKey::Name;
  if (t == "size") return SortKey::Size;
  if (t == "path" || t == "location") return SortKey::Path;
  if (t == "mtime" || t == "modified") return SortKey::Mtime;
  return std::nullopt;
}

std::string_view sort_key_name(engine::SortKey key) noexcept {
  switch (key) {
    case engine::SortKey::Name: return "name";
    case engine::SortKey::Size: return "size";
    case engine::SortKey::Path: return "path";
    case engine::SortKey::Mtime: return "mtime";
  }
  // Reached only by a value outside the four keys, which reads as name.
  return "name";
}

}  // namespace vorna::service
