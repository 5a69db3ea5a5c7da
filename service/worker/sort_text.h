// service/worker/sort_text.h: the `sort` text of a search request and the sort key
// it names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/snapshot.h"

namespace vorna::service {

// absent and "name" => Name, "size" => Size, "path" and "location" => Path,
// "mtime" and "modified" => Mtime; exact and case-sensitive, so "Name" and ""
// name no key (nullopt).
[[nodiscard]] std::optional<engine::SortKey> sort_key_from_text(
    const std::optional<std::string>& text) noexcept;

// The key's name in replies: "name", "size", "path", "mtime".
[[nodiscard]] std::string_view sort_key_name(engine::SortKey key) noexcept;

}  // namespace vorna::service
