/*
 * Builds what the paged replies share: the row for one index entry, a byte-bounded page of rows,
 * the restart and error replies, and the opening step that serves a view for the requested
 * generation and resolves the scope in it. Rows pass through PageRows and then with_page_rows,
 * which cuts a page only between rows.
 */
#include "service/worker/paged_replies.h"

#include "platform/log.h"

namespace vorna::service {

bool path_may_be_lossy(std::string_view shown) noexcept {
  // U+FFFD stands where a name's bytes were not UTF-8.
  return shown.find("\xEF\xBF\xBD") != std::string_view::npos || !is_valid_utf8(shown);
}

// An unknown size state gives a null size. The real path is rebuilt from the entry's disk path
// only when the shown path may be lossy. An empty relative path means the entry is its volume
// root.
Json entry_row(const engine::QueryView& view, uint32_t global_id) {
  const engine::EntryDescription entry = engine::describe_entry(view, global_id);
  Json row = Json::object();
  row["id"] = entry.id;
  row["name"] = entry.name;
  row["location"] = entry.location;
  row["path"] = entry.path;
  row["is_dir"] = entry.is_dir;
  row["size"] = entry.size_state == engine::SizeState::unknown ? Json(nullptr) : Json(entry.size);
  row["size_state"] = engine::size_state_text(entry.size_state);
  row["mtime_ms"] = entry.mtime_ms ? Json(*entry.mtime_ms) : Json(nullptr);
  row["volume"] = entry.volume;
  add_path_bytes(row, entry.path, [&] {
    const engine::VolumeEntry at = view.entry_of(global_id);
    const engine::Snapshot& s = view.snapshot(at.volume);
    const std::string rel = engine::entry_disk_rel_path(s, view.layer(at.volume), at.entry);
    return rel.empty() ? s.root : join_path(s.root, rel);
  });
  return row;
}

// While far from the bound, each row is charged reply_text_ceiling plus one. At the first row that
// does not fit that way, all kept rows are recounted once with reply_text_bound. From then on
// every row is charged that way, so the exact count is paid only near the bound.
bool PageRows::add(Json row) {
  if (cut_) return false;
  if (!exact_) {
    const uint64_t ceiling = reply_text_ceiling(row) + 1;
    if (used_ + ceiling <= bound_) {
      used_ += ceiling;
      rows_.push_back(std::move(row));
      return true;
    }
    // Near the bound: the rows taken so far are counted exactly, once.
    exact_ = true;
    used_ = 0;
    for (const Json& taken : rows_) used_ += reply_text_bound(taken) + 1;
  }
  const uint64_t bytes = reply_text_bound(row) + 1;
  // Once a row does not fit, cut_ stays set and every later add fails. This keeps the page a
  // prefix of its rows.
  if (used_ + bytes > bound_) {
    cut_ = true;
    return false;
  }
  used_ += bytes;
  rows_.push_back(std::move(row));
  return true;
}

PageRows entry_rows(const engine::QueryView& view, std::span<const uint32_t> ids, uint64_t byte_bound) {
  PageRows page(byte_bound);
  for (uint32_t id : ids) {
    if (!page.add(entry_row(view, id))) break;
  }
  return page;
}

// A cut page with no rows becomes reply_too_large, built from the reply's own id and
// global_generation, so the reply must come from paged_reply. Otherwise the rows are set, and a
// cut also records how many rows were kept.
Json with_page_rows(Json reply, PageRows page, std::string_view kind, uint64_t asked) {
  const bool cut = page.cut();
  const size_t held = page.size();
  const uint64_t bound = page.byte_bound();
  if (cut) {
    platform::log_line("응답 행을 바이트 한도에서 자름: " + std::string(kind) + " · " + std::to_string(held) + "/" +
                       std::to_string(asked) + "행 · 한도 " + std::to_string(bound) + " 바이트");
  }
  if (cut && held == 0) {
    const uint64_t id = reply["id"].get<uint64_t>();
    const uint64_t generation = reply["global_generation"].get<uint64_t>();
    return error_reply(id, generation, code_reply_too_large,
                       "응답의 첫 행부터 응답 한도(64 MiB)를 넘습니다: " + std::string(kind));
  }
  reply["rows"] = page.take();
  if (cut) reply["cut"] = Json{{"byte_bound", bound}, {"rows", held}};
  return reply;
}

Json restart_required_reply(uint64_t id, const RestartRequired& restart) {
  return error_reply(id, restart.generation, code_restart_required, restart_required_message);
}

uint64_t resolved_scope_generation(const engine::QueryView& view,
                                   const engine::ResolvedScope& scope) noexcept {
  return scope.is_all() ? view.generation : view.views[scope.volume].generation;
}

std::expected<PageSource, Json> page_source(WorkerState& state, const ViewRef& current, uint64_t id,
                                            const std::optional<std::string>& scope,
                                            std::optional<uint64_t> generation, std::optional<Json> fault) {
  auto served = view_for_generation(state, current, scope, generation);
  if (!served) return std::unexpected(restart_required_reply(id, served.error()));
  if (fault) return std::unexpected(std::move(*fault));
  auto resolved = engine::resolve_path(*served->view, scope_text(scope));
  // not_found carries the current generation, even when a kept view was served.
  if (!resolved) return std::unexpected(error_reply(id, current->generation, code_not_found, resolved.error()));
  return PageSource{std::move(served->view), served->kept, *resolved};
}

Json paged_reply(uint64_t id, const PageSource& source) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["ok"] = true;
  // For a folder scope this is the volume's generation, so it can differ from global_generation.
  reply["generation"] = resolved_scope_generation(*source.view, source.scope);
  reply["global_generation"] = source.view->generation;
  reply["newer"] = source.kept;
  return reply;
}

}  // namespace vorna::service
