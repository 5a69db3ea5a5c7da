#include "engine/byte_search.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace vorna::engine {
namespace {

// Wojciech Muła's filter: a position is a candidate when the needle's first
// byte is there and its last byte is needle.size() - 1 further on; only
// candidates compare the bytes between. Names rarely share both, so most
// 32-byte blocks cost two loads, two compares and one test.
//
// The first probe is the needle's rarest byte before its last, by a rough
// table of how common bytes are in names: a Hangul or accented needle
// begins with a lead byte that nearly every Korean name holds, and a probe
// on it would let most blocks through to the full compare.
__attribute__((target("avx2"))) const char* find_avx2(const char* begin, const char* end,
                                                       std::string_view needle, size_t probe) noexcept {
  const size_t k = needle.size();
  const __m256i first = _mm256_set1_epi8(needle[probe]);
  const __m256i last = _mm256_set1_epi8(needle.back());
  const char* p = begin;
  // Both loads of a block must stay inside [begin, end).
  while (static_cast<size_t>(end - p) >= k - 1 + 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + probe));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k - 1));
    uint32_t mask = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(p + bit, needle.data(), k - 1) == 0) return p + bit;
      mask &= mask - 1;
    }
    p += 32;
  }
  // The tail, fewer than 32 candidate positions.
  for (; static_cast<size_t>(end - p) >= k; ++p) {
    if (p[0] == needle.front() && p[k - 1] == needle.back() &&
        std::memcmp(p + 1, needle.data() + 1, k - 1) == 0)
      return p;
  }
  return nullptr;
}

// How common a byte is in normalised names, roughly: higher is commoner.
int commonness(unsigned char c) noexcept {
  if (c == 0xE1 || c == 0xEA || c == 0xEB || c == 0xEC || c == 0xED) return 4;  // Hangul lead bytes
  if (c == 0xCC || c == 0xCD || (c >= 0x80 && c <= 0x8F)) return 4;  // combining marks, jamo 2nd bytes
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == ' ')
    return 3;
  return 2;
}

size_t rarest_probe(std::string_view needle) noexcept {
  size_t best = 0;
  for (size_t i = 1; i + 1 < needle.size(); ++i) {
    if (commonness(static_cast<unsigned char>(needle[i])) <
        commonness(static_cast<unsigned char>(needle[best])))
      best = i;
  }
  return best;
}

}  // namespace

ByteSearcher::ByteSearcher(std::string_view needle)
    : needle_(needle), probe_(rarest_probe(needle)), avx2_(__builtin_cpu_supports("avx2") != 0) {}

const char* ByteSearcher::find(const char* begin, const char* end) const noexcept {
  const size_t k = needle_.size();
  if (k == 0) return begin <= end ? begin : nullptr;
  if (end < begin || static_cast<size_t>(end - begin) < k) return nullptr;
  if (k == 1) return static_cast<const char*>(std::memchr(begin, needle_[0], end - begin));
  if (avx2_) return find_avx2(begin, end, needle_, probe_);
  return static_cast<const char*>(memmem(begin, end - begin, needle_.data(), k));
}

}  // namespace vorna::engine
