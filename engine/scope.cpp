#include "engine/scope.h"

#include <optional>

#include "engine/entry_info.h"
#include "base/path.h"
#include "base/utf8.h"

namespace vorna::engine {

std::expected<ResolvedScope, std::string> resolve_path(const QueryView& view,
                                                        std::optional<std::string_view> text) {
  if (!text) return ResolvedScope::all();
  const std::string_view scope = trim_white_space(*text);
  if (scope.empty()) return ResolvedScope::all();

  // Mounts nest on Linux: the longest root that holds the path at a
  // separator boundary owns it ("/home/a" is on "/home/", not "/"). The
  // rest is cut where that root's bytes end, so never inside a character.
  std::optional<uint32_t> volume;
  size_t best = 0;
  for (uint32_t i = 0; i < view.volume_count(); ++i) {
    const std::string_view root = view.snapshot(i).root;
    const std::string_view r = strip_trailing_separators(root);
    if (path_within(scope, root) && (!volume || r.size() > best)) {
      volume = i;
      best = r.size();
    }
  }
  if (!volume) return std::unexpected(std::string(scope));

  const Snapshot& s = view.snapshot(*volume);
  const Layer& l = view.layer(*volume);
  const std::optional<EntryId> found = lookup_path(s, l, scope.substr(best), PathStyle::posix);
  if (!found) return std::unexpected(std::string(scope));
  if (!entry_is_dir(s, l, *found)) return std::unexpected("폴더가 아님: " + std::string(scope));

  ResolvedScope r;
  r.kind = ResolvedScope::Kind::Folder;
  r.volume = *volume;
  r.folder = *found;
  if (!is_layer_entry(*found)) {
    r.start = s.rank[to_index(*found)] + 1;
    r.end = s.subtree_end[to_index(*found)];
  }
  return r;
}

bool is_under(const QueryView& view, uint32_t volume, EntryId layer_entry_id, const ResolvedScope& scope) {
  if (scope.is_all()) return true;
  if (scope.volume != volume) return false;
  const Snapshot& s = view.snapshot(volume);
  const Layer& l = view.layer(volume);
  for (EntryId at = entry_parent(s, l, layer_entry_id); at != no_entry; at = entry_parent(s, l, at)) {
    if (at == scope.folder) return true;
    if (!is_layer_entry(at)) {
      // Only base ancestors from here up: a layer folder is none of them,
      // and a base folder's subtree is its rank range.
      if (is_layer_entry(scope.folder)) return false;
      const uint32_t rank = s.rank[to_index(at)];
      return rank >= scope.start && rank < scope.end;
    }
  }
  return false;
}

bool in_scope(const QueryView& view, uint32_t volume, EntryId entry, const ResolvedScope& scope) {
  if (scope.is_all()) return true;
  if (scope.volume != volume) return false;
  if (is_layer_entry(entry)) return is_under(view, volume, entry, scope);
  const uint32_t rank = view.snapshot(volume).rank[to_index(entry)];
  return rank >= scope.start && rank < scope.end;
}

}  // namespace vorna::engine
