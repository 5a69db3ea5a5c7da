/*
 * Builds the JSON pieces of query replies: one row per entry description, an array of rows for the
 * given ids in their order, the restart-required error reply, and the head of a paged reply whose
 * generation belongs to its resolved scope.
 */
#include "service/replies.h"

namespace vorna::service {

Json entry_row(const engine::EntryDescription& entry) {
  Json row = Json::object();
  row["id"] = entry.id;
  row["name"] = entry.name;
  row["location"] = entry.location;
  row["path"] = entry.path;
  row["is_dir"] = entry.is_dir;
  // An unknown size is written as null rather than as a number; size_state still names the state
  // beside it.
  row["size"] = entry.size_state == engine::SizeState::unknown ? Json(nullptr) : Json(entry.size);
  row["size_state"] = engine::size_state_text(entry.size_state);
  row["mtime_ms"] = entry.mtime_ms ? Json(*entry.mtime_ms) : Json(nullptr);
  row["volume"] = entry.volume;
  return row;
}

Json entry_rows(const engine::QueryView& view, std::span<const uint32_t> ids) {
  Json rows = Json::array();
  for (uint32_t id : ids) rows.push_back(entry_row(engine::describe_entry(view, id)));
  return rows;
}

Json restart_required_reply(uint64_t id, const RestartRequired& restart) {
  return error_reply(id, restart.generation, code_restart_required, restart_required_message);
}

uint64_t resolved_scope_generation(const engine::QueryView& view,
                                   const engine::ResolvedScope& scope) noexcept {
  // A scope over all volumes takes the combined view's generation; otherwise it takes the single
  // volume's own generation, found by scope.volume in view.views.
  return scope.is_all() ? view.generation : view.views[scope.volume].generation;
}

Json paged_reply(uint64_t id, const engine::QueryView& view, const engine::ResolvedScope& scope,
                 bool kept) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["ok"] = true;
  reply["generation"] = resolved_scope_generation(view, scope);
  reply["global_generation"] = view.generation;
  reply["newer"] = kept;
  return reply;
}

}  // namespace vorna::service
