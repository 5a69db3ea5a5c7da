// engine/parallel.h: the one interface for data-parallel work in the
// project: loops over index ranges and a sort, run on the process's pool.
//
// Normal builds forward to TBB. Under the thread sanitizer the same calls run
// on plain std::threads (concurrency() of them, the caller being one):
// TBB's own synchronisation is not instrumented, so the sanitizer could tell
// neither its hand-offs from races nor races from its hand-offs, and loop
// bodies would go unchecked. With threads whose start and join it sees, a
// race between two bodies, or between a body and the caller, is reported.
//
// Every call returns when all its work is done. An exception thrown by a
// body reaches the caller (the first one, when several throw); the rest of
// the work may then be skipped.
#pragma once

#include <algorithm>
#include <cstddef>

#if defined(__SANITIZE_THREAD__)
#include <atomic>
#include <exception>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>
#else
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#endif

namespace vorna::engine::par {

#if !defined(__SANITIZE_THREAD__)

// Threads that work on one call at most; at least 1.
inline size_t concurrency() {
  return static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
}

// fn(i) for every i in [begin, end), in any order, on any threads.
template <class F>
void for_each_index(size_t begin, size_t end, F&& fn) {
  if (begin >= end) return;
  tbb::parallel_for(begin, end, [&fn](size_t i) { fn(i); });
}

// fn(lo, hi) for disjoint non-empty ranges that together cover [begin,
// end), in any order, on any threads. `grain` is about the length of a range
// (a grain of 0 counts as 1): enough work that handing it out costs little.
template <class F>
void for_each_range(size_t begin, size_t end, size_t grain, F&& fn) {
  if (begin >= end) return;
  tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, std::max<size_t>(grain, 1)),
                    [&fn](const tbb::blocked_range<size_t>& r) { fn(r.begin(), r.end()); });
}

// Sorts [first, last) of random-access iterators by the strict weak order
// `cmp`; not stable.
template <class It, class Cmp>
void sort(It first, It last, Cmp cmp) {
  tbb::parallel_sort(first, last, cmp);
}

#else  // the thread sanitizer's build

inline size_t concurrency() {
  // At least two, so that bodies always meet on two threads somewhere.
  return std::max<size_t>(2, std::thread::hardware_concurrency());
}

namespace detail {

// Runs work(w) for w in [0, workers) at once, w = 0 on the calling thread,
// and waits for all; then rethrows the first exception one of them threw.
// `failed` is set as soon as one throws, so the others may stop early.
template <class W>
void run_workers(size_t workers, std::atomic<bool>& failed, W&& work) {
  std::exception_ptr first;
  std::mutex first_mu;
  auto guarded = [&](size_t w) {
    try {
      work(w);
    } catch (...) {
      failed.store(true, std::memory_order_relaxed);
      std::lock_guard lock(first_mu);
      if (!first) first = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;  // joined when this block ends, also on a throw
    threads.reserve(workers - 1);
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(guarded, w);
    guarded(0);
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace detail

template <class F>
void for_each_range(size_t begin, size_t end, size_t grain, F&& fn) {
  if (begin >= end) return;
  grain = std::max<size_t>(grain, 1);
  const size_t ranges = (end - begin + grain - 1) / grain;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  detail::run_workers(std::min(concurrency(), ranges), failed, [&](size_t) {
    for (size_t r; !failed.load(std::memory_order_relaxed) && (r = next.fetch_add(1)) < ranges;) {
      const size_t lo = begin + r * grain;
      fn(lo, std::min(end, lo + grain));
    }
  });
}

template <class F>
void for_each_index(size_t begin, size_t end, F&& fn) {
  for_each_range(begin, end, 1, [&fn](size_t lo, size_t) { fn(lo); });
}

// One std::sort per thread over equal shares, then rounds of merges of
// neighbouring runs, each round's merges in parallel.
template <class It, class Cmp>
void sort(It first, It last, Cmp cmp) {
  const auto n = static_cast<size_t>(std::distance(first, last));
  if (n < 2) return;
  const size_t shares = std::min(concurrency(), n);
  std::vector<It> bounds;  // run r is [bounds[r], bounds[r + 1])
  for (size_t s = 0; s <= shares; ++s) bounds.push_back(first + static_cast<std::ptrdiff_t>(n * s / shares));
  for_each_index(0, shares, [&](size_t s) { std::sort(bounds[s], bounds[s + 1], cmp); });
  while (bounds.size() > 2) {
    const size_t runs = bounds.size() - 1;
    for_each_index(0, runs / 2, [&](size_t p) {
      std::inplace_merge(bounds[2 * p], bounds[2 * p + 1], bounds[2 * p + 2], cmp);
    });
    std::vector<It> merged;
    for (size_t r = 0; r < runs; r += 2) merged.push_back(bounds[r]);
    merged.push_back(bounds[runs]);
    bounds = std::move(merged);
  }
}

#endif

}  // namespace vorna::engine::par
