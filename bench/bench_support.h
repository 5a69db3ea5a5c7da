// bench/bench_support.h: what the benchmark programs share: a clock read in
// milliseconds, this process's resident memory and its peak, files made to
// a size, a tree collected as the engine sets up a volume, and a generated
// tree registered with a fresh engine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/collect.h"
#include "engine/engine.h"
#include "tests/support/fixture_tree.h"

namespace vorna::bench {

using Clock = std::chrono::steady_clock;

[[nodiscard]] double ms_since(Clock::time_point from);

// A counter of /proc/self/status ("VmRSS", "VmHWM") in bytes; 0 where it
// cannot be read.
[[nodiscard]] uint64_t status_bytes(std::string_view key);

// Starts VmHWM afresh from the present VmRSS; false where the kernel does
// not let the process do that (the peak then also covers what came before).
bool reset_peak_rss();

// Processor milliseconds used by this process's threads named `name`,
// summed (their scheduler's nanosecond counts); -1 when there is none.
[[nodiscard]] double threads_cpu_ms(const std::string& name);

// Creates the file at `path` where it is missing and sets its size.
bool touch(const std::string& path, off_t size);

// Collects `root` with `degree` walking threads, that many folder reads at
// once allowed on the budget keys of its volume's disks, as the engine sets
// up a registered volume of that degree. Prints the degree that probing
// gives the volume, which the service would use, each line after `indent`.
[[nodiscard]] engine::CollectedVolume collect_tree(const std::string& root, uint64_t degree,
                                                   std::string_view indent = "");

// The fixture tree of `entries` names in a temporary folder, registered
// with a fresh engine whose generations never run out.
struct RegisteredTree {
  testsupport::TempDir tmp;
  std::string root;  // "<tmp>/t/"
  std::unique_ptr<engine::Engine> engine;
  engine::Registration reg;
  double register_ms = 0;   // the registration call, as its caller waits for it
  engine::CollectionJob job;  // a collection below the root as the registration set it up
};

// Null, with the reason on stderr, where the tree or its registration fails.
[[nodiscard]] std::unique_ptr<RegisteredTree> register_fixture_tree(uint64_t entries);

}  // namespace vorna::bench
