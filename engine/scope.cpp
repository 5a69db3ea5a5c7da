#include "engine/scope.h"

#include <optional>

#include "engine/entry_info.h"
#include "engine/path.h"

namespace vorna::engine {
namespace {

// The Unicode White_Space code point that `text` begins (front) or ends
// (back) with, as its length in bytes; 0 when it does not.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence of `len` bytes at `p`; none when
// the bytes are not one (white space is only ever well-formed).
std::optional<char32_t> decode(const unsigned char* p, size_t len) noexcept {
  if (len == 1) return p[0] < 0x80 ? std::optional<char32_t>(p[0]) : std::nullopt;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return std::nullopt;
  }
  if (len == 2 && (p[0] & 0xE0) == 0xC0) return char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F);
  if (len == 3 && (p[0] & 0xF0) == 0xE0)
    return char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
  return std::nullopt;
}

size_t leading_white(std::string_view t) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  for (size_t len = 1; len <= 3 && len <= t.size(); ++len) {
    if (auto c = decode(p, len); c && is_white_space(*c)) return len;
  }
  return 0;
}

size_t trailing_white(std::string_view t) noexcept {
  for (size_t len = 1; len <= 3 && len <= t.size(); ++len) {
    const auto* p = reinterpret_cast<const unsigned char*>(t.data() + t.size() - len);
    if (auto c = decode(p, len); c && is_white_space(*c)) return len;
  }
  return 0;
}

std::string_view trim_white_space(std::string_view t) noexcept {
  while (size_t n = leading_white(t)) t.remove_prefix(n);
  while (size_t n = trailing_white(t)) t.remove_suffix(n);
  return t;
}

}  // namespace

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
    const std::string_view r = without_trailing_slashes(view.snapshot(i).root);
    const bool holds = scope.starts_with(r) && (scope.size() == r.size() || scope[r.size()] == '/');
    if (holds && (!volume || r.size() > best)) {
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
