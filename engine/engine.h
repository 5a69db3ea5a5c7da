// engine/engine.h: the index object of one serving process: the I/O budget
// every collection shares, the registry of volumes, and the published state
// that queries read, stamped with generations from a fixed range.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/budget.h"
#include "engine/collect.h"
#include "engine/layer.h"
#include "engine/snapshot.h"
#include "engine/volume.h"

namespace vorna::engine {

// The generations one engine may hand out: `first` names the empty state
// published at creation, `end` is the last one it may publish (inclusive).
// A worker gets (epoch << 32, epoch << 32 | 0xFFFFFFFF); the console server
// the whole u64 range.
struct GenerationRange {
  uint64_t first = 0;
  uint64_t end = 0;
};

// What queries read: one view per published volume, in publish order (a
// volume published again moves to the end), and the global generation.
// Immutable once shared; every publish builds a new one.
struct PublishedState {
  std::vector<VolumeView> views;
  uint64_t generation = 0;
};

class QueryView;  // engine/query_view.h
using QueryViewRef = std::shared_ptr<const QueryView>;

// Told, under the publish lock, of the query view a publish replaced,
// before any reader can see the new one.
using ReplacedViewHook = std::function<void(const QueryViewRef& replaced)>;

struct RegisterOptions {
  std::optional<uint64_t> parallelism;         // absent: the volume's own degree; 0 counts as 1
  std::shared_ptr<CollectProgress> progress;   // optional live counters
  std::shared_ptr<std::atomic<bool>> cancel;   // optional; set to abandon the collection
  bool skip_reparse_points = false;
  std::optional<bool> enumerate_by_path;       // absent: true when the file system has no hard links
  FolderHook* folder_hook = nullptr;           // optional; told of every folder the collection opens
  SnapshotLimits limits;                       // the most one snapshot may hold; tests lower it
};

struct Registration {
  VolumeInfo volume;                        // with its volume_id
  std::shared_ptr<const Snapshot> snapshot; // exactly the one just published
  uint64_t generation = 0;                  // the generation it was published under
  uint64_t parallelism = 1;                 // the degree used, at least 1
  double elapsed_ms = 0;                    // from after the folder check to the built snapshot
  bool enumerate_by_path = false;           // the resolved value
  // Folders whose read failed for a passing reason, to be read again
  // (CollectedVolume::retry_folders).
  std::vector<std::string> retry_folders;
};

// Why a publish was refused.
enum class PublishRefusal : uint8_t {
  exhausted,   // the generation range is used up; the exhausted flag is now set
  superseded,  // the volume was published again since the work began
};

inline constexpr std::string_view exhausted_text =
    "generation range exhausted; worker replacement required";

// Finds the volume that holds a path (probe_volume in production; tests
// give their own).
using VolumeProbe = std::function<std::expected<VolumeInfo, std::string>(std::string_view path)>;

// Two probe results name the same volume when both carry a GUID path and the
// two are equal without regard to ASCII case, else when their roots are the
// same folder (same_root).
[[nodiscard]] bool same_volume(const VolumeInfo& a, const VolumeInfo& b) noexcept;

class Engine {
 public:
  // Fails with "invalid generation range" unless first < end. The engine
  // starts with an empty registry and budget and publishes {no views,
  // range.first}. An empty `probe` means probe_volume.
  [[nodiscard]] static std::expected<std::unique_ptr<Engine>, std::string> create(
      GenerationRange range, VolumeProbe probe = {});

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The state current now. Takes the read lock only to copy the reference;
  // the state never changes under its holder.
  [[nodiscard]] std::shared_ptr<const PublishedState> current() const;

  // The query view of the state current now: built from the state by the
  // publish that made it, under the same lock, so that the two always name
  // one generation and a view never goes back to an older state.
  [[nodiscard]] QueryViewRef current_view() const;

  // Sets the hook told of every replaced query view (the worker keeps them
  // for paging). Called once, before the engine is shared.
  void on_replaced_view(ReplacedViewHook hook);

  // Registers (or registers again) the volume that holds `path`, collects
  // the folder tree at `path`, builds its snapshot and publishes it under
  // the next generation with an empty layer, in place of the volume's
  // earlier view. Safe to call from several threads at once: probes and
  // collections run in parallel (collections under the budget), publishes
  // one at a time, every registration of one volume gets one id, and no
  // publish loses another's view.
  // Errors: "폴더가 아닙니다: {path}", the probe's text, "수집이 취소되었습니다",
  // check_snapshot_limits' text for a volume too large for one snapshot,
  // exhausted_text.
  [[nodiscard]] std::expected<Registration, std::string> register_volume(
      std::string_view path, const RegisterOptions& options);

  // Publishes `layer` over `snapshot` under the next generation, in place of
  // every view with the same root, but only while `snapshot` is still the
  // snapshot of its root's view (or, never published, the first view of a
  // root that has none); otherwise refuses with `superseded` and publishes
  // nothing: the volume was collected again meanwhile, and the caller
  // redoes its change over the current view. Returns the published view.
  [[nodiscard]] std::expected<VolumeView, PublishRefusal> publish_layer(
      std::shared_ptr<const Snapshot> snapshot, std::shared_ptr<const Layer> layer);

  // Publishes a snapshot rebuilt from an earlier view (a compaction) with an
  // empty layer, in place of every view with the same root, but only while
  // a view of that root and of the snapshot's volume id still has
  // generation `replaces`; otherwise refuses with `superseded` and publishes
  // nothing. Sets the snapshot's generation.
  [[nodiscard]] std::expected<VolumeView, PublishRefusal> publish_snapshot(Snapshot&& snapshot,
                                                                          uint64_t replaces);

  // A copy of the registry record with this id, as of the newest probe.
  [[nodiscard]] std::optional<VolumeInfo> volume_info(uint32_t volume_id) const;

  // Set when a publish would pass the range's end; never cleared. Read
  // without a lock by the supervisor.
  [[nodiscard]] bool exhausted() const noexcept { return exhausted_.load(std::memory_order_acquire); }
  [[nodiscard]] uint64_t generation_end() const noexcept { return generation_end_; }

  [[nodiscard]] IoBudget& budget() noexcept { return budget_; }

 private:
  Engine(GenerationRange range, VolumeProbe probe);

  // Which views a publish replaces.
  using Replaces = std::function<bool(const VolumeView&)>;

  // Under the write lock: takes the next generation, lets `make` build the
  // new view with it, and swaps in {views that `replaces` spares + the new
  // view}. `guard`, when set, may refuse on the state found.
  [[nodiscard]] std::expected<VolumeView, PublishRefusal> publish_locked(
      const std::function<VolumeView(uint64_t generation)>& make, const Replaces& replaces,
      const std::function<bool(const PublishedState&)>& guard);

  // Roots of earlier views of `volume` whose folder no longer holds it: the
  // volume came back under another root and those views show its files
  // a second time. Probes each such root with no lock held.
  [[nodiscard]] std::vector<std::string> vacated_roots(const VolumeInfo& volume,
                                                       std::string_view new_root);

  void note_exhausted();

  IoBudget budget_;
  VolumeProbe probe_;
  const uint64_t generation_end_;
  std::atomic<bool> exhausted_{false};

  std::atomic<uint64_t> probe_tickets_{0};  // one per probe, in the order probes begin
  mutable std::mutex registry_mu_;
  std::vector<VolumeInfo> registry_;  // guarded by registry_mu_; index = volume_id - 1
  std::vector<uint64_t> probed_with_;  // guarded by registry_mu_; the ticket of each record's probe

  // The one publication point: each publish swaps both under the write
  // lock.
  mutable std::shared_mutex state_mu_;
  std::shared_ptr<const PublishedState> state_;  // guarded by state_mu_
  QueryViewRef view_;                            // guarded by state_mu_; built from state_
  ReplacedViewHook replaced_hook_;               // set before the engine is shared
};

}  // namespace vorna::engine
