// engine/largest.h: the largest files of the whole index or of one folder,
// for the size request's "bigfiles" view.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/query.h"

namespace vorna::engine {

// Global ids of up to `limit` files in `scope`, largest first: known sizes
// descending, then files of unknown size; equal sizes in volume order, then
// path order. Sizes are those of the layer (a changed file at its new size,
// once; a removed one never). Walks the volumes' cached size orders merged,
// so the first results come without sorting the index, folders and entries
// outside the scope passed over; a folder scope whose entries are fewer
// than that walk is expected to pass over (range² <= limit × the volume's
// entries) is answered from the folder's own entries instead: its walk
// range of the snapshot and the layer's files below it. A limit of 0 yields
// nothing. Never fails.
[[nodiscard]] std::vector<uint32_t> largest_files(const QueryView& view, const ResolvedScope& scope,
                                                  uint64_t limit);

}  // namespace vorna::engine
