// platform/heap.h: how the process's heap hands memory back to the system
// and how large arrays are backed.
#pragma once

#include <cstddef>

namespace vorna::platform {

// Makes every heap, the walking threads' own included, give its freed top
// back to the system as soon as at least 128 KiB lie free there, instead of
// a threshold that grows with the largest block freed so far (up to 64 MiB
// per heap). Without it the heaps of the collection's threads keep about
// 30 MB resident per million entries after their batches are freed, and
// trimming later does not reach them. Call once at process start, before
// threads are made; a process-wide setting, so only a program's main (or a
// benchmark standing in for it) calls it.
void limit_heap_retention() noexcept;

// Hands free heap pages back to the system now (every heap, whole free
// pages). Costs a walk over the free lists: call after releasing a large
// structure, not per request.
void release_free_heap() noexcept;

// While one lives, a heap made for a new thread is writable in full (64 MiB)
// from the start, where glibc otherwise extends it a few pages at a time,
// one mprotect each: a collection's walkers made about ten thousand of
// them per million entries, and each stalls every other thread's page
// faults. Address space only: pages are still faulted in as first used, and
// freed ones go back at the next release_free_heap. Process-wide; when it
// ends the default returns (for a collection still running too: that one
// only grows slower).
class HeapGrowthInLargeSteps {
 public:
  HeapGrowthInLargeSteps() noexcept;
  ~HeapGrowthInLargeSteps();
  HeapGrowthInLargeSteps(const HeapGrowthInLargeSteps&) = delete;
  HeapGrowthInLargeSteps& operator=(const HeapGrowthInLargeSteps&) = delete;
};

// Asks that the whole 2 MiB pages inside [data, data + bytes) be backed by
// huge pages when first touched: one fault instead of 512, and fewer TLB
// misses for random access. Only a hint: ignored where unsupported. Call
// before the range is first written; the range must be memory the caller
// owns for the lifetime of the array (a vector's buffer after reserve).
void prefer_huge_pages(void* data, size_t bytes) noexcept;

// Reserves room for `count` elements of a vector or string and asks for
// huge pages behind the whole buffer (prefer_huge_pages): for the large
// arrays that one pass fills, where faulting in fresh 4 KiB pages costs more
// than filling them (on a virtual machine several times more).
template <class Array>
void reserve_with_huge_pages(Array& array, size_t count) {
  array.reserve(count);
  prefer_huge_pages(array.data(), array.capacity() * sizeof(*array.data()));
}

}  // namespace vorna::platform
