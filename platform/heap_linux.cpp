#include "platform/heap.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace vorna::platform {
namespace {

// glibc's own default; setting it also stops the threshold from growing.
constexpr int trim_threshold_bytes = 128 * 1024;
// glibc's default padding of a heap's growth, and one at least as large as
// a thread's whole heap (64 MiB on 64-bit), so that a new one is made
// writable in full.
constexpr int default_top_pad_bytes = 128 * 1024;
constexpr int large_top_pad_bytes = 64 * 1024 * 1024;
constexpr uintptr_t huge_page_bytes = 2 * 1024 * 1024;  // x86-64 transparent huge page

// Under a sanitizer its own allocator stands in for glibc's: glibc's heap is
// never set up, and trimming it reads through null arena pointers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool glibc_heap = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool glibc_heap = false;
#else
constexpr bool glibc_heap = true;
#endif
#else
constexpr bool glibc_heap = true;
#endif

}  // namespace

void limit_heap_retention() noexcept {
  if constexpr (glibc_heap) (void)mallopt(M_TRIM_THRESHOLD, trim_threshold_bytes);
}

HeapGrowthInLargeSteps::HeapGrowthInLargeSteps() noexcept {
  if constexpr (glibc_heap) (void)mallopt(M_TOP_PAD, large_top_pad_bytes);
}

HeapGrowthInLargeSteps::~HeapGrowthInLargeSteps() {
  if constexpr (glibc_heap) (void)mallopt(M_TOP_PAD, default_top_pad_bytes);
}

void release_free_heap() noexcept {
  if constexpr (glibc_heap) (void)malloc_trim(0);
}

void prefer_huge_pages(void* data, size_t bytes) noexcept {
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
  const uintptr_t last = (begin + bytes) & ~(huge_page_bytes - 1);
  if (bytes < huge_page_bytes || last <= first) return;
  // EINVAL where transparent huge pages are compiled out: the hint is lost,
  // nothing else.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace vorna::platform
