// engine/duplicates.h: duplicate candidates — files of one QueryView that
// share their normalised name and their known logical size. Contents are
// never read: a group is a candidate only.
//
// The groups cover the whole view; they are computed once per view, on the
// first duplicates request it serves, and cached in the view. Scope,
// excluded paths and paging are applied by the caller to the members.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/query.h"

namespace vorna::engine {

// A group's key: "{size}:{normalised name as lower-case hex, two digits per
// byte}": size 1234 and name "abc" give "1234:616263"; an empty name "1234:".
[[nodiscard]] std::string duplicate_group_key(uint64_t size, std::string_view normalized_name);

// Collects the groups from files fed in name order (normalised names byte
// by byte, ties in volume and path order). Files of one name form a run; a
// run closes when the name changes, and each of its sizes held by two or
// more files becomes a group, sizes ascending.
class DuplicateGrouper {
 public:
  // A file of known size; `name` must stay valid until the next call.
  void add(std::string_view name, uint64_t size, uint32_t global_id);
  // Closes the last run and hands over the groups, ordered by name, then size.
  [[nodiscard]] DuplicateGroups finish();

 private:
  void close_run();

  struct Member {
    uint64_t size;
    uint32_t global_id;
  };
  std::string run_name_;
  bool in_run_ = false;
  std::vector<Member> run_;  // in arrival order; runs are short, so sorted when closed
  DuplicateGroups groups_;
};

// Every group of the view: one merge of all volumes in ascending name order,
// folders and files of unknown size passed over, files of size 0 included.
// Never fails. Callers go through duplicate_groups, which runs it once.
[[nodiscard]] DuplicateGroups find_duplicates(const QueryView& view);

// The view's groups, computed on first use (concurrent first callers wait
// for that one computation) and kept as long as the view.
[[nodiscard]] const DuplicateGroups& duplicate_groups(const QueryView& view);

}  // namespace vorna::engine
