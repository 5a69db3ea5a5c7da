// engine/entry_info.h: what every query and reply reads of one entry
// through its volume's snapshot and layer: its size and how certain that
// size is, its full path, its time as Unix milliseconds, and the row data
// (EntryDescription) a reply shows for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/layer.h"
#include "engine/snapshot.h"

namespace vorna::engine {

// How certain a size is.
enum class SizeState : uint8_t {
  known = 0,    // every file below counted with its size
  partial = 1,  // a lower bound: some size below is unknown or some folder unreadable
  unknown = 2,  // nothing usable; the size reads 0
};

// "known", "partial", "unknown": the reply texts.
[[nodiscard]] std::string_view size_state_text(SizeState state) noexcept;

struct EntrySize {
  uint64_t size = 0;  // bytes; 0 when unknown
  SizeState state = SizeState::unknown;
  friend bool operator==(const EntrySize&, const EntrySize&) = default;
};

// A file's logical size; a folder's subtree sum through the layer. A folder
// is unknown when every file below has an unknown size, or when it holds no
// file, sums to 0 and its own listing was refused or failed; partial when
// some file below has an unknown size or some folder below is unreadable.
// The size orders rank by the same rule.
[[nodiscard]] EntrySize entry_size(const Snapshot& s, const Layer& l, EntryId e);

// The entry's full path: the root text exactly as stored for the root;
// otherwise the root without its trailing '/', then '/', then the path
// relative to the root.
//   root "/",      rel "etc/passwd" => "/etc/passwd"
//   root "/home/", rel "a"          => "/home/a"
//   root "/home/", root entry       => "/home/"
[[nodiscard]] std::string entry_path(const Snapshot& s, const Layer& l, EntryId e);

// Unix milliseconds of a FILETIME, truncated toward zero (negative before
// 1970); none for 0 and unknown_u64, which mean "unknown".
[[nodiscard]] std::optional<int64_t> filetime_to_unix_ms(uint64_t filetime) noexcept;

// Everything a result row shows of one entry.
struct EntryDescription {
  uint32_t id = 0;          // the global id asked for
  std::string name;         // stored name, letter case kept
  std::string location;     // full path of the parent folder
  std::string path;         // full path of the entry
  bool is_dir = false;
  uint64_t size = 0;
  SizeState size_state = SizeState::unknown;
  std::optional<int64_t> mtime_ms;  // Unix ms; none when the time is unknown
  std::string volume;       // the snapshot's root text, as stored
};

}  // namespace vorna::engine
