// engine/normalize.h: the normalised name, the one form in which names are
// compared for search, duplicate grouping and the name order, and the key
// table that stores it for every entry of a snapshot.
//
// normalised = NFD(casefold(NFD(name))): canonical decomposition, full Unicode
// case folding (statuses C and F, no Turkic mappings), canonical
// decomposition again; decomposition and folding data come from the one
// Unicode version that libutf8proc carries. An all-ASCII name is only
// lower-cased from A to Z and keeps its length.
//
//   "ReadMe.TXT"        => "readme.txt"
//   "Caf\u00e9"         => "cafe\u0301"   (same as "Cafe\u0301")
//   "Stra\u00dfe"       => "strasse"      (same as "STRASSE")
//   "\u03a3\u0391\u03a3" => "\u03c3\u03b1\u03c3" (same as "\u03c3\u03b1\u03c2")
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::engine {

struct SnapshotEntry;  // engine/snapshot.h

// Reusable buffers of the non-ASCII path, so that a loop over many names
// allocates only while the buffers grow. One per thread.
struct NormalizeScratch {
  std::vector<int32_t> decomposed;  // code points
  std::vector<int32_t> folded;      // code points
};

// Appends the normalised form of `name` to `out`; never fails. Bytes that
// are not valid UTF-8 each read as U+FFFD (the way a lossy name already
// holds them), so every input has a normalised form.
void normalize_name(std::string_view name, std::string& out, NormalizeScratch& scratch);
void normalize_name(std::string_view name, std::string& out);

// The normalised form as a new string (for query texts and tests).
[[nodiscard]] std::string normalized(std::string_view name);

// "major.minor.update" of the Unicode data used by normalize_name.
[[nodiscard]] std::string_view normalization_unicode_version() noexcept;

// The key table of a snapshot: for every entry, in entry order, its
// normalised name followed by one NUL byte. key_offsets holds entries + 1
// values; entry i's key and its NUL occupy [key_offsets[i], key_offsets[i+1]).
// Entry 0 (the root) has the empty key. Offsets are u32, so the key bytes of
// one snapshot stay below 4 GiB.
struct KeyTable {
  std::string bytes;
  std::vector<uint32_t> key_offsets;

  // The key without its NUL.
  [[nodiscard]] std::string_view key(uint32_t entry) const noexcept {
    return {bytes.data() + key_offsets[entry], key_offsets[entry + 1] - key_offsets[entry] - 1};
  }
  // The key with its NUL, as the child order compares it.
  [[nodiscard]] std::string_view key_with_nul(uint32_t entry) const noexcept {
    return {bytes.data() + key_offsets[entry], key_offsets[entry + 1] - key_offsets[entry]};
  }
  [[nodiscard]] size_t size() const noexcept {
    return key_offsets.empty() ? 0 : key_offsets.size() - 1;
  }
};

// One chunk of a key table: the keys of entries [first, end) with offsets
// relative to the chunk's own bytes (end - first offsets, no closing one).
struct NameTableChunk {
  std::string bytes;
  std::vector<uint32_t> offsets;
};

// Builds the keys of entries [first, end) from their stored names in
// `names`. Entry 0 gets the empty key. The snapshot builder joins chunks in
// entry order; the joined table does not depend on how entries were split.
[[nodiscard]] NameTableChunk build_name_table(std::span<const SnapshotEntry> entries,
                                              std::string_view names, uint32_t first,
                                              uint32_t end);

// Entries above which the key table is built in parallel chunks.
inline constexpr uint32_t name_table_parallel_above = 100'000;
inline constexpr uint32_t name_table_max_threads = 16;

// Builds the whole key table: on the calling thread for
// name_table_parallel_above entries or fewer, else in one chunk per thread
// (par::concurrency(), at most 16). `threads` other than 0
// overrides the thread count (tests compare one thread with many).
[[nodiscard]] KeyTable build_key_table(std::span<const SnapshotEntry> entries,
                                       std::string_view names, uint32_t threads = 0);

}  // namespace vorna::engine
