#include "engine/search.h"

#include <algorithm>
#include <atomic>
#include <numeric>

#include "engine/normalize.h"
#include "engine/parallel.h"

namespace vorna::engine {
namespace {

// The last id i in [from, end] with offsets[i] <= p, for a position p inside
// the region of ids [from, end): gallop forward from the previous hit with
// doubling steps, then bisect inside the last step.
uint32_t id_of_position(const uint32_t* offsets, uint32_t from, uint32_t end, uint32_t p) noexcept {
  uint32_t lo = from;  // offsets[lo] <= p
  uint32_t hi = end;   // offsets[end] is the region's end, > p
  for (uint32_t step = 1;; step <<= 1) {
    const uint64_t probe = uint64_t{lo} + step;
    if (probe >= end || offsets[probe] > p) {
      hi = static_cast<uint32_t>(std::min<uint64_t>(probe, end));
      break;
    }
    lo = static_cast<uint32_t>(probe);
  }
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (offsets[mid] <= p) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Calls fn(id) for each id in [start, end) whose key holds the searcher's
// needle (non-empty), in ascending order, each once.
template <class Fn>
void for_each_match(const Snapshot& s, const ByteSearcher& searcher, uint32_t start, uint32_t end, Fn&& fn) {
  if (start >= end) return;
  const uint32_t* offsets = s.keys.key_offsets.data();
  const char* bytes = s.keys.bytes.data();
  const char* region_end = bytes + offsets[end];
  const char* p = bytes + offsets[start];
  const size_t k = searcher.size();
  uint32_t id = start;
  while (static_cast<size_t>(region_end - p) >= k) {
    const char* hit = searcher.find(p, region_end);
    if (hit == nullptr) return;
    id = id_of_position(offsets, id, end, static_cast<uint32_t>(hit - bytes));
    fn(id);
    // Resume at the next key, so that a name holding the needle twice is
    // reported once. Keys end in a byte 0 and the needle holds none, so a
    // hit never spans two keys.
    p = bytes + offsets[id + 1];
  }
}

// Sets bits of one bitmap from several threads. Each writer covers an
// ascending run of bits; words that another writer may share (its first and
// last) are written atomically, the words between plainly.
class BitWriter {
 public:
  BitWriter(std::vector<uint64_t>& words, uint64_t first_bit, uint64_t end_bit)
      : words_(words), first_word_(first_bit >> 6), last_word_(end_bit == 0 ? 0 : (end_bit - 1) >> 6) {}
  BitWriter(const BitWriter&) = delete;
  ~BitWriter() { flush(); }

  void set(uint64_t bit) noexcept {
    const uint64_t w = bit >> 6;
    if (w != word_) {
      flush();
      word_ = w;
    }
    bits_ |= uint64_t{1} << (bit & 63);
  }

 private:
  void flush() noexcept {
    if (bits_ == 0) return;
    if (word_ == first_word_ || word_ == last_word_) {
      std::atomic_ref<uint64_t>(words_[word_]).fetch_or(bits_, std::memory_order_relaxed);
    } else {
      words_[word_] |= bits_;
    }
    bits_ = 0;
  }

  std::vector<uint64_t>& words_;
  uint64_t first_word_, last_word_;
  uint64_t word_ = 0, bits_ = 0;
};

bool test_bit(const std::vector<uint64_t>& words, uint64_t bit) noexcept {
  return (words[bit >> 6] >> (bit & 63)) & 1;
}

// What the walk keeps of one volume: its cursor, which entries count as
// matches, and how many of them are still to come.
struct Stream {
  VolumeCursor cursor;
  uint32_t start = 0;        // global id of base id 1
  uint64_t remaining = 0;    // matches of this volume not yet yielded
  uint64_t base_remaining = 0;  // of them, those its base order yields
  std::optional<Candidate> base, layer;  // the next match of each list
};

// How the walk tells a match: by the bitmap, or (the empty query) by
// presence and the scope's rank range.
struct MatchTest {
  const QueryView* view;
  const std::vector<uint64_t>* bits;  // null: every present entry in scope
  const ResolvedScope* scope;

  bool base(const Stream& st, EntryId e) const {
    const uint32_t b = to_index(e);
    if (bits) {
      if (!test_bit(*bits, uint64_t{st.start} + b - 1)) return false;
    } else {
      if (st.cursor.layer().is_removed(e)) return false;
      if (!scope->is_all()) {
        const uint32_t rank = st.cursor.snapshot().rank[b];
        if (rank < scope->start || rank >= scope->end) return false;
      }
    }
    return st.cursor.changed().empty() || !st.cursor.changed().contains(b);
  }

  bool layer(const Stream& st, EntryId e) const {
    if (bits) return test_bit(*bits, view->global_id(st.cursor.volume(), e));
    return in_scope(*view, st.cursor.volume(), e, *scope);
  }
};

// Advances the base list of `st` to its next match (or its end).
void next_base(Stream& st, const MatchTest& test) {
  const SortOrder& order = st.cursor.base_order();
  size_t pos = st.cursor.base_position();
  st.base.reset();
  if (st.base_remaining == 0) return;  // every match of the list seen: stop walking it
  if (test.bits && st.cursor.changed().empty()) {
    // The common case, kept tight: one bit test per entry.
    const std::vector<uint64_t>& bits = *test.bits;
    const uint64_t shift = uint64_t{st.start} - 1;
    while (pos < order.size() && !test_bit(bits, shift + to_index(order[pos]))) ++pos;
  } else {
    while (pos < order.size() && !test.base(st, order[pos])) ++pos;
  }
  st.cursor.seek_base(pos);
  if (pos < order.size()) {
    const EntryId e = order[pos];
    st.base = Candidate{st.cursor.volume(), e, base_path_key(st.cursor.snapshot().rank[to_index(e)]), false};
  }
}

void next_layer(Stream& st, const MatchTest& test) {
  st.layer.reset();
  while (auto c = st.cursor.layer_candidate()) {
    if (test.layer(st, c->entry)) {
      st.layer = c;
      return;
    }
    st.cursor.take(*c);
  }
}

// Collects the page from one volume whose layer order holds no match: its
// base order alone. The first stretch is walked on this thread (dense
// matches fill a page at once); after it the order is walked in parallel
// waves of chunks, each chunk counting its matches and keeping the first
// ones that the page could still need, and the page is put together from
// the kept ids in chunk order.
void page_from_base_order(Stream& st, const MatchTest& test, uint64_t offset, uint64_t limit,
                          uint64_t total, std::vector<uint32_t>& rows) {
  const SortOrder& order = st.cursor.base_order();
  const size_t threads = par::concurrency();
  constexpr size_t chunk = 1 << 16;  // entries per task: ~1 ns each
  uint64_t k = 0;                    // matches passed so far
  auto take = [&](EntryId e) {       // true once the page is complete
    if (k++ < offset) return false;
    rows.push_back(st.start + to_index(e) - 1);
    return rows.size() == limit || k == total;
  };
  const size_t first = std::min(order.size(), chunk);
  for (size_t i = 0; i < first; ++i) {
    if (test.base(st, order[i]) && take(order[i])) return;
  }
  struct ChunkResult {
    uint64_t count = 0;
    std::vector<EntryId> kept;  // its first matches, as many as the page may need
  };
  std::vector<ChunkResult> results;
  for (size_t pos = first; pos < order.size() && k < total;) {
    const size_t wave = std::min((order.size() - pos + chunk - 1) / chunk, threads * 4);
    // No chunk of this wave supplies more; offset + limit may pass u64 (no
    // cap on limit here), which reads as every match.
    const uint64_t need = limit > UINT64_MAX - offset ? UINT64_MAX : offset + limit - k;
    results.assign(wave, {});
    par::for_each_index(0, wave, [&](size_t c) {
      const size_t from = pos + c * chunk, to = std::min(order.size(), from + chunk);
      ChunkResult& r = results[c];
      for (size_t i = from; i < to; ++i) {
        if (!test.base(st, order[i])) continue;
        if (r.count++ < need) r.kept.push_back(order[i]);
      }
    });
    for (const ChunkResult& r : results) {
      if (k + r.count <= offset) {
        k += r.count;
        continue;
      }
      const uint64_t chunk_start = k;
      for (size_t i = k < offset ? offset - k : 0; i < r.kept.size(); ++i) {
        k = chunk_start + i;
        if (take(r.kept[i])) return;
      }
      k = chunk_start + r.count;
    }
    pos = std::min(order.size(), pos + wave * chunk);
  }
}

// ---- Passing over the first `offset` matches of a merge ----
//
// Stepping the merge one match at a time up to a large offset costs one
// entry comparison per match. Instead the merged order is cut into chunks
// at pivot entries drawn every skip_stride positions from each sorted list
// (a stream's base order and its layer order); each list is cut at a pivot
// by bisection, the matches of every chunk are counted in parallel with
// plain match tests, and whole chunks are passed over while their counts
// stay within the offset. The merge then starts at the chunk that holds the
// page's first match, which has at most skip_stride positions of each list.

constexpr size_t skip_stride = 4096;  // positions per list between pivots
constexpr size_t skip_wave_per_thread = 2;  // pivots per list and pool thread per wave

// One sorted list of one stream.
struct SkipList {
  Stream* st;
  bool layer;  // the stream's layer order, else its base order

  [[nodiscard]] size_t size() const {
    return layer ? st->cursor.layer_order().size() : st->cursor.base_order().size();
  }
  [[nodiscard]] EntryId at(size_t pos) const {
    return layer ? st->cursor.layer_order()[pos] : st->cursor.base_order()[pos];
  }
  // Whether the entry at `pos` takes part in the merge at all; the base
  // order's removed and changed entries do not (their place in it is stale).
  [[nodiscard]] bool valid(size_t pos) const {
    if (layer) return true;
    const EntryId e = at(pos);
    const VolumeCursor& c = st->cursor;
    return !c.layer().is_removed(e) && (c.changed().empty() || !c.changed().contains(to_index(e)));
  }
  [[nodiscard]] size_t next_valid(size_t pos, size_t end) const {
    while (pos < end && !valid(pos)) ++pos;
    return pos;
  }
  [[nodiscard]] Candidate candidate(size_t pos) const {
    const EntryId e = at(pos);
    const VolumeCursor& c = st->cursor;
    if (layer) return {c.volume(), e, c.path_key(e), true};
    return {c.volume(), e, base_path_key(c.snapshot().rank[to_index(e)]), false};
  }
  [[nodiscard]] bool matches(size_t pos, const MatchTest& test) const {
    return layer ? test.layer(*st, at(pos)) : test.base(*st, at(pos));
  }
};

struct Pivot {
  Candidate c;
  size_t list, pos;
};

// The first position in [lo, end) of `list` from which every valid entry
// comes at or after `p` in the merge (every valid entry before it comes
// before `p`). Gallops from lo, then bisects.
size_t cut_position(const QueryView& view, SortKey key, bool desc, const SkipList& list, size_t lo,
                    size_t end, const Candidate& p) {
  auto before = [&](size_t pos) { return compare_entries(view, key, desc, list.candidate(pos), p) < 0; };
  // Invariant: valid entries in [start, lo) come before p, those in [hi,
  // end) do not.
  size_t hi = end;
  for (size_t step = 1; lo < hi; step <<= 1) {
    const size_t probe = lo + std::min(step, hi - lo) - 1;
    const size_t v = list.next_valid(probe, hi);
    if (v == hi || !before(v)) {
      hi = probe;
      break;
    }
    lo = v + 1;
  }
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const size_t v = list.next_valid(mid, hi);
    if (v != hi && before(v)) {
      lo = v + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

struct Skipped {
  uint64_t matches = 0;        // passed over, in all lists
  std::vector<size_t> pos;     // per list: where the merge resumes
  std::vector<uint64_t> taken; // per list: matches passed over
};

// Passes over at most `offset` matches of the merge of `lists` from their
// current positions `from`, in whole chunks.
Skipped skip_matches(const QueryView& view, SortKey key, bool desc, const std::vector<SkipList>& lists,
                     std::vector<size_t> from, const MatchTest& test, uint64_t offset) {
  const size_t n = lists.size();
  Skipped out{0, std::move(from), std::vector<uint64_t>(n, 0)};
  const size_t threads = par::concurrency();
  const size_t wave = skip_wave_per_thread * threads;
  std::vector<Pivot> pivots;
  std::vector<size_t> cuts;        // per pivot and list: the list's cut
  std::vector<uint64_t> counts;    // per chunk and list: its matches
  while (offset - out.matches >= skip_stride) {
    // Pivots: every skip_stride-th position of each list in this wave. A
    // list that goes on past the wave limits how far the wave may reach,
    // so that no chunk holds more than skip_stride positions of any list.
    pivots.clear();
    std::optional<Pivot> limit;
    for (size_t i = 0; i < n; ++i) {
      const size_t size = lists[i].size();
      std::optional<Pivot> last;
      size_t j = 0;
      for (; j < wave && out.pos[i] + (j + 1) * skip_stride < size; ++j) {
        const size_t v = lists[i].next_valid(out.pos[i] + (j + 1) * skip_stride, size);
        if (v == size) break;
        last = Pivot{lists[i].candidate(v), i, v};
        pivots.push_back(*last);
      }
      if (j == wave && (!limit || compare_entries(view, key, desc, last->c, limit->c) < 0)) limit = last;
    }
    if (pivots.empty()) break;
    std::sort(pivots.begin(), pivots.end(), [&](const Pivot& a, const Pivot& b) {
      return compare_entries(view, key, desc, a.c, b.c) < 0;
    });
    if (limit) {
      while (compare_entries(view, key, desc, pivots.back().c, limit->c) > 0) pivots.pop_back();
    }
    // Cuts: chunk j runs from cut j - 1 (the current positions for j = 0)
    // to cut j.
    const size_t chunks = pivots.size();
    cuts.assign(chunks * n, 0);
    for (size_t j = 0; j < chunks; ++j) {
      for (size_t i = 0; i < n; ++i) {
        const size_t lo = j == 0 ? out.pos[i] : cuts[(j - 1) * n + i];
        cuts[j * n + i] = i == pivots[j].list
                              ? pivots[j].pos
                              : cut_position(view, key, desc, lists[i], lo, lists[i].size(), pivots[j].c);
      }
    }
    counts.assign(chunks * n, 0);
    par::for_each_index(0, chunks, [&](size_t j) {
      for (size_t i = 0; i < n; ++i) {
        const size_t lo = j == 0 ? out.pos[i] : cuts[(j - 1) * n + i];
        uint64_t c = 0;
        for (size_t pos = lo; pos < cuts[j * n + i]; ++pos) c += lists[i].matches(pos, test) ? 1 : 0;
        counts[j * n + i] = c;
      }
    });
    for (size_t j = 0; j < chunks; ++j) {
      uint64_t in_chunk = 0;
      for (size_t i = 0; i < n; ++i) in_chunk += counts[j * n + i];
      if (out.matches + in_chunk > offset) return out;  // the page starts in this chunk
      out.matches += in_chunk;
      for (size_t i = 0; i < n; ++i) {
        out.taken[i] += counts[j * n + i];
        out.pos[i] = cuts[j * n + i];
      }
    }
  }
  return out;
}

}  // namespace

Needle make_needle(std::string_view query) {
  Needle n;
  n.bytes.reserve(query.size());
  normalize_name(query, n.bytes);
  n.has_nul = query.find('\0') != std::string_view::npos;
  return n;
}

std::vector<uint32_t> match_range(const Snapshot& s, std::optional<std::string_view> needle,
                                  uint32_t start, uint32_t end) {
  std::vector<uint32_t> out;
  if (start >= end) return out;
  if (!needle || needle->empty()) {
    out.resize(end - start);
    std::iota(out.begin(), out.end(), start);
    return out;
  }
  const ByteSearcher searcher(*needle);
  for_each_match(s, searcher, start, end, [&](uint32_t id) { out.push_back(id); });
  return out;
}

bool name_matches(std::string_view name, const ByteSearcher* searcher) noexcept {
  if (searcher == nullptr || searcher->size() == 0) return true;
  if (name.size() < searcher->size()) return false;
  return searcher->find(name.data(), name.data() + name.size()) != nullptr;
}

SearchPage run_search(const QueryView& view, const SearchRequest& req) {
  SearchPage page;
  page.generation = view.generation;
  page.offset = req.offset;
  page.rows.reserve(std::min<uint64_t>(req.limit, 1000));

  const Needle needle = make_needle(req.query);
  const bool scoped = !req.scope.is_all();
  const bool counting = needle.bytes.empty() && !needle.has_nul && !req.files_only;
  const uint32_t volumes = view.volume_count();

  // Matches per volume (what each cursor will yield), and the bitmap over
  // global ids when matches are told by bit.
  std::vector<uint64_t> per_volume(volumes, 0);
  std::vector<uint64_t> bits;
  bool by_bits = true;

  auto volume_live = [&](uint32_t v) {
    const Layer& l = view.layer(v);
    return uint64_t{view.snapshot(v).entry_count()} - 1 + l.live_added - l.dead_count;
  };

  if (counting && !scoped) {
    // Every present entry matches: nothing to search, the counts are known.
    by_bits = false;
    for (uint32_t v = 0; v < volumes; ++v) per_volume[v] = volume_live(v);
  } else if (counting && !is_layer_entry(req.scope.folder) &&
             uint64_t{req.scope.end - req.scope.start} * 4 >= view.snapshot(req.scope.volume).entry_count()) {
    // A scope of a good part of its volume: the walk finds its entries soon
    // by their rank, so counting beats marking them all.
    by_bits = false;
    const uint32_t v = req.scope.volume;
    const Snapshot& s = view.snapshot(v);
    const Layer& l = view.layer(v);
    uint64_t n = req.scope.end - req.scope.start;
    if (l.dead_count > 0) {
      for (uint32_t pos = req.scope.start; pos < req.scope.end; ++pos) n -= l.is_removed(s.preorder[pos]) ? 1 : 0;
    }
    for (uint32_t i = 0; i < l.added.size(); ++i) {
      if (l.added[i].alive && is_under(view, v, layer_entry(i), req.scope)) ++n;
    }
    per_volume[v] = n;
  } else if (counting) {
    // A small scope: mark its entries, then walk as for a search.
    bits.assign((uint64_t{view.id_count} + 63) / 64, 0);
    const uint32_t v = req.scope.volume;
    const Snapshot& s = view.snapshot(v);
    const Layer& l = view.layer(v);
    {
      BitWriter w(bits, 0, view.id_count);
      for (uint32_t pos = req.scope.start; pos < req.scope.end; ++pos) {
        const EntryId e = s.preorder[pos];
        if (l.is_removed(e)) continue;
        w.set(uint64_t{view.starts[v]} + to_index(e) - 1);
        ++per_volume[v];
      }
    }
    for (uint32_t i = 0; i < l.added.size(); ++i) {
      if (!l.added[i].alive || !is_under(view, v, layer_entry(i), req.scope)) continue;
      const uint64_t g = uint64_t{view.base_ends[v]} + i;
      bits[g >> 6] |= uint64_t{1} << (g & 63);
      ++per_volume[v];
    }
  } else {
    bits.assign((uint64_t{view.id_count} + 63) / 64, 0);
    std::optional<ByteSearcher> searcher;
    if (!needle.bytes.empty()) searcher.emplace(needle.bytes);
    const auto threads = static_cast<uint32_t>(par::concurrency());
    for (uint32_t v = 0; v < volumes && !needle.has_nul; ++v) {
      if (scoped && v != req.scope.volume) continue;
      const Snapshot& s = view.snapshot(v);
      const Layer& l = view.layer(v);
      const uint32_t n = s.entry_count();
      const uint64_t shift = uint64_t{view.starts[v]} - 1;
      std::atomic<uint64_t> count{0};
      // Base entries, in chunks of ids; each chunk filters its own hits and
      // sets their bits.
      auto match_chunk = [&](uint32_t from, uint32_t to) {
        uint64_t found = 0;
        BitWriter w(bits, shift + from, shift + to);
        auto take = [&](uint32_t b) {
          if (l.is_removed(EntryId{b})) return;
          if (req.files_only && s.entries[b].is_dir) return;
          if (scoped) {
            const uint32_t rank = s.rank[b];
            if (rank < req.scope.start || rank >= req.scope.end) return;
          }
          w.set(shift + b);
          ++found;
        };
        if (searcher) {
          for_each_match(s, *searcher, from, to, take);
        } else {
          for (uint32_t b = from; b < to; ++b) take(b);
        }
        count.fetch_add(found, std::memory_order_relaxed);
      };
      if (n >= 2) {
        const uint32_t chunks = n < match_parallel_from ? 1 : (threads == 1 ? 1 : match_chunks_per_thread * threads);
        const uint32_t size = (n - 1 + chunks - 1) / chunks;
        if (chunks == 1) {
          match_chunk(1, n);
        } else {
          par::for_each_index(0, chunks, [&](size_t c) {
            const uint64_t from = 1 + uint64_t{c} * size;
            const uint64_t to = std::min<uint64_t>(from + size, n);
            if (from < to) match_chunk(static_cast<uint32_t>(from), static_cast<uint32_t>(to));
          });
        }
      }
      // Added entries, one by one.
      uint64_t found = count.load();
      for (uint32_t i = 0; i < l.added.size(); ++i) {
        const AddedEntry& a = l.added[i];
        if (!a.alive || (req.files_only && a.is_dir)) continue;
        const std::string_view name = std::string_view(l.normalized_names).substr(a.key_offset, a.key_len);
        if (searcher && !name_matches(name, &*searcher)) continue;
        if (scoped && !is_under(view, v, layer_entry(i), req.scope)) continue;
        const uint64_t g = uint64_t{view.base_ends[v]} + i;
        bits[g >> 6] |= uint64_t{1} << (g & 63);
        ++found;
      }
      per_volume[v] = found;
    }
  }

  page.total = std::accumulate(per_volume.begin(), per_volume.end(), uint64_t{0});
  if (req.limit == 0 || req.offset >= page.total) return page;

  // The walk: one cursor per volume that holds matches (a volume without
  // any yields nothing to the merge, so its orders are never built).
  const MatchTest test{&view, by_bits ? &bits : nullptr, &req.scope};
  std::vector<Stream> streams;
  streams.reserve(volumes);
  for (uint32_t v = 0; v < volumes; ++v) {
    if (per_volume[v] == 0) continue;
    Stream& st = streams.emplace_back(Stream{VolumeCursor(view, v, req.key, req.descending), 0, per_volume[v], 0, {}, {}});
    st.start = view.starts[v];
    uint64_t layer_matches = 0;
    for (EntryId e : st.cursor.layer_order()) layer_matches += test.layer(st, e) ? 1 : 0;
    st.base_remaining = st.remaining - layer_matches;
    next_layer(st, test);
  }

  if (streams.size() == 1 && !streams[0].layer) {
    page_from_base_order(streams[0], test, req.offset, req.limit, page.total, page.rows);
    return page;
  }
  uint64_t k = 0;  // matches yielded so far
  if (req.offset >= skip_stride) {
    std::vector<SkipList> lists;
    std::vector<size_t> from;
    for (Stream& st : streams) {
      lists.push_back({&st, false});
      from.push_back(st.cursor.base_position());
      lists.push_back({&st, true});
      from.push_back(st.cursor.layer_position());
    }
    const Skipped skipped = skip_matches(view, req.key, req.descending, lists, std::move(from), test, req.offset);
    k = skipped.matches;
    for (size_t i = 0; i < lists.size(); ++i) {
      Stream& st = *lists[i].st;
      st.remaining -= skipped.taken[i];
      if (lists[i].layer) {
        while (st.cursor.layer_position() < skipped.pos[i]) st.cursor.take(*st.cursor.layer_candidate());
        next_layer(st, test);
      } else {
        st.base_remaining -= skipped.taken[i];
        st.cursor.seek_base(skipped.pos[i]);
      }
    }
  }
  for (Stream& st : streams) next_base(st, test);

  while (true) {
    Stream* best_stream = nullptr;
    const Candidate* best = nullptr;
    for (Stream& st : streams) {
      if (st.remaining == 0) continue;
      for (const std::optional<Candidate>* c : {&st.base, &st.layer}) {
        if (!*c) continue;
        if (best == nullptr || compare_entries(view, req.key, req.descending, **c, *best) < 0) {
          best = &**c;
          best_stream = &st;
        }
      }
    }
    if (best == nullptr) break;
    const Candidate taken = *best;
    Stream& st = *best_stream;
    st.cursor.take(taken);
    --st.remaining;
    if (taken.from_layer) {
      next_layer(st, test);
    } else {
      --st.base_remaining;
      next_base(st, test);
    }
    if (k < req.offset) {
      ++k;
      continue;
    }
    page.rows.push_back(view.global_id(taken.volume, taken.entry));
    if (page.rows.size() == req.limit) break;
    if (++k == page.total) break;
  }
  return page;
}

}  // namespace vorna::engine
