// service/worker/paged_replies.h: the paged request branches of dispatch_request (search
// and duplicates; size is in service/worker/capacity.h), the row every reply shows
// for one index entry, and the error replies they share.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/utf8.h"
#include "engine/query.h"
#include "protocol/envelope.h"
#include "protocol/frame.h"
#include "service/worker/query_views.h"
#include "service/worker/reply_writer.h"
#include "service/worker/worker.h"

namespace vorna::service {

// Page caps applied whatever the request asks.
inline constexpr uint64_t max_search_rows = 5000;
inline constexpr uint64_t max_bigfiles_rows = 5000;
inline constexpr uint64_t max_duplicate_rows = 1000;

// The row of one global id of `view`: {id, is_dir, location, mtime_ms (null
// without a time), name, path, size (null when unknown), size_state, volume},
// and path_bytes on a row whose path is not the file system's own bytes.
[[nodiscard]] Json entry_row(const engine::QueryView& view, uint32_t global_id);

// A row's path as it is shown is UTF-8: a name that is not (an old archive's
// CP949, a lone 0xFF byte) shows with U+FFFD, and so does a root that is
// not. Such a row also carries `path_bytes`: the path's real bytes in
// percent form (base/path.h percent_encode_path), which opening and
// revealing the entry use. Rows whose path is exact have no such field.
// `shown` is the path as the row writes it; `disk` builds the real one and
// is called only when `shown` may differ from it.
template <class DiskPath>
void add_path_bytes(Json& row, const std::string& shown, DiskPath&& disk);

// Serialised bytes the rows of one page may take: the 64 MiB reply frame
// less room for the reply's other fields (a duplicates reply echoes up to 64
// excluded paths). Rows that carry long paths (a chain of thousands of
// nested folders) reach it long before the row limit.
inline constexpr uint64_t page_rows_byte_bound = protocol::max_reply_frame_bytes - 0x100000;

// The rows of one page, taken in order until the next would pass the byte
// bound; a page is never cut in its middle, so the client goes on at the
// offset after the last row it holds.
class PageRows {
 public:
  explicit PageRows(uint64_t byte_bound = page_rows_byte_bound) : bound_(byte_bound) {}
  // Appends `row` when it fits (one separator byte counted per row); false,
  // and the page is cut, once one does not: nothing is added after that.
  bool add(Json row);
  [[nodiscard]] bool cut() const noexcept { return cut_; }
  [[nodiscard]] size_t size() const noexcept { return rows_.size(); }
  [[nodiscard]] uint64_t byte_bound() const noexcept { return bound_; }
  // Hands the rows over.
  [[nodiscard]] Json take() { return std::move(rows_); }

 private:
  Json rows_ = Json::array();
  uint64_t bound_;
  uint64_t used_ = 0;    // bytes of the rows taken, by ceiling until `exact_`
  bool exact_ = false;   // counted byte by byte since the ceilings neared the bound
  bool cut_ = false;
};

// entry_row of each global id of `view`, in order, as far as the bound lets.
[[nodiscard]] PageRows entry_rows(const engine::QueryView& view, std::span<const uint32_t> ids,
                                  uint64_t byte_bound = page_rows_byte_bound);

// `reply` with `page` as its rows. A page the byte bound cut also carries
// `cut`: {rows: how many rows it holds, byte_bound}, and the cut is logged
// with `kind` (the request's type) and `asked` (the rows it asked for). A
// page cut before its first row cannot be answered at all: that is
// reply_too_large.
[[nodiscard]] Json with_page_rows(Json reply, PageRows page, std::string_view kind, uint64_t asked);

// restart_required with the generation view_for_generation reported.
[[nodiscard]] Json restart_required_reply(uint64_t id, const RestartRequired& restart);

// The generation of a resolved scope in the view that answers: the volume's
// for a folder, the view's for the whole index.
[[nodiscard]] uint64_t resolved_scope_generation(const engine::QueryView& view,
                                                 const engine::ResolvedScope& scope) noexcept;

// A request's scope text as resolve_path takes it.
[[nodiscard]] inline std::optional<std::string_view> scope_text(const std::optional<std::string>& scope) {
  return scope ? std::optional<std::string_view>(*scope) : std::nullopt;
}

// What a paged request is answered from: the view that holds its page
// generation and its scope resolved there.
struct PageSource {
  ViewRef view;
  bool kept = false;  // the reply's `newer`
  engine::ResolvedScope scope;
};

// The opening every paged request shares: the view for its page generation
// (view_for_generation), then its scope resolved in that view. Otherwise
// the reply that ends the request, the first that applies: restart_required;
// `fault`, a fault of the request that is judged once a view is served and
// before the scope (search's unknown sort); not_found with the current
// generation when the scope does not resolve.
[[nodiscard]] std::expected<PageSource, Json> page_source(WorkerState& state, const ViewRef& current,
                                                          uint64_t id, const std::optional<std::string>& scope,
                                                          std::optional<uint64_t> generation,
                                                          std::optional<Json> fault = std::nullopt);

// The fields every answered paged request carries: id, ok, generation (of
// its scope in the view that answers), global_generation and newer (the
// answer came from a kept view because a newer one exists).
[[nodiscard]] Json paged_reply(uint64_t id, const PageSource& source);

// The search branch: served view, sort text, scope, one page of rows.
[[nodiscard]] Json search_reply(WorkerState& state, const ViewRef& current, uint64_t id,
                                const protocol::SearchRequest& request);

// The duplicates branch: excluded paths, served view, scope, one page of
// (group, member) rows.
[[nodiscard]] Json duplicates_reply(WorkerState& state, const ViewRef& current, uint64_t id,
                                    const protocol::DuplicatesRequest& request);

// ---- Template implementation ----

// Holds U+FFFD or bytes that are not UTF-8: only then can the real path differ.
[[nodiscard]] bool path_may_be_lossy(std::string_view shown) noexcept;

template <class DiskPath>
void add_path_bytes(Json& row, const std::string& shown, DiskPath&& disk) {
  if (!path_may_be_lossy(shown)) return;
  const std::string real = disk();
  if (real != shown || !is_valid_utf8(real)) row["path_bytes"] = percent_encode_path(real);
}

}  // namespace vorna::service
