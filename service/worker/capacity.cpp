/*
 * Builds the reply to a size request: a summary of the scope, then the largest files, the scope
 * folder's children ranked by size, or one row per volume when the scope is the whole index.
 * size_reply gets the view and scope from page_source and picks the branch from the view text.
 * capacity_view ranks children with sort_capacity_rows, emits rows until a count or byte bound
 * stops it, and folds the rest into OmittedChildren.
 */
#include "service/worker/capacity.h"

#include <algorithm>
#include <chrono>

#include "engine/largest.h"
#include "service/worker/query_views.h"
#include "service/worker/paged_replies.h"

namespace vorna::service {

namespace {

// Known and partial rows (is_unknown 0) come before unknown ones, then larger sizes, then lower
// positions. For example {0,5,2}, {0,5,1} and {1,0,0} order as positions 1, 2, 0. Positions differ
// between rows, so no two rows tie.
bool capacity_less(const CapacityRow& a, const CapacityRow& b) noexcept {
  if (a.is_unknown != b.is_unknown) return a.is_unknown < b.is_unknown;
  if (a.size != b.size) return a.size > b.size;
  return a.position < b.position;
}

// Size and state come from entry_size and counts from folder_aggregate, both on the scope's own
// volume. Unlike index_summary, it writes the folder's path and zero_files.
Json folder_summary(const engine::QueryView& view, const engine::ResolvedScope& scope) {
  const engine::VolumeView& v = view.views[scope.volume];
  const auto [size, state] = engine::entry_size(*v.snapshot, *v.layer, scope.folder);
  const engine::FolderAggregate agg = engine::folder_aggregate(*v.snapshot, *v.layer, scope.folder);
  Json summary = Json::object();
  summary["path"] = engine::entry_path(*v.snapshot, *v.layer, scope.folder);
  summary["size"] = size;
  summary["size_state"] = engine::size_state_text(state);
  summary["files"] = agg.files;
  summary["dirs"] = agg.dirs;
  summary["zero_files"] = agg.zero_files;
  summary["unreadable_dirs"] = agg.unreadable_dirs;
  summary["size_unknown_files"] = agg.size_unknown_files;
  return summary;
}

// Sums the root aggregate of every volume, with a null path. The state becomes partial as soon as
// any volume has an unknown-sized file or an unreadable folder: volumes with 0 and 3 unreadable
// dirs give partial.
Json index_summary(const engine::QueryView& view) {
  uint64_t size = 0, files = 0, dirs = 0, unreadable = 0, unknown = 0;
  for (const engine::VolumeView& v : view.views) {
    const engine::FolderAggregate agg = engine::folder_aggregate(*v.snapshot, *v.layer, engine::root_entry);
    size += agg.size;
    files += agg.files;
    dirs += agg.dirs;
    unreadable += agg.unreadable_dirs;
    unknown += agg.size_unknown_files;
  }
  Json summary = Json::object();
  summary["path"] = nullptr;
  summary["size"] = size;
  summary["size_state"] = unknown > 0 || unreadable > 0 ? "partial" : "known";
  summary["files"] = files;
  summary["dirs"] = dirs;
  summary["unreadable_dirs"] = unreadable;
  summary["size_unknown_files"] = unknown;
  return summary;
}

}  // namespace

// Up to 20 rows use an insertion sort and larger inputs use std::sort. capacity_less is a total
// order, so both give the same order.
void sort_capacity_rows(std::vector<CapacityRow>& rows) {
  if (rows.size() <= 20) {
    for (size_t i = 1; i < rows.size(); ++i) {
      const CapacityRow r = rows[i];
      size_t j = i;
      for (; j > 0 && capacity_less(r, rows[j - 1]); --j) rows[j] = rows[j - 1];
      rows[j] = r;
    }
  } else {
    std::sort(rows.begin(), rows.end(), capacity_less);
  }
}

// An unknown child counts only toward count and unknown_children, so known_size sums only known
// and partial sizes. A size of 0 counts as zero_children even when its state is partial.
void OmittedChildren::add(uint64_t size, engine::SizeState state) noexcept {
  ++count;
  if (state == engine::SizeState::unknown) {
    ++unknown_children;
    return;
  }
  known_size += size;
  if (size == 0) ++zero_children;
  if (state == engine::SizeState::partial) ++partial_children;
}

// The state is unknown only when every omitted child is unknown, and then size is null. Three
// children with one unknown give partial, with size equal to the other two summed. A count of 0
// would read as unknown, which is why capacity_view writes null instead.
Json OmittedChildren::to_json() const {
  const char* state = unknown_children == count                          ? "unknown"
                      : unknown_children > 0 || partial_children > 0 ? "partial"
                                                                         : "known";
  Json omitted = Json::object();
  omitted["count"] = count;
  omitted["known_size"] = known_size;
  omitted["size"] = unknown_children == count ? Json(nullptr) : Json(known_size);
  omitted["size_state"] = state;
  omitted["unknown_children"] = unknown_children;
  omitted["partial_children"] = partial_children;
  omitted["zero_children"] = zero_children;
  return omitted;
}

// Children are ranked once by their global sizes. The sort records only index into ids, and ids is
// rebuilt from them, so a single child skips the sort.
CapacityView capacity_view(const engine::QueryView& view, const engine::ResolvedScope& scope) {
  const engine::VolumeView& v = view.views[scope.volume];
  std::vector<uint32_t> ids;
  for (engine::EntryId child : engine::list_children(*v.snapshot, *v.layer, scope.folder)) {
    ids.push_back(view.global_id(scope.volume, child));
  }
  const size_t n = ids.size();
  if (n > 1) {
    std::vector<CapacityRow> order(n);
    for (size_t i = 0; i < n; ++i) {
      const auto [size, state] = engine::global_entry_size(view, ids[i]);
      order[i] = {static_cast<uint8_t>(state == engine::SizeState::unknown ? 1 : 0), size, i};
    }
    sort_capacity_rows(order);
    std::vector<uint32_t> sorted(n);
    for (size_t i = 0; i < n; ++i) sorted[i] = ids[order[i].position];
    ids = std::move(sorted);
  }

  CapacityView out{Json::array(), Json::object()};
  uint64_t used = 0;
  size_t shown = 0;
  // Each row is serialised to measure it and is charged its bytes plus one. The loop stops at
  // capacity_row_limit or at the first row that would pass the budget: with 4194000 used, a
  // 400-byte row needs 4194401 and stops it. That row and every later one go to omitted.
  for (; shown < n && shown < capacity_row_limit; ++shown) {
    Json row = entry_row(view, ids[shown]);
    const uint64_t bytes = serialize_reply(row).size();
    if (used + bytes + 1 > capacity_byte_budget) break;
    used += bytes + 1;
    out.rows.push_back(std::move(row));
  }
  OmittedChildren omitted;
  for (size_t i = shown; i < n; ++i) {
    const auto [size, state] = engine::global_entry_size(view, ids[i]);
    omitted.add(size, state);
  }
  out.children["total"] = n;
  out.children["shown"] = shown;
  out.children["limit"] = capacity_row_limit;
  out.children["byte_budget"] = capacity_byte_budget;
  // When every child is shown, omitted is null rather than an empty set.
  out.children["omitted"] = omitted.count > 0 ? omitted.to_json() : Json(nullptr);
  return out;
}

Json volume_rows(const engine::QueryView& view, size_t first, size_t end) {
  Json rows = Json::array();
  for (size_t i = first; i < end && i < view.views.size(); ++i) {
    const engine::VolumeView& v = view.views[i];
    const auto [size, state] = engine::entry_size(*v.snapshot, *v.layer, engine::root_entry);
    const engine::FolderAggregate agg = engine::folder_aggregate(*v.snapshot, *v.layer, engine::root_entry);
    Json row = Json::object();
    row["path"] = v.snapshot->root;
    row["name"] = v.snapshot->root;
    row["is_dir"] = true;
    row["size"] = size;
    row["size_state"] = engine::size_state_text(state);
    row["files"] = agg.files;
    row["dirs"] = agg.dirs;
    // The root is both the shown and the real path, so path_bytes appears only when the root is
    // not valid UTF-8.
    add_path_bytes(row, v.snapshot->root, [&] { return v.snapshot->root; });
    rows.push_back(std::move(row));
  }
  return rows;
}

// Checks run in this order: restart_required or not_found from page_source, then the view text,
// which answers bad_request with the current generation.
Json size_reply(WorkerState& state, const ViewRef& current, uint64_t id,
                const protocol::SizeRequest& request) {
  auto source = page_source(state, current, id, request.scope, request.generation);
  if (!source) return std::move(source.error());
  const engine::QueryView& view = *source->view;
  const engine::ResolvedScope& scope = source->scope;

  const bool bigfiles = request.view == "bigfiles";
  if (!bigfiles && request.view != "map" && request.view != "folders") {
    return error_reply(id, current->generation, code_bad_request, "알 수 없는 보기: " + request.view);
  }
  const auto start = std::chrono::steady_clock::now();
  const engine::ResolvedScope* folder = scope.is_all() ? nullptr : &scope;
  Json reply = paged_reply(id, *source);
  reply["summary"] = folder ? folder_summary(view, *folder) : index_summary(view);
  // largest_files returns at most max_bigfiles_rows ids. with_page_rows may still cut the page by
  // bytes, and when it returns an error reply, that reply goes back without view or elapsed_ms.
  if (bigfiles) {
    const std::vector<uint32_t> ids =
        engine::largest_files(view, scope, std::min(request.limit, max_bigfiles_rows));
    reply["children"] = nullptr;
    reply["volumes"] = Json::array();
    reply = with_page_rows(std::move(reply), entry_rows(view, ids), "size bigfiles", ids.size());
    if (!reply["ok"].get<bool>()) return reply;
  } else if (folder) {
    CapacityView listing = capacity_view(view, *folder);
    reply["rows"] = std::move(listing.rows);
    reply["children"] = std::move(listing.children);
    reply["volumes"] = Json::array();
  } else {
    reply["rows"] = Json::array();
    reply["children"] = nullptr;
    reply["volumes"] = volume_rows(view, 0, view.views.size());
  }
  reply["view"] = request.view;
  reply["elapsed_ms"] = elapsed_ms_since(start);
  return reply;
}

}  // namespace vorna::service
