#include "service/worker/exclusion_match.h"

#include "base/path.h"

namespace vorna::service {

bool path_is_excluded(std::string_view path, std::span<const std::string> exclusions) noexcept {
  for (const std::string& x : exclusions) {
    if (path_within(path, x)) return true;
  }
  return false;
}

}  // namespace vorna::service

namespace vorna::service {

namespace {

// The present entries of `volume` whose path below the root is `rel` (the
// stored names joined by '/', as entry_path builds it): every child whose
// stored name equals the component, level by level, since lossy names may
// repeat within a folder.
std::vector<engine::EntryId> entries_at(const engine::Snapshot& s, const engine::Layer& l, std::string_view rel) {
  std::vector<engine::EntryId> at{engine::root_entry}, next;
  for (size_t pos = 0; pos <= rel.size() && !at.empty();) {
    size_t end = rel.find('/', pos);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view component = rel.substr(pos, end - pos);
    pos = end + 1;
    if (component.empty()) return {};  // no stored name is empty
    next.clear();
    for (engine::EntryId folder : at) {
      if (!engine::entry_is_dir(s, l, folder)) continue;
      engine::for_each_child(s, l, folder, [&](engine::EntryId c) {
        if (engine::entry_name(s, l, c) == component) next.push_back(c);
        return true;
      });
    }
    at.swap(next);
  }
  return at;
}

}  // namespace

ExcludedEntries::ExcludedEntries(const engine::QueryView& view, std::span<const std::string> exclusions)
    : view_(view), volumes_(view.volume_count()) {
  for (uint32_t v = 0; v < view.volume_count(); ++v) {
    const engine::Snapshot& s = view.snapshot(v);
    const engine::Layer& l = view.layer(v);
    // Every entry path of the volume is `prefix` followed by its path
    // below the root.
    std::string_view root = s.root;
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    const std::string prefix = std::string(root) + '/';
    Volume& out = volumes_[v];
    for (const std::string& full : exclusions) {
      // Trailing separators do not count, as for path_within: "/srv/" is "/srv".
      std::string_view x = full;
      while (x.size() > 1 && x.back() == '/') x.remove_suffix(1);
      if (x.empty()) continue;
      if (std::string_view(prefix).starts_with(x) &&
          (x.size() == prefix.size() || x.back() == '/' || prefix[x.size()] == '/')) {
        out.all = true;  // x is the root or above it
        break;
      }
      if (x.size() <= prefix.size() || !x.starts_with(prefix)) continue;
      std::string_view rel = std::string_view(x).substr(prefix.size());
      const bool below_only = rel.back() == '/';
      if (below_only) rel.remove_suffix(1);
      for (engine::EntryId e : entries_at(s, l, rel)) out.entries.push_back({e, below_only});
    }
    if (out.all || !out.entries.empty()) empty_ = false;
  }
}

bool ExcludedEntries::contains(uint32_t volume, engine::EntryId e) const {
  const Volume& vol = volumes_[volume];
  if (vol.all) return true;
  if (vol.entries.empty()) return false;
  const engine::Snapshot& s = view_.snapshot(volume);
  const engine::Layer& l = view_.layer(volume);
  // Up the layer entries of the chain to the first base entry; a base
  // entry's ancestors are those whose walk range holds its rank.
  bool self = true;
  engine::EntryId at = e;
  for (; engine::is_layer_entry(at); at = engine::entry_parent(s, l, at), self = false) {
    for (const Excluded& x : vol.entries) {
      if (x.entry == at && !(self && x.below_only)) return true;
    }
  }
  if (at == engine::no_entry) return false;
  const uint32_t rank = s.rank[engine::to_index(at)];
  for (const Excluded& x : vol.entries) {
    if (engine::is_layer_entry(x.entry)) continue;
    const uint32_t i = engine::to_index(x.entry);
    if (rank < s.rank[i] || rank >= s.subtree_end[i]) continue;
    if (rank > s.rank[i] || !(self && x.below_only)) return true;
  }
  return false;
}

}  // namespace vorna::service
