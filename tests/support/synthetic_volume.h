// tests/support/synthetic_volume.h: large collected volumes made in memory,
// without a file system, for benchmarks and size-sensitive tests.
#pragma once

#include <cstdint>
#include <string>

#include "engine/collect.h"

namespace vorna::testsupport {

struct SyntheticOptions {
  uint64_t entries = 100000;  // entries below the root
  uint64_t seed = 1;
  std::string root = "/syn/";
  // Names come from a vocabulary of this many stems, so that equal names
  // (and, with the few common sizes, duplicate candidates) recur across
  // folders.
  uint32_t name_stems = 5000;
};

// A volume laid out as a collection lays it out: breadth first, one batch
// per folder, folders of a few to a few dozen entries (about one in eight a
// folder), mixed-case ASCII and Korean names, sizes spread from 0 to a few
// GiB with some unknown, times spread over years. The same options give the
// same volume.
[[nodiscard]] engine::CollectedVolume synthetic_volume(const SyntheticOptions& options);

}  // namespace vorna::testsupport
