// service/worker/worker.h: the one shared state of a process that holds the index
// (the limited worker, or the development console server), and the entry
// point through which every request reaches it.
//
// The service host builds one WorkerState at start-up and hands a shared
// reference to every thread that serves or changes the index. Requests are
// answered from an immutable QueryView: each request takes the current one
// once and answers entirely from it (or from a kept older one, for paging),
// so a publish that swaps the view mid-request never mixes two numberings.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/query.h"
#include "protocol/envelope.h"
#include "service/worker/reply_writer.h"
#include "service/worker/sync_record.h"
#include "service/worker/volume_status.h"
#include "service/worker/volume_table.h"

namespace vorna::service {

using ViewRef = engine::QueryViewRef;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// A volume that the start-up selection left out; written by the service
// host, only shown by the worker.
struct ExcludedVolume {
  std::string mount;   // the volume root
  std::string detail;  // Korean explanation
  std::string_view reason;  // "not_selected", "network", "not_ready" or "unsupported"
};

// Sync records by the mount of their volume, compared byte for byte.
using SyncRecords = std::map<std::string, std::shared_ptr<VolumeSync>, std::less<>>;

// Why a sync record was not filed.
enum class SyncRecordRefusal : uint8_t {
  stopping,  // change tracking has been stopped for good (take_sync_records)
  present,   // the mount already has a record, whose threads may still run
};

// Settings fixed at construction. Tests shorten what would otherwise take
// seconds of real time.
struct WorkerOptions {
  uint64_t retention_ms = 5000;  // how long a replaced view stays for paging
  MonotonicClock monotonic_now;  // empty: std::chrono::steady_clock::now
  // Hands the heap's free pages back to the system; empty:
  // platform::release_free_heap. Tests count the calls.
  std::function<void()> release_heap;
};

class WorkerState {
 public:
  // Builds the first QueryView from the engine's current state, reads the
  // clock for started_at_ms and VORNA_SYNC_TRACE. Cannot fail except by
  // running out of memory.
  [[nodiscard]] static std::shared_ptr<WorkerState> create(std::unique_ptr<engine::Engine> engine,
                                                           WorkerOptions options = {});

  WorkerState(const WorkerState&) = delete;
  WorkerState& operator=(const WorkerState&) = delete;
  // Waits for the warm-up threads it started: they sort on the process's
  // pool, which must not be torn down under them as the process ends.
  ~WorkerState();

  [[nodiscard]] engine::Engine& engine() const noexcept { return *engine_; }

  // The current view: the engine's, published with its state (the read
  // lock is held only to copy the reference).
  [[nodiscard]] ViewRef current_view() const;

  [[nodiscard]] int64_t started_at_ms() const noexcept { return started_at_ms_; }
  [[nodiscard]] bool trace() const noexcept { return trace_; }
  [[nodiscard]] uint64_t retention_ms() const noexcept { return retention_ms_; }
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const;

  // Hands the heap's free pages back to the system (WorkerOptions).
  void release_heap() const;
  // Bytes of old snapshots and layers let go since the heap last handed
  // pages back; the query views' prune adds and takes them.
  [[nodiscard]] std::atomic<uint64_t>& freed_since_release() noexcept { return freed_since_release_; }

  // Records a reading of the process's private memory and returns the
  // largest one recorded so far (the status reply's peak: the system keeps
  // no peak of private memory).
  uint64_t note_private_bytes(uint64_t bytes) noexcept;

  // The limit of queued change events a volume's sync record copies.
  static constexpr uint64_t max_pending_events = 100000;

  // Left-out volumes and the `--volumes` list, set once by the start-up
  // selection and shown by `status`.
  void set_excluded_volumes(std::vector<ExcludedVolume> volumes);
  void set_volume_selection(std::optional<std::vector<std::string>> selection);
  [[nodiscard]] std::vector<ExcludedVolume> excluded_volumes() const;
  [[nodiscard]] std::optional<std::vector<std::string>> volume_selection() const;

  // ---- Volume table ----
  // The volumes' public records; its methods are their only writers.
  [[nodiscard]] VolumeTable& volumes() noexcept { return volumes_; }
  [[nodiscard]] const VolumeTable& volumes() const noexcept { return volumes_; }

  // ---- Sync records ----
  // Files a watched volume's record under its mount. Refused once tracking
  // has stopped, and while the mount has a record: a record is taken out
  // (and its threads stopped) before another takes its place.
  [[nodiscard]] std::expected<void, SyncRecordRefusal> file_sync_record(
      std::shared_ptr<VolumeSync> record);

  // The record of `mount` (byte-exact), or null.
  [[nodiscard]] std::shared_ptr<VolumeSync> find_sync_record(std::string_view mount) const;

  // Takes out `record` if it is the one filed under its mount; another
  // record filed under that mount meanwhile stays. Returns whether it did.
  bool remove_sync_record(const VolumeSync& record);

  // Empties the map, in its order, and refuses every later file_sync_record,
  // so that no record is filed (and no thread started for it) after the
  // shutdown has collected the records to stop.
  [[nodiscard]] std::vector<std::shared_ptr<VolumeSync>> take_sync_records();

  // Runs fn(const SyncRecords&) under the sync-record lock and returns its
  // result. Taken after the table lock when both are held.
  template <class Fn>
  decltype(auto) with_sync_records(Fn&& fn) const {
    std::lock_guard lock(sync_records_mu_);
    return fn(static_cast<const SyncRecords&>(sync_records_));
  }

  // ---- Views kept for paging (service/worker/query_views.cpp) ----
  struct RetiredView {
    ViewRef view;
    std::chrono::steady_clock::time_point replaced_at;
  };
  using RetiredQueue = std::deque<RetiredView>;  // oldest first

  // Warm-up threads of this state started and not yet ended. Shared with
  // the threads, which may outlive a request but hold only a view.
  [[nodiscard]] const std::shared_ptr<std::atomic<uint32_t>>& warmups() const noexcept {
    return warmups_;
  }

  // Runs fn(RetiredQueue&) under the retired lock and returns its result.
  template <class Fn>
  decltype(auto) with_retired(Fn&& fn) {
    std::lock_guard lock(retired_mu_);
    return fn(retired_);
  }

 private:
  WorkerState(std::unique_ptr<engine::Engine> engine, WorkerOptions options);

  const std::unique_ptr<engine::Engine> engine_;
  const uint64_t retention_ms_;
  const MonotonicClock clock_;
  const std::function<void()> release_heap_;
  const int64_t started_at_ms_;
  const bool trace_;

  const std::shared_ptr<std::atomic<uint32_t>> warmups_ = std::make_shared<std::atomic<uint32_t>>(0);
  std::atomic<uint64_t> freed_since_release_{0};
  std::atomic<uint64_t> peak_private_bytes_{0};

  VolumeTable volumes_;

  mutable std::mutex sync_records_mu_;
  SyncRecords sync_records_;     // guarded by sync_records_mu_
  bool sync_stopping_ = false;   // guarded by sync_records_mu_; never cleared

  mutable std::mutex retired_mu_;
  RetiredQueue retired_;  // guarded by retired_mu_

  mutable std::mutex excluded_mu_;
  std::vector<ExcludedVolume> excluded_;  // guarded by excluded_mu_

  mutable std::mutex selection_mu_;
  std::optional<std::vector<std::string>> selection_;  // guarded by selection_mu_
};

// The worker's constructor: an engine over [first, end] (its errors, such
// as "invalid generation range", come back unchanged), then the state.
[[nodiscard]] std::expected<std::shared_ptr<WorkerState>, std::string> create_worker_state(
    uint64_t first, uint64_t end, WorkerOptions options = {});

// Whether VORNA_SYNC_TRACE turns tracing on: exactly "1".
[[nodiscard]] bool trace_enabled(const char* value) noexcept;

// One request frame's payload in, one reply frame's payload out (compact
// JSON, no length prefix). An unparsable payload is answered with
// bad_request and a null id. Any number of threads may call it at once.
[[nodiscard]] std::string handle_request_bytes(WorkerState& state,
                                               std::span<const std::byte> payload);
[[nodiscard]] std::string handle_request_bytes(WorkerState& state, std::string_view payload);

// Answers one parsed request from `current` (the view taken before parsing)
// or, for a page of an older result, from a kept view. Never fails: every
// failure is an error reply.
[[nodiscard]] Json dispatch_request(WorkerState& state, const ViewRef& current,
                                    const protocol::Envelope& envelope);

}  // namespace vorna::service
