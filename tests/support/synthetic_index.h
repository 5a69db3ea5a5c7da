// tests/support/synthetic_index.h: a large volume made up in memory, for
// search tests and benchmarks that need millions of entries without a disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/collect.h"
#include "engine/snapshot.h"

namespace vorna::testsupport {

struct SyntheticOptions {
  uint64_t entries = 1'000'000;  // entries below the root
  uint64_t seed = 1;
  std::string root = "/data/";
};

// Words the generator puts into names, by how often a name holds them, so
// that benchmarks can pick queries of known selectivity.
inline constexpr const char* synthetic_rare_word = "quarterly-forecast";  // ~1 name in 100,000
inline constexpr const char* synthetic_medium_word = "report";            // ~1 name in 100

// A collected volume shaped like a user's disk: folders of a few to a few
// dozen entries with some of thousands, nesting up to ~15 deep; names of
// photos (IMG_1234.JPG), documents, source files, dated files, cache
// files with hexadecimal names, Korean and accented words; file sizes
// spread from 0 to 1 GiB, a few unknown; modification times over ten
// years. The same options give the same volume.
[[nodiscard]] engine::CollectedVolume synthetic_volume(const SyntheticOptions& options);

// That volume built into a snapshot with the given volume id.
[[nodiscard]] std::shared_ptr<const engine::Snapshot> synthetic_snapshot(const SyntheticOptions& options,
                                                                         uint32_t volume_id = 1);

}  // namespace vorna::testsupport
