// service/worker/exclusion_match.h: whether an entry lies under one of the
// excluded paths of a duplicates request, by its path or by its place in a
// view.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/query.h"

namespace vorna::service {

// `path` is an entry's full path; `exclusions` are normalised absolute paths
// (protocol::normalize_exclusion_list, posix). The path loses its trailing
// '/' (a lone "/" stays), then it is excluded when it equals an entry, or
// begins with it at a separator boundary. Bytes compare exactly.
//   /data excludes /data and /data/x, not /database;  / excludes everything.
[[nodiscard]] bool path_is_excluded(std::string_view path,
                                    std::span<const std::string> exclusions) noexcept;

}  // namespace vorna::service

namespace vorna::service {

// The entries of one view that lie under excluded paths, found once per
// request by walking each excluded path down the view's folders, so that
// testing a member costs a few comparisons instead of building its path.
// Says the same as path_is_excluded on every present entry's entry_path.
class ExcludedEntries {
 public:
  ExcludedEntries(const engine::QueryView& view, std::span<const std::string> exclusions);

  [[nodiscard]] bool empty() const noexcept { return empty_; }
  // Whether the present entry `e` of volume `volume` (never a root) is excluded.
  [[nodiscard]] bool contains(uint32_t volume, engine::EntryId e) const;

 private:
  // An excluded folder or file: itself and everything below it, or only
  // what lies below it (`below_only`: the excluded path ended in '/').
  struct Excluded {
    engine::EntryId entry;
    bool below_only;
  };
  struct Volume {
    bool all = false;                    // every entry of the volume
    std::vector<Excluded> entries;
  };
  const engine::QueryView& view_;
  std::vector<Volume> volumes_;
  bool empty_ = true;
};

}  // namespace vorna::service
