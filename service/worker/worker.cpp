/*
 * Implements the worker's shared state and its request entry point. WorkerState owns the engine,
 * an optional injected clock and heap-release hook, and the volume table. It also holds separately
 * locked collections: sync records by mount, retired views kept for paging, and the start-up
 * selection's excluded volumes and list. A request first passes through handle_request_bytes,
 * which takes one current view and parses the envelope, then to dispatch_request, which picks a
 * reply builder by the parsed request's type. The destructor blocks until the warm-up counter
 * reaches zero.
 */
#include "service/worker/worker.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <variant>

#include "platform/clock.h"
#include "platform/heap.h"
#include "platform/log.h"
#include "protocol/frame.h"
#include "service/worker/capacity.h"
#include "service/worker/query_views.h"
#include "service/worker/paged_replies.h"
#include "service/worker/status_reply.h"

namespace vorna::service {

namespace {

// The whole generation reply: id, ok, and the generation of the view taken for this request.
Json generation_reply(uint64_t id, const engine::QueryView& current) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["ok"] = true;
  reply["generation"] = current.generation;
  return reply;
}

}  // namespace

// trace_ reads the environment once here; later changes to VORNA_SYNC_TRACE have no effect on this
// state.
WorkerState::WorkerState(std::unique_ptr<engine::Engine> engine, WorkerOptions options)
    : engine_(std::move(engine)),
      retention_ms_(options.retention_ms),
      clock_(std::move(options.monotonic_now)),
      release_heap_(std::move(options.release_heap)),
      started_at_ms_(static_cast<int64_t>(platform::unix_now_ms())),
      trace_(trace_enabled(std::getenv("VORNA_SYNC_TRACE"))) {
  // A replaced view joins the kept ones before any request can see the new
  // one: a page of the replaced generation that finds the new view current
  // must find the replaced one kept. The engine is this state's own, so the
  // hook never outlives it.
  engine_->on_replaced_view([this](const ViewRef& replaced) { keep_retired_view(*this, replaced); });
}

WorkerState::~WorkerState() {
  std::atomic<uint32_t>& running = *warmups_;
  // The wait blocks while the counter still equals n and returns on a change, after which the loop
  // reloads it. It needs each ending thread to decrement and notify, or the destructor never
  // returns.
  for (uint32_t n = running.load(std::memory_order_acquire); n != 0; n = running.load(std::memory_order_acquire)) {
    running.wait(n, std::memory_order_acquire);
  }
}

std::shared_ptr<WorkerState> WorkerState::create(std::unique_ptr<engine::Engine> engine,
                                                 WorkerOptions options) {
  // Plain new rather than make_shared, because the constructor is private.
  return std::shared_ptr<WorkerState>(new WorkerState(std::move(engine), std::move(options)));
}

ViewRef WorkerState::current_view() const { return engine_->current_view(); }

std::chrono::steady_clock::time_point WorkerState::monotonic_now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void WorkerState::release_heap() const {
  if (release_heap_) {
    release_heap_();
  } else {
    platform::release_free_heap();
  }
}

uint64_t WorkerState::note_private_bytes(uint64_t bytes) noexcept {
  // A compare-exchange loop raises the peak, and a failed exchange reloads it. With peak 100 and
  // readings of 150 and 120 at once, 150 is stored; the 120 call then sees 150 and stops, so both
  // return 150.
  uint64_t peak = peak_private_bytes_.load(std::memory_order_relaxed);
  while (bytes > peak && !peak_private_bytes_.compare_exchange_weak(peak, bytes, std::memory_order_relaxed)) {
  }
  return std::max(peak, bytes);
}

std::expected<void, SyncRecordRefusal> WorkerState::file_sync_record(std::shared_ptr<VolumeSync> record) {
  std::lock_guard lock(sync_records_mu_);
  // Stopping is checked first, so after take_sync_records even a new mount is refused.
  if (sync_stopping_) return std::unexpected(SyncRecordRefusal::stopping);
  // try_emplace leaves an existing record in place and reports that nothing was filed.
  const auto [at, filed] = sync_records_.try_emplace(record->mount, record);
  if (!filed) return std::unexpected(SyncRecordRefusal::present);
  return {};
}

std::shared_ptr<VolumeSync> WorkerState::find_sync_record(std::string_view mount) const {
  std::lock_guard lock(sync_records_mu_);
  const auto at = sync_records_.find(mount);
  return at == sync_records_.end() ? nullptr : at->second;
}

bool WorkerState::remove_sync_record(const VolumeSync& record) {
  std::lock_guard lock(sync_records_mu_);
  const auto at = sync_records_.find(record.mount);
  // The comparison is by pointer identity, so a record whose mount was refiled cannot take out its
  // successor.
  if (at == sync_records_.end() || at->second.get() != &record) return false;
  sync_records_.erase(at);
  return true;
}

std::vector<std::shared_ptr<VolumeSync>> WorkerState::take_sync_records() {
  std::vector<std::shared_ptr<VolumeSync>> records;
  std::lock_guard lock(sync_records_mu_);
  // The flag is set under the same lock that file_sync_record checks, so no record can slip in
  // between.
  sync_stopping_ = true;
  records.reserve(sync_records_.size());
  // Records are moved out in map order, then the emptied map is cleared.
  for (auto& [mount, record] : sync_records_) records.push_back(std::move(record));
  sync_records_.clear();
  return records;
}

void WorkerState::set_excluded_volumes(std::vector<ExcludedVolume> volumes) {
  std::lock_guard lock(excluded_mu_);
  excluded_ = std::move(volumes);
}

void WorkerState::set_volume_selection(std::optional<std::vector<std::string>> selection) {
  std::lock_guard lock(selection_mu_);
  selection_ = std::move(selection);
}

std::vector<ExcludedVolume> WorkerState::excluded_volumes() const {
  std::lock_guard lock(excluded_mu_);
  // Returns a copy, so callers read it without holding the lock.
  return excluded_;
}

std::optional<std::vector<std::string>> WorkerState::volume_selection() const {
  std::lock_guard lock(selection_mu_);
  return selection_;
}

std::expected<std::shared_ptr<WorkerState>, std::string> create_worker_state(uint64_t first,
                                                                             uint64_t end,
                                                                             WorkerOptions options) {
  auto engine = engine::Engine::create(engine::GenerationRange{first, end});
  // The engine's error string is passed through unchanged.
  if (!engine) return std::unexpected(std::move(engine.error()));
  return WorkerState::create(std::move(*engine), std::move(options));
}

// Only the exact string "1" enables tracing: "true" or "10" leave it off.
bool trace_enabled(const char* value) noexcept { return value != nullptr && std::strcmp(value, "1") == 0; }

std::string handle_request_bytes(WorkerState& state, std::span<const std::byte> payload) {
  // The bytes are viewed as characters in place, without a copy.
  return handle_request_bytes(
      state, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

std::string handle_request_bytes(WorkerState& state, std::string_view payload) {
  // One view for the whole request, the parse failure included.
  const ViewRef view = state.current_view();
  auto envelope = protocol::parse_envelope(payload);
  if (!envelope) {
    // A failed parse yields no id, so the reply carries a null id but still the generation of the
    // view taken above.
    return serialize_reply(error_reply(std::nullopt, view->generation, code_bad_request, envelope.error()));
  }
  std::string reply = serialize_reply(dispatch_request(state, view, *envelope));
  // Every request is answered: a reply that would not fit in its frame
  // becomes an error the client can act on instead of a closed connection.
  if (reply.size() > protocol::max_reply_frame_bytes) {
    // The oversized length is logged here because the client receives only the error.
    platform::log_line("응답이 프레임 한도(64 MiB)를 넘어 오류로 답함: " + std::to_string(reply.size()) + " 바이트");
    // The error reply keeps the request's id, so the client can match it.
    return serialize_reply(error_reply(envelope->id, view->generation, code_reply_too_large,
                                       reply_too_large_message));
  }
  return reply;
}

Json dispatch_request(WorkerState& state, const ViewRef& current, const protocol::Envelope& envelope) {
  const uint64_t id = envelope.id;
  return std::visit(
      [&](const auto& request) -> Json {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, protocol::StatusRequest>) {
          // Status and generation read the view itself; the other builders get the reference and
          // the state, so they can answer from kept views too.
          return status_reply(state, id, *current);
        } else if constexpr (std::is_same_v<T, protocol::GenerationRequest>) {
          return generation_reply(id, *current);
        } else if constexpr (std::is_same_v<T, protocol::SearchRequest>) {
          return search_reply(state, current, id, request);
        } else if constexpr (std::is_same_v<T, protocol::SizeRequest>) {
          return size_reply(state, current, id, request);
        } else {
          // Makes a request type added to the variant without a branch here a compile error,
          // rather than letting it fall into the last case.
          static_assert(std::is_same_v<T, protocol::DuplicatesRequest>);
          return duplicates_reply(state, current, id, request);
        }
      },
      envelope.request);
}

}  // namespace vorna::service
