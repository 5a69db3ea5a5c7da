// tests/support/index_compare.h: checks that an index kept current by
// change batches (a snapshot with a layer over it) says what a fresh
// collection of the same tree says.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/budget.h"
#include "engine/collect.h"
#include "engine/layer.h"
#include "engine/snapshot.h"

namespace vorna::testsupport {

// The differences between (s, l) and `fresh`, one readable line each, at
// most `limit`; empty when they agree. Entries are paired by on-disk name
// below each folder and compared in kind, size, allocated size, mtime,
// attributes and flags; folders also in all eight subtree sums. Entries
// present on one side only, and two present children with one on-disk
// name, are differences too.
[[nodiscard]] std::vector<std::string> compare_index(const engine::Snapshot& s,
                                                     const engine::Layer& l,
                                                     const engine::Snapshot& fresh,
                                                     size_t limit = 20);

// Broken layer invariants: live_added, dead_count and the unreadable
// folders' counts that differ from the counts they name, all-zero
// size_deltas records, overrides of removed entries.
[[nodiscard]] std::vector<std::string> layer_faults(const engine::Snapshot& s,
                                                    const engine::Layer& l);

// A fresh snapshot of the tree at `root`, collected on one thread.
[[nodiscard]] std::shared_ptr<const engine::Snapshot> collect_fresh(const std::string& root,
                                                                    const engine::CollectionJob& job,
                                                                    engine::IoBudget& budget);

}  // namespace vorna::testsupport
