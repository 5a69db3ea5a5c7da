// engine/byte_search.h: the first occurrence of a byte string in a byte
// range, the one primitive that name matching runs over the key bytes.
#pragma once

#include <string>
#include <string_view>

namespace vorna::engine {

// Prepared once per needle and then reused for many ranges, so that a scan
// that resumes after every hit pays no set-up per hit. On processors with
// AVX2 it tests 32 positions at a time for two of the needle's bytes (its
// last and its rarest other one)
// and compares the middle only where both agree; elsewhere it falls back on
// memmem. Immutable after construction: one searcher may serve several
// threads.
class ByteSearcher {
 public:
  // `needle` may be empty; an empty needle is found at the range's start.
  explicit ByteSearcher(std::string_view needle);

  // The first position p in [begin, end) with the needle wholly in
  // [p, end), or nullptr when there is none.
  [[nodiscard]] const char* find(const char* begin, const char* end) const noexcept;

  [[nodiscard]] size_t size() const noexcept { return needle_.size(); }
  [[nodiscard]] std::string_view needle() const noexcept { return needle_; }

 private:
  std::string needle_;
  size_t probe_;  // the needle's byte tested besides its last one
  bool avx2_;
};

}  // namespace vorna::engine
