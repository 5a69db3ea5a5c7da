// engine/search.h: name matching over a snapshot's key bytes and the name
// search that answers one page of a `search` request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/byte_search.h"
#include "engine/query.h"
#include "engine/snapshot.h"

namespace vorna::engine {

// The search text turned into what is searched for. There is no query
// language: the whole text, blanks included, is one literal substring of
// the normalised name.
struct Needle {
  std::string bytes;     // normalize_name of the whole text; empty: every name matches
  bool has_nul = false;  // the raw text holds a byte 0: nothing matches
};
[[nodiscard]] Needle make_needle(std::string_view query);

// Volumes with this many entries (root included) or more are matched in
// parallel chunks, match_chunks_per_thread per pool thread; smaller ones in
// one call on the calling thread.
inline constexpr uint32_t match_parallel_from = 50'001;
inline constexpr uint32_t match_chunks_per_thread = 8;

// The base ids in [start, end) whose normalised name contains `needle`, in
// ascending order, each once; with no needle every id of the range. The
// keys of the range are scanned as one byte region; after a hit the scan
// resumes at the next key, and the hit is mapped to its id by galloping
// from the previous hit. Requires 1 <= start <= end <= entry count; the
// needle holds no byte 0. Pure: any number of calls may run at once.
[[nodiscard]] std::vector<uint32_t> match_range(const Snapshot& s,
                                                std::optional<std::string_view> needle,
                                                uint32_t start, uint32_t end);

// The test for an added entry's normalised name (the same substring rule;
// no needle matches every name).
[[nodiscard]] bool name_matches(std::string_view normalized_name, const ByteSearcher* searcher) noexcept;

struct SearchPage {
  std::vector<uint32_t> rows;  // global ids of the view, in result order, at most `limit`
  uint64_t generation = 0;     // the view's
  uint64_t total = 0;          // every match, exact
  uint64_t offset = 0;         // as asked
};

struct SearchRequest {
  std::string_view query;  // UTF-8, as received: not trimmed, not split
  ResolvedScope scope = ResolvedScope::all();
  SortKey key = SortKey::Name;
  bool descending = false;
  uint64_t offset = 0;     // matches passed over before the page
  uint64_t limit = 0;      // most ids on the page; no cap here
  bool files_only = false; // folders never match
};

// Finds the entries of `view` whose normalised name contains the query (in
// the scope, files only when asked), and returns the page [offset, offset +
// limit) of them in the order of compare_entries with the exact total.
// Matches go into a bitmap over global ids; the page comes from walking the
// volumes' cached orders (merged with their layer orders) and testing bits,
// never from sorting the matches, and the walk stops at a full page or once
// every match has been seen. Never fails; a query with a byte 0 finds
// nothing. Runs on the caller's thread, matching large volumes on the TBB
// pool; several searches may run at once on one view.
[[nodiscard]] SearchPage run_search(const QueryView& view, const SearchRequest& request);

}  // namespace vorna::engine
