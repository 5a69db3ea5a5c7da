/*
 * Answers a duplicates request with one page of member rows. A group counts only when at least two
 * of its members lie in the scope and under no excluded path. Groups are walked in order, and
 * members are numbered as rows across all counting groups; only those inside [offset, offset +
 * limit) are kept. The totals still cover every counting group.
 */
#include <chrono>
#include <string>
#include <vector>

#include "engine/duplicates.h"
#include "protocol/exclusions.h"
#include "service/worker/exclusion_match.h"
#include "service/worker/paged_replies.h"

namespace vorna::service {

namespace {

// Whether one member of a group counts for this request: inside the scope
// and under no excluded path. The excluded paths are found among the
// view's entries once, not matched against each member's path.
class DuplicateMemberFilter {
 public:
  // ExcludedEntries is built here, once per request. view and scope are held by reference, so the
  // filter must not outlive them.
  DuplicateMemberFilter(const engine::QueryView& view, const engine::ResolvedScope& scope,
                        std::span<const std::string> exclusions)
      : view_(view), scope_(scope), excluded_(view, exclusions) {}

  [[nodiscard]] bool operator()(uint32_t global_id) const {
    const engine::VolumeEntry e = view_.entry_of(global_id);
    if (!engine::in_scope(view_, e.volume, e.entry, scope_)) return false;
    return excluded_.empty() || !excluded_.contains(e.volume, e.entry);
  }

 private:
  const engine::QueryView& view_;
  const engine::ResolvedScope& scope_;
  const ExcludedEntries excluded_;
};

// group_key points into the view's duplicate groups and stays valid while the view is held.
// group_count is the group's accepted member count, not its full size.
struct PageRow {
  const std::string* group_key;
  uint64_t group_count;
  uint32_t id;
};

}  // namespace

Json duplicates_reply(WorkerState& state, const ViewRef& current, uint64_t id,
                      const protocol::DuplicatesRequest& request) {
  // Excluded paths are judged before the generation and the scope.
  auto exclusions = protocol::normalize_exclusion_list(request.exclude_paths);
  // An invalid exclusion list is answered before any view is served, with the current generation.
  if (!exclusions) return error_reply(id, current->generation, code_bad_request, exclusions.error());
  auto source = page_source(state, current, id, request.scope, request.generation);
  if (!source) return std::move(source.error());
  const engine::QueryView& view = *source->view;
  const engine::ResolvedScope& scope = source->scope;

  const auto start = std::chrono::steady_clock::now();
  const uint64_t limit = std::min(request.limit, max_duplicate_rows);
  const uint64_t offset = request.offset;
  const engine::DuplicateGroups& groups = engine::duplicate_groups(view);
  const DuplicateMemberFilter accepted(view, scope, *exclusions);

  std::vector<PageRow> page;
  uint64_t rows_before = 0, total_groups = 0;
  // Without scope or exclusions every member counts; the filter is not asked.
  const bool everyone = scope.is_all() && exclusions->empty();
  std::vector<uint8_t> verdict;  // per member of the group at hand: accepted?
  for (const engine::DuplicateGroup& group : groups) {
    // verdict starts all 1, so the everyone path can skip the filter and still read it below.
    verdict.assign(group.members.size(), 1);
    uint64_t n = group.members.size();
    if (!everyone) {
      n = 0;
      for (size_t m = 0; m < group.members.size(); ++m) {
        verdict[m] = accepted(group.members[m]) ? 1 : 0;
        n += verdict[m];
      }
    }
    // A group with fewer than two accepted members adds nothing to total or total_groups.
    if (n < 2) continue;
    ++total_groups;
    // reach is the row number after this group, saturating at UINT64_MAX rather than wrapping.
    const uint64_t reach = rows_before > UINT64_MAX - n ? UINT64_MAX : rows_before + n;
    // Take offset 5, limit 3, and groups of 4 then 3 accepted members. The first reaches 4, not
    // past 5, so it is skipped whole. The second starts at 4, skips 1 member and takes 2.
    if (page.size() < limit && reach > offset) {
      uint64_t skip = offset >= rows_before ? offset - rows_before : 0;
      for (size_t m = 0; m < group.members.size() && page.size() < limit; ++m) {
        if (!verdict[m]) continue;
        if (skip > 0) {
          --skip;
          continue;
        }
        page.push_back({&group.group_key, n, group.members[m]});
      }
    }
    rows_before = reach;
  }

  PageRows rows;
  for (const PageRow& r : page) {
    Json row = entry_row(view, r.id);
    row["group_key"] = *r.group_key;
    row["group_count"] = r.group_count;
    if (!rows.add(std::move(row))) break;
  }

  Json reply = paged_reply(id, *source);
  reply["elapsed_ms"] = elapsed_ms_since(start);
  reply["total"] = rows_before;
  reply["total_groups"] = total_groups;
  reply["offset"] = offset;
  reply["exclude_paths"] = *exclusions;
  reply["basis"] = "normalized_name_and_known_logical_size";
  reply["content_verified"] = false;
  reply["coverage"] = "indexed_scope_only";
  return with_page_rows(std::move(reply), std::move(rows), "duplicates", page.size());
}

}  // namespace vorna::service
