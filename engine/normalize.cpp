#include "engine/normalize.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/parallel.h"
#include "engine/snapshot.h"
#include "base/utf8.h"
#include "platform/heap.h"

namespace vorna::engine {
namespace {

constexpr int32_t hangul_first = 0xAC00, hangul_last = 0xD7A3;
// Longest canonical decomposition or full case folding of one code point in
// the Unicode data (4 and 3); room to spare so one call never comes up short.
constexpr size_t max_mapping_cps = 32;

constexpr uint64_t ones_u64 = 0x0101010101010101ULL;

bool word_is_ascii(uint64_t w) noexcept { return (w & (ones_u64 * 0x80)) == 0; }

// Lower-cases A..Z in eight ASCII bytes at once: a byte gets 0x20 added when
// it is >= 'A' and not >= 'Z' + 1 (bytes are below 0x80, so no carries).
uint64_t lower_ascii_word(uint64_t w) noexcept {
  const uint64_t ge_a = w + ones_u64 * (0x80 - 'A');
  const uint64_t gt_z = w + ones_u64 * (0x80 - 'Z' - 1);
  const uint64_t upper = ge_a & ~gt_z & (ones_u64 * 0x80);
  return w | (upper >> 2);
}

bool is_ascii(std::string_view s) noexcept {
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 32; p += 32, n -= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    if (!word_is_ascii(w[0] | w[1] | w[2] | w[3])) return false;
  }
  for (; n > 0; ++p, --n) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

void append_lower_ascii(std::string_view s, std::string& out) {
  const size_t start = out.size();
  out.resize(start + s.size());
  char* dst = out.data() + start;
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 32; p += 32, dst += 32, n -= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    for (uint64_t& x : w) x = lower_ascii_word(x);
    std::memcpy(dst, w, 32);
  }
  for (; n > 0; ++p, ++dst, --n) {
    const char c = *p;
    *dst = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
  }
}

// Decodes UTF-8; each maximal invalid subpart (a lone continuation byte, a
// truncated or overlong sequence, a surrogate, beyond U+10FFFF) reads as
// one U+FFFD.
void decode_lossy(std::string_view s, std::vector<int32_t>& cps) {
  cps.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0, n = s.size(); i < n;) {
    const DecodedChar c = decode_utf8_lossy(p + i, n - i);
    cps.push_back(static_cast<int32_t>(c.cp));
    i += c.len;
  }
}

const utf8proc_property_t& prop(int32_t cp) noexcept { return *utf8proc_get_property(cp); }

// Code points that neither decompose, nor fold, nor combine (combining
// class 0), found without a table look-up: conjoining Hangul jamo and the
// CJK unified ideographs, the bulk of Korean, Chinese and Japanese names.
bool inert(int32_t cp) noexcept {
  return (cp >= 0x1100 && cp <= 0x11FF) || (cp >= 0x4E00 && cp <= 0x9FFF);
}

// Code points known to have combining class 0 without a table look-up.
bool plain_starter(int32_t cp) noexcept { return cp < 0x300 || inert(cp); }

bool has_canonical_decomposition(int32_t cp) noexcept {
  if (cp >= hangul_first && cp <= hangul_last) return true;
  const utf8proc_property_t& p = prop(cp);
  return p.decomp_seqindex != UINT16_MAX && p.decomp_type == 0;
}

// Form D quick check: nothing decomposes and combining marks are already in
// canonical order.
bool is_nfd(const std::vector<int32_t>& cps) noexcept {
  int last_ccc = 0;
  for (int32_t cp : cps) {
    if (cp < 0x80 || inert(cp)) {
      last_ccc = 0;
      continue;
    }
    if (has_canonical_decomposition(cp)) return false;
    const int ccc = prop(cp).combining_class;
    if (ccc != 0 && last_ccc > ccc) return false;
    last_ccc = ccc;
  }
  return true;
}

// Appends the mapping of every code point of `in` under `options` (one
// utf8proc per-character map) to `out`. Returns whether any code point
// mapped to something other than itself.
bool map_each(const std::vector<int32_t>& in, std::vector<int32_t>& out,
              utf8proc_option_t options) {
  out.clear();
  bool changed = false;
  for (int32_t cp : in) {
    if (cp < 0x80) {
      const bool upper = cp >= 'A' && cp <= 'Z' && (options & UTF8PROC_CASEFOLD);
      out.push_back(upper ? cp + 0x20 : cp);
      changed |= upper;
      continue;
    }
    if (inert(cp)) {
      out.push_back(cp);
      continue;
    }
    const size_t at = out.size();
    out.resize(at + max_mapping_cps);
    int boundclass = 0;
    const utf8proc_ssize_t got =
        utf8proc_decompose_char(cp, out.data() + at, max_mapping_cps, options, &boundclass);
    if (got < 0 || static_cast<size_t>(got) > max_mapping_cps) {
      // Only a code point outside Unicode's range can fail, and decoding
      // never yields one.
      throw std::logic_error("normalize_name: unmappable code point");
    }
    out.resize(at + static_cast<size_t>(got));
    changed |= got != 1 || out[at] != cp;
  }
  return changed;
}

// Canonical ordering: within each run of non-starters, a stable sort by
// combining class.
void canonical_order(std::vector<int32_t>& cps) {
  const size_t n = cps.size();
  size_t i = 0;
  while (i < n) {
    if (plain_starter(cps[i]) || prop(cps[i]).combining_class == 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && !plain_starter(cps[j]) && prop(cps[j]).combining_class != 0) ++j;
    if (j - i > 1) {
      std::stable_sort(cps.begin() + static_cast<ptrdiff_t>(i),
                       cps.begin() + static_cast<ptrdiff_t>(j), [](int32_t a, int32_t b) {
                         return prop(a).combining_class < prop(b).combining_class;
                       });
    }
    i = j;
  }
}

// Makes `cps` Form D, using `tmp` as the second buffer.
void to_nfd(std::vector<int32_t>& cps, std::vector<int32_t>& tmp) {
  if (is_nfd(cps)) return;
  (void)map_each(cps, tmp, UTF8PROC_DECOMPOSE);
  canonical_order(tmp);
  cps.swap(tmp);
}

void append_utf8(const std::vector<int32_t>& cps, std::string& out) {
  size_t at = out.size();
  out.resize(at + cps.size() * 4);
  for (int32_t cp : cps) {
    at += static_cast<size_t>(
        utf8proc_encode_char(cp, reinterpret_cast<utf8proc_uint8_t*>(out.data() + at)));
  }
  out.resize(at);
}

uint32_t key_table_threads() {
  return static_cast<uint32_t>(std::min<size_t>(par::concurrency(), name_table_max_threads));
}

}  // namespace

void normalize_name(std::string_view name, std::string& out, NormalizeScratch& scratch) {
  if (is_ascii(name)) {
    append_lower_ascii(name, out);
    return;
  }
  std::vector<int32_t>& a = scratch.decomposed;
  std::vector<int32_t>& b = scratch.folded;
  decode_lossy(name, a);
  to_nfd(a, b);
  // Folding a Form D text where every code point maps to itself leaves it
  // in Form D: the second decomposition is needed only after a change.
  if (map_each(a, b, UTF8PROC_CASEFOLD)) to_nfd(b, a);
  append_utf8(b, out);
}

void normalize_name(std::string_view name, std::string& out) {
  NormalizeScratch scratch;
  normalize_name(name, out, scratch);
}

std::string normalized(std::string_view name) {
  std::string out;
  normalize_name(name, out);
  return out;
}

std::string_view normalization_unicode_version() noexcept { return utf8proc_unicode_version(); }

NameTableChunk build_name_table(std::span<const SnapshotEntry> entries, std::string_view names,
                                uint32_t first, uint32_t end) {
  NameTableChunk chunk;
  const size_t count = end - first;
  // Keys are about as long as their names, which lie in entry order: reserve
  // the chunk's name bytes, one NUL per key and an eighth for decompositions,
  // so the buffer is usually filled without growing. Offsets get one slot
  // more for the end offset that a table of one chunk appends.
  uint64_t name_bytes = 0;
  if (count != 0) {
    const uint64_t from = entries[first].name_offset;
    const uint64_t to = uint64_t{entries[end - 1].name_offset} + entries[end - 1].name_len;
    if (to > from && to <= names.size()) name_bytes = to - from;
  }
  platform::reserve_with_huge_pages(chunk.bytes, name_bytes + name_bytes / 8 + count);
  platform::reserve_with_huge_pages(chunk.offsets, count + 1);
  NormalizeScratch scratch;
  for (uint32_t e = first; e < end; ++e) {
    chunk.offsets.push_back(static_cast<uint32_t>(chunk.bytes.size()));
    if (e != 0) {
      const SnapshotEntry& r = entries[e];
      normalize_name(names.substr(r.name_offset, r.name_len), chunk.bytes, scratch);
    }
    chunk.bytes.push_back('\0');
  }
  return chunk;
}

KeyTable build_key_table(std::span<const SnapshotEntry> entries, std::string_view names,
                         uint32_t threads) {
  const auto n = static_cast<uint32_t>(entries.size());
  if (threads == 0) threads = n > name_table_parallel_above ? key_table_threads() : 1;
  threads = std::clamp<uint32_t>(threads, 1, std::max<uint32_t>(n, 1));

  std::vector<NameTableChunk> chunks(threads);
  const uint32_t per_chunk = n == 0 ? 0 : (n + threads - 1) / threads;
  auto build_chunk = [&](uint32_t c) {
    const uint32_t first = std::min(n, c * per_chunk);
    const uint32_t end = std::min(n, first + per_chunk);
    chunks[c] = build_name_table(entries, names, first, end);
  };
  if (threads == 1) {
    build_chunk(0);
  } else {
    par::for_each_index(0, threads, [&](size_t c) { build_chunk(static_cast<uint32_t>(c)); });
  }

  KeyTable table;
  if (threads == 1) {  // one chunk: its buffers are the table
    if (chunks[0].bytes.size() > UINT32_MAX) throw std::length_error("key table of one snapshot above 4 GiB");
    table.bytes = std::move(chunks[0].bytes);
    table.key_offsets = std::move(chunks[0].offsets);
    table.key_offsets.push_back(static_cast<uint32_t>(table.bytes.size()));
    return table;
  }
  // Join on the pool: each chunk is copied to its place by its own thread,
  // so that the fresh pages of the table are faulted in in parallel.
  std::vector<uint64_t> chunk_start(threads + 1, 0);
  for (uint32_t c = 0; c < threads; ++c)
    chunk_start[c + 1] = chunk_start[c] + chunks[c].bytes.size();
  const uint64_t total = chunk_start[threads];
  if (total > UINT32_MAX) throw std::length_error("key table of one snapshot above 4 GiB");
  platform::reserve_with_huge_pages(table.key_offsets, size_t{n} + 1);
  table.key_offsets.resize(size_t{n} + 1);
  platform::reserve_with_huge_pages(table.bytes, total);
  table.bytes.resize_and_overwrite(total, [&](char* out, size_t size) {
    par::for_each_index(0, threads, [&](size_t chunk_index) {
      const auto c = static_cast<uint32_t>(chunk_index);
      NameTableChunk& chunk = chunks[c];
      std::memcpy(out + chunk_start[c], chunk.bytes.data(), chunk.bytes.size());
      const auto base = static_cast<uint32_t>(chunk_start[c]);
      const uint32_t first = std::min(n, c * per_chunk);
      for (size_t i = 0; i < chunk.offsets.size(); ++i)
        table.key_offsets[first + i] = base + chunk.offsets[i];
      chunk = NameTableChunk{};
    });
    return size;
  });
  table.key_offsets[n] = static_cast<uint32_t>(total);
  return table;
}

}  // namespace vorna::engine
