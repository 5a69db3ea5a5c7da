// engine/scope.h: the scope of a request (all volumes, or the entries below
// one folder of one volume of a QueryView), resolved from the request's
// text, and the test whether an entry lies inside it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/query_view.h"

namespace vorna::engine {

// The scope of a request. All: every entry of every volume. Folder: the
// entries below one folder (never the folder itself); for a base folder
// [start, end) holds exactly the walk positions (rank) of the base entries
// below it, for a folder that the layer added both are 0.
struct ResolvedScope {
  enum class Kind : uint8_t { All, Folder };
  Kind kind = Kind::All;
  uint32_t volume = 0;         // index in QueryView::views
  EntryId folder = root_entry; // bit 31 set: a layer folder
  uint32_t start = 0, end = 0;

  [[nodiscard]] static ResolvedScope all() noexcept { return {}; }
  [[nodiscard]] bool is_all() const noexcept { return kind == Kind::All; }
  friend bool operator==(const ResolvedScope&, const ResolvedScope&) = default;
};

// The scope of a request's `scope` text. No text, or only white space, is
// All. Otherwise the text (white space trimmed at both ends) must be an
// absolute path inside a volume of the view: the volume with the longest
// root that holds it at a separator boundary is taken, and the rest is
// looked up below its root (lookup_path). Errors, as messages for the
// "not_found" reply: the trimmed text when no volume holds it or no entry
// is found, "폴더가 아님: {text}" when it names a file.
[[nodiscard]] std::expected<ResolvedScope, std::string> resolve_path(
    const QueryView& view, std::optional<std::string_view> text);

// The ancestor test for layer entries: true for All; for a Folder scope,
// true when the scope is on `volume` and its folder is a proper ancestor of
// `layer_entry`.
[[nodiscard]] bool is_under(const QueryView& view, uint32_t volume, EntryId layer_entry,
                            const ResolvedScope& scope);

// The scope test of any entry: All, or the scope's volume and either a base
// entry whose rank lies in [start, end) or a layer entry is_under holds
// for. The scope's folder itself is never in its own scope.
[[nodiscard]] bool in_scope(const QueryView& view, uint32_t volume, EntryId entry,
                            const ResolvedScope& scope);

}  // namespace vorna::engine
