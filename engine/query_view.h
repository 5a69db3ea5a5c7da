// engine/query_view.h: one fixed numbering of every entry of every
// published volume (the query view), and the row data of an entry named by
// its global id.
//
// A QueryView is built from one PublishedState and shared read-only
// (std::shared_ptr<const QueryView>). Only its caches change after it is
// built, and only from empty to filled: one plan per volume and the
// duplicate-candidate groups.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/entry_info.h"
#include "engine/layer.h"
#include "engine/query_plan.h"
#include "engine/snapshot.h"

namespace vorna::engine {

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

}  // namespace vorna::engine
