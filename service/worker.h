// service/worker.h: the one shared state of a process that holds the index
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
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/query.h"
#include "protocol/envelope.h"
#include "service/reply.h"

namespace vorna::service {

using ViewRef = std::shared_ptr<const engine::QueryView>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// A volume that the start-up selection left out; written by the service
// host, only shown by the worker.
struct ExcludedVolume {
  std::string mount;   // the volume root
  std::string detail;  // Korean explanation
  std::string_view reason;  // "not_selected", "network", "not_ready" or "unsupported"
};

// Settings fixed at construction. Tests shorten what would otherwise take
// seconds of real time.
struct WorkerOptions {
  uint64_t retention_ms = 5000;  // how long a replaced view stays for paging
  MonotonicClock monotonic_now;  // empty: std::chrono::steady_clock::now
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

  [[nodiscard]] engine::Engine& engine() const noexcept { return *engine_; }

  // The current view: the read lock is held only to copy the reference.
  [[nodiscard]] ViewRef current_view() const;

  [[nodiscard]] int64_t started_at_ms() const noexcept { return started_at_ms_; }
  [[nodiscard]] bool trace() const noexcept { return trace_; }
  [[nodiscard]] uint64_t retention_ms() const noexcept { return retention_ms_; }
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const;

  // The limit of queued change events a volume's sync record copies.
  static constexpr uint64_t max_pending_events = 100000;

  // Left-out volumes and the `--volumes` list, set once by the start-up
  // selection and shown by `status`.
  void set_excluded_volumes(std::vector<ExcludedVolume> volumes);
  void set_volume_selection(std::optional<std::vector<std::string>> selection);
  [[nodiscard]] std::vector<ExcludedVolume> excluded_volumes() const;
  [[nodiscard]] std::optional<std::vector<std::string>> volume_selection() const;

  // ---- Views kept for paging (service/query_views.cpp) ----
  struct RetiredView {
    ViewRef view;
    std::chrono::steady_clock::time_point replaced_at;
  };
  using RetiredQueue = std::deque<RetiredView>;  // oldest first

  // Installs `view` as current unless its generation is not above the
  // current one's. Returns (the view current now, the one it replaced or
  // null when nothing was installed). Holds the write lock only for the swap
  // and for `keep`, which is given the replaced view before any request can
  // see the new one: a page of the replaced generation that finds the new
  // view current must find the replaced one kept.
  [[nodiscard]] std::pair<ViewRef, ViewRef> install_view(
      ViewRef view, const std::function<void(const ViewRef&)>& keep = {});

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
  const int64_t started_at_ms_;
  const bool trace_;

  const std::shared_ptr<std::atomic<uint32_t>> warmups_ = std::make_shared<std::atomic<uint32_t>>(0);

  mutable std::shared_mutex view_mu_;
  ViewRef view_;  // guarded by view_mu_; never null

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
