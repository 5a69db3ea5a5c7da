// service/worker/query_views.h: keeping the views a publish replaced, for paging,
// letting them go once past their retention, and choosing the view that
// answers a page. The engine publishes each view with its state.
//
// A client that pages through a result sends, with every later page, the
// `generation` its first page carried. A replaced view stays in the state's
// retired queue for retention_ms (5000 ms) after it was replaced, and a page
// naming its generation is answered from it; once it is gone the page gets
// restart_required.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/worker/worker.h"

namespace vorna::service {

// The published view of a volume: the one whose root is `mount`, trailing
// separators aside (as a publish compares roots), and whose volume id is
// `volume_id`. None for id 0 (never collected) and when another medium is
// published under that root. Every reader of a volume's view (commits,
// compactions, the status reply) finds it here, so that they all agree.
[[nodiscard]] const engine::VolumeView* find_volume_view(std::span<const engine::VolumeView> views,
                                                         std::string_view mount, uint32_t volume_id);

// After a publish: drops the kept views past their retention (the publish
// kept the one it replaced) and returns the current view.
ViewRef refresh_query_view(WorkerState& state);

// refresh_query_view, then a detached "vorna-warmup" thread that computes
// the name order of every volume of the new view (skipped when no thread
// can be started: the order is then computed on first use). For publishes
// that bring a new snapshot.
void publish_view(WorkerState& state);

// Moves `replaced` to the retired queue, kept in generation order: two
// publishes that overlap may retire their views in either order, and the
// newest kept view that holds a page's generation must be the one found.
void retire_view(WorkerState& state, ViewRef replaced);
// Only puts `replaced` among the kept views, in generation order; no prune.
void keep_retired_view(WorkerState& state, ViewRef replaced);

// Drops the kept views older than the retention (strictly); the caller
// holds the retired lock. The dropped views are moved to `dropped`, which
// the caller lets go after unlocking: the last reference to a view may own
// whole snapshots, and freeing them must not hold up paging requests. A
// dropped view lives on while a request holds it.
void prune_retired_views(const WorkerState& state, WorkerState::RetiredQueue& retired,
                         std::vector<ViewRef>& dropped);

// Prunes the kept views and lets go of those dropped, as a request would:
// for a worker that gets no requests for a while, so that what only they
// held is freed and its pages go back to the system.
void drop_expired_views(WorkerState& state);

// Asks for the ascending name order of every volume's snapshot, so that it
// is cached before the first request needs it.
void warm_sort_orders(const ViewRef& view);

// Waits until every warm-up thread that `state` started so far has ended
// (tests and benchmarks that measure a cold or warm order).
void wait_for_warmups(const WorkerState& state);

// The number of kept views after a prune (the status reply's
// `retired_views`).
[[nodiscard]] uint64_t retired_view_count(WorkerState& state);

// The view that answers a page, and whether it is a kept (older) one.
struct ServedView {
  ViewRef view;
  bool kept = false;  // the reply's `newer`
};

// No view holds the page's generation; `generation` is what the
// restart_required reply carries.
struct RestartRequired {
  uint64_t generation = 0;
};

// The scope's generation in `view`: the volume's for a scope that resolves
// to a folder, the view's for no scope; none when the scope does not
// resolve there.
[[nodiscard]] std::optional<uint64_t> scope_generation(const engine::QueryView& view,
                                                       const std::optional<std::string>& scope);

// Without a page generation: the current view. With one: the current view
// when its scope generation equals it, else the newest kept view whose does,
// else RestartRequired with the current scope generation (the current
// global generation when the scope does not resolve in the current view).
[[nodiscard]] std::expected<ServedView, RestartRequired> view_for_generation(
    WorkerState& state, const ViewRef& current, const std::optional<std::string>& scope,
    std::optional<uint64_t> generation);

}  // namespace vorna::service
