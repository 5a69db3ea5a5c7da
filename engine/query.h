// engine/query.h: one fixed numbering of every entry of every published
// volume (the query view), the read operations that every query and reply
// shares (sizes, paths, descriptions, scopes), and the per-volume query plan
// that lets a query walk a volume (snapshot plus layer) in one sort order.
//
// A QueryView is built from one PublishedState and shared read-only
// (std::shared_ptr<const QueryView>). Only its caches change after it is
// built, and only from empty to filled: one plan per volume and the
// duplicate-candidate groups.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/layer.h"
#include "engine/snapshot.h"

namespace vorna::engine {

// ---- Sizes, paths, descriptions ----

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

// ---- Scopes ----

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

// ---- Query plans ----

// One sort order of the few entries of a volume that the snapshot's cached
// orders cannot place: the alive added entries and the base entries whose
// sort value the layer changed. Entry ids of one volume. Never changes once
// stored.
using LayerOrder = std::vector<EntryId>;

// The per-volume, per-view cache of what a walk in some order needs beyond
// the snapshot. Shared; `mu` guards the two fields.
struct VolumePlan {
  std::mutex mu;
  // Per added entry (indexed like Layer::added): its place in the volume's
  // path order, insertion position << 32 | running number; unknown_u64 for
  // an entry that could not be placed (a dead one). Filled before the plan
  // is stored in its slot and never changed after, so readers that got the
  // plan from the slot read it without mu.
  std::vector<uint64_t> path_keys;
  std::map<std::pair<SortKey, bool>, std::shared_ptr<const LayerOrder>> layer_orders;  // guarded by mu
};

// The path key of a base entry: rank << 32 | 0xFFFFFFFF, after every added
// entry placed at the same position.
[[nodiscard]] constexpr uint64_t base_path_key(uint32_t rank) noexcept {
  return uint64_t{rank} << 32 | 0xFFFFFFFFu;
}

// An entry offered to a merge: its volume index, id and path key.
struct Candidate {
  uint32_t volume = 0;
  EntryId entry = root_entry;
  uint64_t path_key = 0;
  bool from_layer = false;  // offered by a cursor's LayerOrder, not its base order
};

// ---- The view ----

// A group of files with one normalised name and one known size.
struct DuplicateGroup {
  std::string group_key;          // "{size}:{name as lower-case hex}"
  std::vector<uint32_t> members;  // global ids, at least two, in merge order
};
using DuplicateGroups = std::vector<DuplicateGroup>;

// A value computed at most once, on first use; threads that want it while
// it is being computed wait for that computation. When the computation
// throws, the cell stays empty and the next caller tries again.
class DuplicateGroupsCell {
 public:
  [[nodiscard]] const DuplicateGroups& get_or_compute(
      const std::function<DuplicateGroups()>& compute) const;
  // The value when it has been computed, else null; never waits.
  [[nodiscard]] const DuplicateGroups* get() const noexcept;

 private:
  mutable std::once_flag once_;
  mutable DuplicateGroups groups_;
  mutable std::atomic<bool> ready_{false};
};

// Where a global id points: the volume's index in the view and the entry id
// within that volume (bit 31 set for a layer entry).
struct VolumeEntry {
  uint32_t volume = 0;
  EntryId entry = root_entry;
  friend bool operator==(const VolumeEntry&, const VolumeEntry&) = default;
};

class QueryView {
 public:
  // The published volumes in volume order; a volume's position here is its
  // volume index.
  std::vector<VolumeView> views;
  // Per volume: its first global id, and the first global id after its
  // snapshot entries (where its layer entries begin).
  std::vector<uint32_t> starts;
  std::vector<uint32_t> base_ends;
  uint64_t generation = 0;     // of the published state
  uint64_t entries_total = 0;  // live entries of all volumes, roots not counted
  uint32_t id_count = 0;       // every global id of the view is below it
  // Filled by the first duplicates request on this view (the worker's
  // find_duplicates), then read by every later one.
  DuplicateGroupsCell duplicate_groups;

  explicit QueryView(size_t volume_count);
  QueryView(const QueryView&) = delete;
  QueryView& operator=(const QueryView&) = delete;

  [[nodiscard]] uint32_t volume_count() const noexcept { return static_cast<uint32_t>(views.size()); }
  [[nodiscard]] const Snapshot& snapshot(uint32_t volume) const { return *views[volume].snapshot; }
  [[nodiscard]] const Layer& layer(uint32_t volume) const { return *views[volume].layer; }

  // Global id -> (volume, entry). A global id at or above id_count, or any
  // id of a view without volumes, is a programming fault (throws
  // std::logic_error).
  [[nodiscard]] VolumeEntry entry_of(uint32_t global_id) const;
  // (volume, entry) -> global id; the root has none (a fault, like an id
  // outside the volume).
  [[nodiscard]] uint32_t global_id(uint32_t volume, EntryId entry) const;

  // The volume's plan and its LayerOrder for (key, descending), built and
  // cached on first use. The slot lock is held while the path keys are
  // computed, so each plan is built once; the plan's own lock never while
  // sorting, so two threads that miss one order both sort and the later
  // store wins (the two are equal).
  [[nodiscard]] std::pair<std::shared_ptr<const LayerOrder>, std::shared_ptr<VolumePlan>>
  volume_plan(uint32_t volume, SortKey key, bool descending) const;

 private:
  struct PlanSlot {
    std::mutex mu;
    std::shared_ptr<VolumePlan> plan;  // guarded by mu
  };
  std::unique_ptr<PlanSlot[]> plan_slots_;
};

// Builds the view of `state`: its volumes sorted into volume order and
// numbered. Copies references, never entries.
//
// Volume order: roots compared byte by byte with ASCII A-Z read as a-z, a
// root before every longer root it begins; roots equal in that reading
// (they differ only in letter case, distinct folders on Linux) by their
// exact bytes.
[[nodiscard]] std::shared_ptr<const QueryView> build_query_view(const PublishedState& state);

// Is root `a` before root `b` in volume order?
[[nodiscard]] bool volume_order_less(std::string_view a, std::string_view b) noexcept;

// describe_entry: the row data of a global id.
[[nodiscard]] EntryDescription describe_entry(const QueryView& view, uint32_t global_id);
// entry_size of the entry a global id names.
[[nodiscard]] EntrySize global_entry_size(const QueryView& view, uint32_t global_id);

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

// ---- Entry order and cursors ----

// The base entries whose sort value for `key` the layer changed: for Size
// the base folders (root excluded) with a size correction, for Mtime those
// with a metadata override, present ones only; none for Name and Path. In no
// particular order.
[[nodiscard]] std::vector<EntryId> changed_base_entries(const QueryView& view, uint32_t volume,
                                                        SortKey key);

// The entry order of every query that lists entries. Name: normalised names
// bytewise, a prefix first. Size: entry_size, unknown last in both
// directions. Mtime: entry_metadata's mtime, 0 and unknown_u64 last in both
// directions. Path: (volume, path key). Descending reverses the key only;
// equal keys are ordered by (volume, path key) ascending in both directions
// (for Path descending reverses everything). Returns <0, 0, >0.
[[nodiscard]] int compare_entries(const QueryView& view, SortKey key, bool descending,
                                  const Candidate& a, const Candidate& b);

// Walks one volume in one sort order: the snapshot's cached order with its
// removed and changed entries passed over, merged with the volume's
// LayerOrder. Owned by one query; yields every present entry of the volume
// except the root exactly once.
class VolumeCursor {
 public:
  VolumeCursor(const QueryView& view, uint32_t volume, SortKey key, bool descending);

  // The next entry of each list, if any. base_candidate passes over
  // removed and changed entries for good.
  [[nodiscard]] std::optional<Candidate> base_candidate();
  [[nodiscard]] std::optional<Candidate> layer_candidate() const;
  // Advances the list that `c` came from.
  void take(const Candidate& c) noexcept;

  // Moves the base position to `pos`, for a walk that passes over the base
  // order by itself.
  void seek_base(size_t pos) noexcept { base_pos_ = pos; }

  [[nodiscard]] uint32_t volume() const noexcept { return volume_; }
  [[nodiscard]] const Snapshot& snapshot() const noexcept { return *snapshot_; }
  [[nodiscard]] const Layer& layer() const noexcept { return *layer_; }
  [[nodiscard]] const SortOrder& base_order() const noexcept { return *base_order_; }
  [[nodiscard]] const LayerOrder& layer_order() const noexcept { return *layer_order_; }
  [[nodiscard]] const std::unordered_set<uint32_t>& changed() const noexcept { return changed_; }
  [[nodiscard]] size_t base_position() const noexcept { return base_pos_; }
  [[nodiscard]] size_t layer_position() const noexcept { return layer_pos_; }
  // The path key of an entry of this volume.
  [[nodiscard]] uint64_t path_key(EntryId e) const noexcept;

 private:
  const Snapshot* snapshot_;
  const Layer* layer_;
  uint32_t volume_;
  std::shared_ptr<const VolumePlan> plan_;  // for its path keys
  std::shared_ptr<const SortOrder> base_order_;
  std::shared_ptr<const LayerOrder> layer_order_;
  std::unordered_set<uint32_t> changed_;  // base ids
  size_t base_pos_ = 0, layer_pos_ = 0;
};

}  // namespace vorna::engine
