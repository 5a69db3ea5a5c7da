#include "service/worker/query_views.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "base/path.h"
#include "engine/compact.h"
#include "platform/thread.h"
#include "service/worker/paged_replies.h"

namespace vorna::service {

namespace {

// Old snapshots and layers freed since the heap last handed pages back,
// past which it does so again. Their large arrays went back when freed; the
// many small blocks of their maps and lists stay with the heap until a
// trim, which walks every free list and so is not done for less.
constexpr uint64_t release_after_bytes = 4ull << 20;

// Lets go of the views a prune dropped, with no lock held. A view that no
// request holds any more frees the snapshots and layers only it held; once
// those add up to release_after_bytes the heap hands its free pages back.
void let_go(WorkerState& state, std::vector<ViewRef>& dropped) {
  uint64_t freed = 0;
  for (ViewRef& view : dropped) {
    if (view.use_count() == 1) {
      for (const engine::VolumeView& v : view->views) {
        if (v.layer.use_count() == 1) freed += v.layer->memory();
        if (v.snapshot.use_count() == 1) freed += v.snapshot->memory().total();
      }
    }
    view.reset();
  }
  dropped.clear();
  if (freed == 0) return;
  std::atomic<uint64_t>& pending = state.freed_since_release();
  if (pending.fetch_add(freed, std::memory_order_relaxed) + freed < release_after_bytes) return;
  // One thread trims for all that was freed up to now.
  if (pending.exchange(0, std::memory_order_relaxed) < release_after_bytes) return;
  state.release_heap();
}

}  // namespace

const engine::VolumeView* find_volume_view(std::span<const engine::VolumeView> views,
                                           std::string_view mount, uint32_t volume_id) {
  if (volume_id == 0) return nullptr;
  for (const engine::VolumeView& v : views) {
    if (v.snapshot->volume_id == volume_id && same_root(v.snapshot->root, mount)) return &v;
  }
  return nullptr;
}

std::optional<uint64_t> scope_generation(const engine::QueryView& view,
                                         const std::optional<std::string>& scope) {
  auto resolved = engine::resolve_path(view, scope_text(scope));
  if (!resolved) return std::nullopt;
  return resolved_scope_generation(view, *resolved);
}

ViewRef refresh_query_view(WorkerState& state) {
  std::vector<ViewRef> dropped;
  state.with_retired([&](WorkerState::RetiredQueue& retired) {
    prune_retired_views(state, retired, dropped);
  });
  let_go(state, dropped);
  return state.current_view();
}

void keep_retired_view(WorkerState& state, ViewRef replaced) {
  const auto now = state.monotonic_now();
  state.with_retired([&](WorkerState::RetiredQueue& retired) {
    const uint64_t generation = replaced->generation;
    auto at = std::upper_bound(retired.begin(), retired.end(), generation,
                               [](uint64_t g, const WorkerState::RetiredView& r) {
                                 return g < r.view->generation;
                               });
    retired.insert(at, {std::move(replaced), now});
  });
}

void retire_view(WorkerState& state, ViewRef replaced) {
  keep_retired_view(state, std::move(replaced));
  std::vector<ViewRef> dropped;
  state.with_retired([&](WorkerState::RetiredQueue& retired) {
    prune_retired_views(state, retired, dropped);
  });
  let_go(state, dropped);
}

void publish_view(WorkerState& state) {
  ViewRef view = refresh_query_view(state);
  std::shared_ptr<std::atomic<uint32_t>> running = state.warmups();
  running->fetch_add(1, std::memory_order_relaxed);
  auto done = [](std::atomic<uint32_t>& n) {
    n.fetch_sub(1, std::memory_order_release);
    n.notify_all();
  };
  try {
    std::thread([view = std::move(view), running, done]() mutable {
      platform::set_thread_name("vorna-warmup");
      warm_sort_orders(view);
      view.reset();
      done(*running);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the order is computed on first use instead.
    done(*running);
  }
}

void warm_sort_orders(const ViewRef& view) {
  for (const engine::VolumeView& v : view->views) {
    (void)engine::sort_order(*v.snapshot, engine::SortKey::Name, false);
  }
}

void wait_for_warmups(const WorkerState& state) {
  std::atomic<uint32_t>& running = *state.warmups();
  for (uint32_t n = running.load(std::memory_order_acquire); n != 0;
       n = running.load(std::memory_order_acquire)) {
    running.wait(n, std::memory_order_acquire);
  }
}

void prune_retired_views(const WorkerState& state, WorkerState::RetiredQueue& retired,
                         std::vector<ViewRef>& dropped) {
  const auto now = state.monotonic_now();
  const auto retention = std::chrono::milliseconds(state.retention_ms());
  std::erase_if(retired, [&](WorkerState::RetiredView& r) {
    const auto age = now > r.replaced_at ? now - r.replaced_at : std::chrono::steady_clock::duration{0};
    if (age <= retention) return false;
    dropped.push_back(std::move(r.view));
    return true;
  });
}

void drop_expired_views(WorkerState& state) { (void)retired_view_count(state); }

uint64_t retired_view_count(WorkerState& state) {
  std::vector<ViewRef> dropped;
  const uint64_t kept = state.with_retired([&](WorkerState::RetiredQueue& retired) {
    prune_retired_views(state, retired, dropped);
    return static_cast<uint64_t>(retired.size());
  });
  let_go(state, dropped);
  return kept;
}

std::expected<ServedView, RestartRequired> view_for_generation(WorkerState& state,
                                                               const ViewRef& current,
                                                               const std::optional<std::string>& scope,
                                                               std::optional<uint64_t> generation) {
  if (!generation) return ServedView{current, false};
  const std::optional<uint64_t> in_current = scope_generation(*current, scope);
  if (in_current == generation) return ServedView{current, false};
  // The kept views are copied out newest first and searched with no lock
  // held: resolving a scope in each is a path lookup, and under the lock
  // it held up every other paged request and every publish. Views never
  // change, and a copy keeps a view alive even when a prune drops it
  // meanwhile; what was pruned before the copy can no longer answer.
  std::vector<ViewRef> dropped;
  std::vector<ViewRef> kept;
  state.with_retired([&](WorkerState::RetiredQueue& retired) {
    prune_retired_views(state, retired, dropped);
    kept.reserve(retired.size());
    for (auto it = retired.rbegin(); it != retired.rend(); ++it) kept.push_back(it->view);
  });
  let_go(state, dropped);
  for (ViewRef& view : kept) {
    if (scope_generation(*view, scope) == generation) return ServedView{std::move(view), true};
  }
  return std::unexpected(RestartRequired{in_current.value_or(current->generation)});
}

}  // namespace vorna::service
