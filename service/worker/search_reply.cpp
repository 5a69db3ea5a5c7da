/*
 * Answers a search request: the sort text becomes a key, page_source chooses the view for the
 * page's scope and generation, the engine searches that view, and the page's rows go into a paged
 * reply with the total, offset, sort and order.
 */
#include <chrono>
#include <string>

#include "engine/search.h"
#include "service/worker/paged_replies.h"
#include "service/worker/sort_text.h"

namespace vorna::service {

Json search_reply(WorkerState& state, const ViewRef& current, uint64_t id,
                  const protocol::SearchRequest& request) {
  const std::optional<engine::SortKey> key = sort_key_from_text(request.sort);
  std::optional<Json> unknown_sort;
  // The bad_request reply for an unknown sort carries the current generation and is handed to
  // page_source rather than returned here.
  if (!key) {
    unknown_sort = error_reply(id, current->generation, code_bad_request,
                               "알 수 없는 정렬: " + debug_form(request.sort));
  }
  auto source = page_source(state, current, id, request.scope, request.generation, std::move(unknown_sort));
  if (!source) return std::move(source.error());
  const engine::QueryView& view = *source->view;

  const auto start = std::chrono::steady_clock::now();
  engine::SearchRequest search;
  search.query = request.query;
  search.scope = source->scope;
  search.key = *key;
  search.descending = request.desc;
  search.offset = request.offset;
  // A larger requested limit is cut to max_search_rows.
  search.limit = std::min(request.limit, max_search_rows);
  search.files_only = request.files_only;
  const engine::SearchPage page = engine::run_search(view, search);
  PageRows rows = entry_rows(view, page.rows);

  Json reply = paged_reply(id, *source);
  reply["elapsed_ms"] = elapsed_ms_since(start);
  reply["total"] = page.total;
  reply["offset"] = request.offset;
  reply["sort"] = sort_key_name(*key);
  reply["desc"] = request.desc;
  return with_page_rows(std::move(reply), std::move(rows), "search", page.rows.size());
}

}  // namespace vorna::service
