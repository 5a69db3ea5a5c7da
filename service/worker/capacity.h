// service/worker/capacity.h: where the space of a volume or folder goes — the size
// request's replies: a summary of the scope, the scope folder's children
// with their sizes ("map" and "folders"), one row per volume without a
// scope, and the largest files ("bigfiles").
//
// A folder's children list is bounded by count and by the bytes of its
// serialised rows; what does not fit is summed up in `omitted`, never
// dropped silently.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/query.h"
#include "protocol/envelope.h"
#include "service/worker/reply_writer.h"
#include "service/worker/worker.h"

namespace vorna::service {

inline constexpr uint64_t capacity_row_limit = 1000;
// Serialised row bytes, one separator byte counted per row: keeps the reply
// of a folder with very many children far below the 64 MiB frame limit.
inline constexpr uint64_t capacity_byte_budget = 4194304;

// Sort record of one child.
struct CapacityRow {
  uint8_t is_unknown = 0;  // the child's size state is unknown
  uint64_t size = 0;       // 0 when unknown
  uint64_t position = 0;   // index in the listing order
};

// Known and partial sizes first, larger before smaller, then unknown ones;
// ties in listing order. The order is total, so it does not depend on the
// algorithm.
void sort_capacity_rows(std::vector<CapacityRow>& rows);

// Sums over the children that are not listed.
struct OmittedChildren {
  uint64_t count = 0;
  uint64_t known_size = 0;  // sizes of the known and partial ones
  uint64_t unknown_children = 0;
  uint64_t partial_children = 0;
  uint64_t zero_children = 0;  // known or partial with size 0

  void add(uint64_t size, engine::SizeState state) noexcept;
  // {count, known_size, partial_children, size (null when all are unknown),
  // size_state, unknown_children, zero_children}.
  [[nodiscard]] Json to_json() const;
};

struct CapacityView {
  Json rows;      // entry rows of the listed children
  Json children;  // {byte_budget, limit, omitted, shown, total}
};

// The children of the scope folder, largest first, within the row and byte
// bounds. Precondition: `scope` is a folder scope of `view`.
[[nodiscard]] CapacityView capacity_view(const engine::QueryView& view,
                                         const engine::ResolvedScope& scope);

// One row per volume of [first, end) in view order: {dirs, files, is_dir,
// name, path, size, size_state} of the volume's root.
[[nodiscard]] Json volume_rows(const engine::QueryView& view, size_t first, size_t end);

// The size branch of dispatch_request.
[[nodiscard]] Json size_reply(WorkerState& state, const ViewRef& current, uint64_t id,
                              const protocol::SizeRequest& request);

}  // namespace vorna::service
