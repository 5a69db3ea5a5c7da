/*
 * Derives what a reply shows of one entry from the snapshot and layer accessors: a size with how
 * certain it is, the full path from the volume root and relative path, and FILETIME times as Unix
 * milliseconds.
 */
#include "engine/entry_info.h"

#include "base/path.h"

namespace vorna::engine {
namespace {

constexpr uint8_t unreadable_flags = entry_read_denied | entry_read_failed;
constexpr uint64_t filetime_unix_epoch = 116444736000000000ULL;  // 1970-01-01 in 100-ns units since 1601

}  // namespace

std::string_view size_state_text(SizeState state) noexcept {
  switch (state) {
    case SizeState::known:
      return "known";
    case SizeState::partial:
      return "partial";
    case SizeState::unknown:
      break;
  }
  return "unknown";
}

EntrySize entry_size(const Snapshot& s, const Layer& l, EntryId e) {
  if (entry_is_dir(s, l, e)) {
    const FolderAggregate t = folder_aggregate(s, l, e);
    // Example: a folder whose 3 files all have unknown sizes has nothing to sum, so it reads
    // unknown rather than partial 0.
    if (t.files > 0 && t.size_unknown_files == t.files) return {0, SizeState::unknown};
    // An empty folder whose own listing was refused or failed may hold anything, so its 0 is not
    // reported as known.
    if (t.files == 0 && t.size == 0 && (entry_flags(s, l, e) & unreadable_flags) != 0)
      return {0, SizeState::unknown};
    const bool partial = t.size_unknown_files > 0 || t.unreadable_dirs > 0;
    return {t.size, partial ? SizeState::partial : SizeState::known};
  }
  const EntryMetadata m = entry_metadata(s, l, e);
  if (m.size == unknown_u64) return {0, SizeState::unknown};
  return {m.size, SizeState::known};
}

std::string entry_path(const Snapshot& s, const Layer& l, EntryId e) {
  const std::string rel = entry_rel_path(s, l, e, PathStyle::posix);
  if (rel.empty()) return s.root;
  return join_path(s.root, rel);
}

std::optional<int64_t> filetime_to_unix_ms(uint64_t filetime) noexcept {
  if (filetime == 0 || filetime == unknown_u64) return std::nullopt;
  // Wrapping subtraction read as signed: times before 1970 come out negative.
  const auto since_1970 = static_cast<int64_t>(filetime - filetime_unix_epoch);
  // Example: epoch + 15000 gives 1 ms; epoch - 15000 wraps to -15000 and gives -1, not -2.
  return since_1970 / 10000;  // C++ division truncates toward zero
}

}  // namespace vorna::engine
