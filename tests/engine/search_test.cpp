/*
 * Checks run_search against a brute-force reference. all_entries walks every volume in path order
 * and sums folder sizes from scratch. reference filters those rows by files_only, scope and
 * normalised substring, then orders them with reference_sort. check_against_reference compares
 * each requested page with the matching slice. The fixture mixes nested mounts, a case-variant
 * root, removed subtrees, layer-only folders and a metadata override, while synthetic volumes
 * sized around match_parallel_from reach parallel matching and deep paging. Smaller tests cover an
 * overflowing offset + limit, match_range at region edges, and ByteSearcher against
 * std::string::find.
 */
#include "engine/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/normalize.h"
#include "engine/query.h"
#include "tests/engine/hand_volume.h"
#include "tests/engine/reference_order.h"
#include "tests/support/synthetic_index.h"

namespace vorna::engine {
namespace {

using testing::FileSpec;
using testing::HandVolume;

constexpr uint64_t search_t1970 = 116444736000000000ULL;
// One day in the same 100 ns ticks: 86,400 s times 10,000,000.
constexpr uint64_t day = 864000000000ULL;

std::shared_ptr<const Snapshot> snap(HandVolume v) {
  return std::make_shared<const Snapshot>(build_snapshot(v.take(), 1));
}

EntryId at(const Snapshot& s, const Layer& l, std::string_view rel) {
  const auto e = lookup_path(s, l, rel);
  // Throwing instead of returning an empty optional makes a typo in a fixture path fail at once.
  if (!e) throw std::logic_error("fixture: no entry " + std::string(rel));
  return *e;
}

// Adds a file or folder (with nothing below) under `parent` and rolls its
// totals up, as an apply does.
EntryId add(Layer& l, const Snapshot& s, EntryId parent, std::string_view name, bool dir,
            uint64_t size = 0, uint64_t mtime = search_t1970 + 5 * day) {
  EditTally tally;
  NewEntry n;
  n.name = name;
  n.is_dir = dir;
  // A folder gets no size or allocation of its own; its totals come only from what is rolled up
  // below it.
  n.size = dir ? 0 : size;
  n.allocated = dir ? 0 : 4096;
  n.mtime = mtime;
  n.attributes = dir ? attr_directory : 0;
  // Index of the entry this call appends, so roll_up_added rolls up just that entry from its
  // parent; with 3 entries already added, first is 3.
  const auto first = static_cast<uint32_t>(l.added.size());
  const EntryId e = add_entry(l, parent, n, false, tally);
  roll_up_added(l, s, first, e, parent);
  return e;
}

// Four volumes: "/" with the mount folder "home", "/home/" with the mount
// folder "user/media", "/home/user/media/", and "/Home/" (another folder
// on Linux) whose snapshot is only its root. Layers add, remove and touch.
struct Fixture {
  std::shared_ptr<const QueryView> view;
  explicit Fixture(PublishedState state) : view(build_query_view(state)) {}
};

PublishedState fixture_state() {
  PublishedState state;
  // The generation every page must report back.
  state.generation = 7;

  {  // "/"
    HandVolume v("/");
    const uint32_t etc = v.dir(0, "etc");
    v.file(etc, "passwd", {.size = 100, .mtime = search_t1970 + 3 * day});
    v.file(etc, "café.txt", {.size = 50, .mtime = search_t1970 + 2 * day});
    // Unknown size and mtime 0: the reference treats both as unknown, so this file sorts last by
    // size and by time in either direction.
    v.file(etc, "notes.txt", {.size = unknown_u64, .mtime = 0});
    v.dir(0, "home");
    v.file(0, "README.md", {.size = 10, .mtime = search_t1970 + 9 * day});
    v.file(0, "Report.PDF", {.size = 0, .mtime = search_t1970 + 9 * day});
    v.dir(0, "denied", FolderStatus::denied);
    auto s = snap(std::move(v));
    auto l = std::make_shared<Layer>(s->entry_count());
    // With this unknown-size file, "/etc" has 150 known bytes from 2 of its 4 files, so its state
    // is partial.
    add(*l, *s, at(*s, *l, "etc"), "zzz report.log", false, unknown_u64);
    state.views.push_back({s, l, 3});
  }
  {  // "/home/"
    HandVolume v("/home/");
    const uint32_t user = v.dir(0, "user");
    // Names that differ by case and by ß against SS, for the queries "STRASSE" and "straße" to
    // pass through the same normaliser the reference uses.
    v.file(user, "Straße.doc", {.size = 7, .mtime = search_t1970 + 1 * day});
    v.file(user, "STRASSE.TXT", {.size = 7, .mtime = search_t1970 + 1 * day});
    // A space against an underscore, for the query "my doc".
    v.file(user, "my doc.txt", {.size = 3});
    v.file(user, "my_doc.txt", {.size = 3});
    v.file(user, "aaa", {.size = 1});
    v.dir(user, "media");
    const uint32_t docs = v.dir(user, "docs");
    v.file(docs, "report.txt", {.size = 20, .mtime = search_t1970 + 4 * day});
    v.file(docs, "a.txt", {.size = 2});
    const uint32_t data = v.dir(docs, "Data");
    v.file(data, "x.bin", {.size = 1000});
    v.file(0, "한글 파일.txt", {.size = 11, .mtime = search_t1970 + 6 * day});
    v.file(0, "cafe\u0301.txt", {.size = 12});
    auto s = snap(std::move(v));
    auto l = std::make_shared<Layer>(s->entry_count());
    EditTally tally;
    // After these removals, "aaa" is added back as a layer entry, so only the added one may
    // appear, and the removed "Data" takes "x.bin" with it.
    remove_subtree(*l, *s, at(*s, *l, "user/aaa"), tally);
    remove_subtree(*l, *s, at(*s, *l, "user/docs/Data"), tally);
    const EntryId user_id = at(*s, *l, "user");
    add(*l, *s, user_id, "aaa", false, 4);  // removed and added again
    add(*l, *s, user_id, "new report.txt", false, 5);
    add(*l, *s, user_id, "Zulu.txt", false, 6);
    // A folder that exists only in the layer, with a nested folder, so scopes can resolve into
    // layer-only folders.
    const EntryId added = add(*l, *s, user_id, "added", true);
    add(*l, *s, added, "deep report.txt", false, 9);
    const EntryId inner = add(*l, *s, added, "inner", true);
    add(*l, *s, inner, "café2.txt", false, 8);
    // An added file inside a base folder, which must merge among its base siblings.
    add(*l, *s, at(*s, *l, "user/docs"), "b.txt", false, 2);
    // The overridden time, 30 days after 1970, is later than any other here, moving "docs" to one
    // end of the mtime order; the reference reads it through entry_metadata.
    set_meta_override(*l, *s, at(*s, *l, "user/docs"), {search_t1970 + 30 * day, attr_directory, 0});
    state.views.push_back({s, l, 5});
  }
  {  // "/home/user/media/"
    HandVolume v("/home/user/media/");
    v.file(0, "report.txt", {.size = 20, .mtime = search_t1970 + 4 * day});
    v.file(0, "song.mp3", {.size = 3000});
    const uint32_t photos = v.dir(0, "사진");
    v.file(photos, "IMG_0001.JPG", {.size = 2000});
    auto s = snap(std::move(v));
    state.views.push_back({s, std::make_shared<Layer>(s->entry_count()), 6});
  }
  {  // "/Home/": only its root in the snapshot
    // "/Home/" differs from "/home/" only by case, so it is a separate volume that sorts before
    // it; its only content is the layer's report.txt.
    auto s = snap(HandVolume("/Home/"));
    auto l = std::make_shared<Layer>(s->entry_count());
    add(*l, *s, root_entry, "report.txt", false, 20, search_t1970 + 4 * day);
    state.views.push_back({s, l, 7});
  }
  return state;
}

// ---- The brute-force reference ----

struct SearchRef {
  uint32_t global;
  uint32_t volume;
  EntryId entry;
  std::string key;   // normalised name
  std::string path;
  bool dir;
  // Filled in after the entry's children are walked.
  EntrySize size;
  // Raw ticks; the reference counts 0 and UINT64_MAX as unknown.
  uint64_t mtime;
};

// Subtree totals: known bytes, file count, unknown-size file count, and whether any folder in it
// has the flag bits checked below.
struct Sums {
  uint64_t size = 0, files = 0, unknown = 0;
  bool unreadable = false;
};

// Every present entry of the view in path order (volume by volume, a folder
// before its children, siblings by normalised name with an added entry
// before a base sibling of the same name), with sizes summed from scratch.
std::vector<SearchRef> all_entries(const QueryView& view) {
  std::vector<SearchRef> out;
  for (uint32_t v = 0; v < view.volume_count(); ++v) {
    const Snapshot& s = view.snapshot(v);
    const Layer& l = view.layer(v);
    std::function<Sums(EntryId)> walk = [&](EntryId folder) {
      Sums sums;
      // Any bit of 0x06 set in the folder's own flags sets the mark that every ancestor inherits.
      sums.unreadable = (entry_flags(s, l, folder) & 0x06) != 0;
      std::vector<EntryId> kids = list_children(s, l, folder);
      std::stable_sort(kids.begin(), kids.end(), [&](EntryId a, EntryId b) {
        const auto ka = entry_normalized_name(s, l, a), kb = entry_normalized_name(s, l, b);
        if (ka != kb) return ka < kb;
        return is_layer_entry(a) && !is_layer_entry(b);
      });
      for (EntryId c : kids) {
        // The row is held by index, not by reference, because walking the children pushes more
        // rows and can move the vector.
        const size_t slot = out.size();
        const EntryMetadata m = entry_metadata(s, l, c);
        out.push_back({view.global_id(v, c), v, c, std::string(entry_normalized_name(s, l, c)),
                       entry_path(s, l, c), entry_is_dir(s, l, c), {}, m.mtime});
        if (out[slot].dir) {
          const Sums sub = walk(c);
          EntrySize es{sub.size, SizeState::known};
          // Unknown when every file below is unknown, or when a flagged folder holds no files and
          // no bytes; otherwise partial when any file is unknown or any folder below is flagged.
          // Example: "/etc" with 150 known bytes and 2 unknown of 4 files gives {150, partial}.
          if (sub.files > 0 && sub.unknown == sub.files) {
            es = {0, SizeState::unknown};
          } else if (sub.files == 0 && sub.size == 0 && (entry_flags(s, l, c) & 0x06)) {
            es = {0, SizeState::unknown};
          } else if (sub.unknown > 0 || sub.unreadable) {
            es.state = SizeState::partial;
          }
          out[slot].size = es;
          // Totals pass up whatever the child's state, so an unknown file deep down still makes
          // each ancestor partial.
          sums.size += sub.size;
          sums.files += sub.files;
          sums.unknown += sub.unknown;
          sums.unreadable = sums.unreadable || sub.unreadable;
        } else {
          sums.files += 1;
          // An unknown_u64 size adds to the unknown count but not to the byte sum.
          if (m.size == unknown_u64) {
            sums.unknown += 1;
            out[slot].size = {0, SizeState::unknown};
          } else {
            sums.size += m.size;
            out[slot].size = {m.size, SizeState::known};
          }
        }
      }
      return sums;
    };
    // The root is walked for its children but never pushed, as volume roots have no global id.
    walk(root_entry);
  }
  return out;
}

struct RefScope {
  bool all = true;
  uint32_t volume = 0;
  std::string folder_path;  // as entry_path gives it
};

bool ref_in_scope(const SearchRef& e, const RefScope& scope) {
  if (scope.all) return true;
  if (e.volume != scope.volume) return false;
  std::string prefix = scope.folder_path;
  // The trailing slash keeps the scope folder itself out; a volume root path already has one, and
  // an empty path becomes "/".
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return e.path.starts_with(prefix);
}

std::vector<uint32_t> reference(const std::vector<SearchRef>& all, std::string_view query,
                                const RefScope& scope, SortKey key, bool desc, bool files_only) {
  std::vector<const SearchRef*> hits;
  // Any NUL byte in the query yields no matches, as the "a\0b" and "\0" queries expect.
  if (query.find('\0') != std::string_view::npos) return {};
  // An empty needle is found at 0 in every key, so every entry in scope matches; "*.txt" is a
  // plain substring.
  const std::string needle = normalized(query);
  for (const SearchRef& e : all) {
    if (files_only && e.dir) continue;
    if (!ref_in_scope(e, scope)) continue;
    if (e.key.find(needle) == std::string::npos) continue;
    hits.push_back(&e);
  }
  // `all` is in (volume, path) order, which ties keep.
  testing::reference_sort(
      hits, key, desc, [](const SearchRef* e) -> const std::string& { return e->key; },
      [](const SearchRef* e) { return std::pair<bool, uint64_t>(e->size.state == SizeState::unknown, e->size.size); },
      [](const SearchRef* e) { return std::pair<bool, uint64_t>(e->mtime == 0 || e->mtime == UINT64_MAX, e->mtime); });
  std::vector<uint32_t> ids;
  for (const SearchRef* e : hits) ids.push_back(e->global);
  return ids;
}

constexpr SortKey all_keys[] = {SortKey::Name, SortKey::Size, SortKey::Path, SortKey::Mtime};

// Runs every (query, scope, key, direction, files_only) against the
// reference, page by page: a first page, a page across the end, the whole
// list at once, and pages past the end.
void check_against_reference(const QueryView& view, const std::vector<std::string>& queries,
                             const std::vector<std::string>& scope_texts) {
  // First, every reference row must map back through entry_of to its volume and entry, and
  // entry_size must equal the from-scratch sums.
  const std::vector<SearchRef> all = all_entries(view);
  for (const SearchRef& e : all) {
    const VolumeEntry ve = view.entry_of(e.global);
    ASSERT_EQ(ve, (VolumeEntry{e.volume, e.entry}));
    EXPECT_EQ(entry_size(view.snapshot(e.volume), view.layer(e.volume), e.entry), e.size) << e.path;
  }
  for (const std::string& scope_text : scope_texts) {
    // An empty scope text stands for no text, which resolves to the all scope.
    auto scope = resolve_path(view, scope_text.empty() ? std::nullopt : std::optional<std::string_view>(scope_text));
    ASSERT_TRUE(scope.has_value()) << scope_text << ": " << scope.error();
    RefScope ref_scope;
    if (!scope->is_all()) {
      // Building the reference scope from the resolved folder's path checks resolve_path and
      // in_scope together.
      ref_scope = {false, scope->volume,
                   entry_path(view.snapshot(scope->volume), view.layer(scope->volume), scope->folder)};
    }
    for (const std::string& q : queries) {
      for (SortKey key : all_keys) {
        for (bool desc : {false, true}) {
          for (bool files_only : {false, true}) {
            SCOPED_TRACE("scope '" + scope_text + "' query '" + q + "' key " +
                         std::to_string(static_cast<int>(key)) + (desc ? " desc" : " asc") +
                         (files_only ? " files" : ""));
            const std::vector<uint32_t> want = reference(all, q, ref_scope, key, desc, files_only);
            // Query, scope, key, direction, offset, limit and files_only; offset and limit are set
            // per page below.
            SearchRequest req{q, *scope, key, desc, 0, 0, files_only};
            const uint64_t n = want.size();
            // A first page, a middle page, and one across the end: {n-2, 5} with n = 10 gives rows
            // 8 and 9. Then the whole list with room to spare, pages at and past the end, and a
            // zero limit, which must return no rows.
            for (auto [offset, limit] : {std::pair<uint64_t, uint64_t>{0, 3}, {2, 4}, {n > 2 ? n - 2 : 0, 5},
                                         {0, n + 10}, {n, 3}, {n + 5, 3}, {1, 0}}) {
              req.offset = offset;
              req.limit = limit;
              const SearchPage page = run_search(view, req);
              // total counts every match, whatever the page.
              ASSERT_EQ(page.total, n) << "offset " << offset << " limit " << limit;
              EXPECT_EQ(page.offset, offset);
              EXPECT_EQ(page.generation, view.generation);
              // Both ends are clamped to n, so offsets past the end compare against an empty
              // slice.
              const size_t from = std::min<uint64_t>(offset, n);
              const size_t to = std::min<uint64_t>(n, offset + limit);
              const std::vector<uint32_t> slice(want.begin() + from, want.begin() + to);
              ASSERT_EQ(page.rows, slice) << "offset " << offset << " limit " << limit;
            }
          }
        }
      }
    }
  }
}

TEST(Search, MatchesTheReferenceOnEveryQueryKeyScopeAndPage) {
  const PublishedState state = fixture_state();
  const auto view = build_query_view(state);
  const std::vector<std::string> queries = {
      "", "a", "A", "txt", "report", "my doc", "café", "cafe", "CAFE\u0301", "STRASSE", "straße",
      "한글", "사진", "*.txt", "zzzz-none", std::string("a\0b", 3), std::string(1, '\0'), "aaa", ".",
  };
  const std::vector<std::string> scopes = {
      "", "/", "/home", "/home/user", "/home/user/media", "/home/user/added", "/home/user/added/inner",
      "/etc", "/Home", "/home/user/docs",
  };
  // Each query, including case variants, Unicode forms, NUL bytes and "*.txt", runs in each scope,
  // including layer-only folders and the case-variant "/Home".
  check_against_reference(*view, queries, scopes);
}

TEST(Search, ScopeCoveringOneVolumeYieldsOnlyItsEntries) {
  const auto view = build_query_view(fixture_state());
  // "/home/user/media/report.txt" lies in the nested volume, whose root is
  // also the folder "media" of "/home/"; the scope must not reach into "/home/".
  auto scope = resolve_path(*view, "/home/user/media");
  ASSERT_TRUE(scope);
  const SearchPage page = run_search(*view, {"report", *scope, SortKey::Name, false, 0, 100, false});
  // Files in "/" and "/home/" also contain "report", but only the nested volume's file lies in
  // scope.
  ASSERT_EQ(page.total, 1u);
  EXPECT_EQ(describe_entry(*view, page.rows[0]).path, "/home/user/media/report.txt");
}

TEST(Search, NameTiesComeInVolumeOrderInBothDirections) {
  const auto view = build_query_view(fixture_state());
  for (bool desc : {false, true}) {
    // "report.txt" also matches names such as "new report.txt"; only exact names are kept below.
    const SearchPage page =
        run_search(*view, {"report.txt", ResolvedScope::all(), SortKey::Name, desc, 0, 100, false});
    std::vector<std::string> paths;
    for (uint32_t id : page.rows) {
      const EntryDescription d = describe_entry(*view, id);
      if (d.name == "report.txt") paths.push_back(d.path);
    }
    // Equal names keep volume order in both directions.
    EXPECT_EQ(paths, (std::vector<std::string>{"/Home/report.txt", "/home/user/docs/report.txt",
                                               "/home/user/media/report.txt"}));
  }
}

// Two synthetic volumes large enough to be matched in parallel chunks, with
// a layer on one of them: the merge of two cursors and the page walk that
// skips through a long base order in parallel waves.
TEST(Search, LargeVolumesMatchTheReference) {
  PublishedState state;
  for (uint64_t seed : {1, 2}) {
    // 50,000 with the root: one chunk.
    auto s = testsupport::synthetic_snapshot(
        {.entries = seed == 1 ? 120'000u : 50'000u - 1, .seed = seed, .root = seed == 1 ? "/big/" : "/small/"});
    auto l = std::make_shared<Layer>(s->entry_count());
    if (seed == 1) {
      // A layer file plus a removed base subtree make the big volume merge a layer cursor with its
      // base order.
      add(*l, *s, root_entry, "zz quarterly report.txt", false, 77);
      EditTally tally;
      remove_subtree(*l, *s, EntryId{5}, tally);
    }
    state.views.push_back({s, l, seed});
  }
  const auto view = build_query_view(state);
  // The big volume has at least match_parallel_from entries and the small one has one fewer, so
  // both the parallel and the serial match run. "/big/" sorts first, so it is volume 0.
  ASSERT_GE(view->snapshot(0).entry_count(), match_parallel_from);
  ASSERT_EQ(view->snapshot(1).entry_count(), match_parallel_from - 1);
  const std::vector<SearchRef> all = all_entries(*view);
  for (const char* q : {"report", "quarterly", "img_0", "보고서", ""}) {
    for (SortKey key : all_keys) {
      for (bool desc : {false, true}) {
        for (int scope_kind : {0, 1}) {
          SCOPED_TRACE(std::string(q) + " key " + std::to_string(static_cast<int>(key)) + (desc ? " desc" : " asc") +
                       (scope_kind ? " scoped" : ""));
          ResolvedScope scope = ResolvedScope::all();
          RefScope ref_scope;
          if (scope_kind == 1) {
            // "/big" resolves to volume 0's root, whose path is "/big/".
            scope = *resolve_path(*view, "/big");
            ref_scope = {false, 0, "/big/"};
          }
          const std::vector<uint32_t> want = reference(all, q, ref_scope, key, desc, false);
          // Pages from the start, the middle and the last three matches; with no matches, all
          // three offsets are 0.
          for (uint64_t offset : {uint64_t{0}, want.size() / 2, want.size() > 3 ? want.size() - 3 : 0}) {
            const SearchPage page = run_search(*view, {q, scope, key, desc, offset, 100, false});
            ASSERT_EQ(page.total, want.size());
            const size_t to = std::min<size_t>(want.size(), offset + 100);
            ASSERT_EQ(page.rows, std::vector<uint32_t>(want.begin() + std::min<size_t>(offset, want.size()),
                                                       want.begin() + to))
                << "offset " << offset;
          }
        }
      }
    }
  }
}

// Pages deep into the merge of two volumes whose orders interleave (names,
// sizes, times) or follow each other (paths), with a large removed subtree
// and added entries, far past the first stretch of every list: the pages
// that pass over whole chunks by their counts must equal the reference.
TEST(Search, DeepPagesOverSeveralVolumesMatchTheReference) {
  PublishedState state;
  for (uint64_t seed : {3, 4}) {
    auto s = testsupport::synthetic_snapshot(
        {.entries = seed == 3 ? 90'000u : 70'000u, .seed = seed, .root = seed == 3 ? "/a/" : "/b/"});
    auto l = std::make_shared<Layer>(s->entry_count());
    if (seed == 3) {
      // The folder with the largest subtree below the root's children.
      EntryId big = root_entry;
      // Picks the first folder, by entry number, whose span from rank to subtree_end lies between
      // 5,000 and 30,000, so thousands of entries vanish at once.
      for (uint32_t e = 1; e < s->entry_count(); ++e) {
        if (s->entries[e].is_dir && s->subtree_end[e] - s->rank[e] > 5'000 &&
            s->subtree_end[e] - s->rank[e] < 30'000) {
          big = EntryId{e};
          break;
        }
      }
      ASSERT_NE(big, root_entry);
      EditTally tally;
      remove_subtree(*l, *s, big, tally);
    } else {
      std::vector<EntryId> folders;
      for (uint32_t e = 0; e < s->entry_count(); ++e) {
        if (s->entries[e].is_dir) folders.push_back(EntryId{e});
      }
      // 300 files go to folders[i * 37 mod count], named by i * 7919 mod 1000. The names never
      // repeat, since 919 shares no factor with 1000. Example: i = 2 goes to folders[74 mod count]
      // as "added 838.txt", size 2000, time 2 days after 1970.
      for (uint64_t i = 0; i < 300; ++i) {
        add(*l, *s, folders[i * 37 % folders.size()], "added " + std::to_string(i * 7919 % 1000) + ".txt",
            false, i * 1000, search_t1970 + i * day);
      }
    }
    state.views.push_back({s, l, seed});
  }
  const auto view = build_query_view(state);
  const std::vector<SearchRef> all = all_entries(*view);
  for (const char* q : {"", "e"}) {
    for (SortKey key : all_keys) {
      for (bool desc : {false, true}) {
        for (bool files_only : {false, true}) {
          SCOPED_TRACE(std::string("'") + q + "' key " + std::to_string(static_cast<int>(key)) +
                       (desc ? " desc" : " asc") + (files_only ? " files" : ""));
          const std::vector<uint32_t> want = reference(all, q, RefScope{}, key, desc, files_only);
          const uint64_t n = want.size();
          // All 300 added names contain "e", so n is at least 300 and n - 50 cannot wrap.
          for (uint64_t offset : {n / 9, n / 3, n / 2, n * 2 / 3, n - 50, n - 1}) {
            const SearchPage page = run_search(*view, {q, ResolvedScope::all(), key, desc, offset, 40, files_only});
            ASSERT_EQ(page.total, n);
            const size_t to = std::min<size_t>(n, offset + 40);
            ASSERT_EQ(page.rows, std::vector<uint32_t>(want.begin() + offset, want.begin() + to)) << "offset " << offset;
          }
        }
      }
    }
  }
}

// A page that asks for everything past an offset: offset + limit passes
// u64, and the matches lie beyond the order's first stretch.
TEST(Search, UnboundedLimitPastAnOffsetKeepsEveryMatch) {
  HandVolume v;
  // 70,000 names "0.a" to "69999.a" contain no "zz", so the three matches lie far past the start
  // of the name order.
  for (int i = 0; i < 70'000; ++i) v.file(0, std::to_string(i).append(".a"));
  v.file(0, "zz1");
  v.file(0, "zz2");
  v.file(0, "zz3");
  PublishedState state;
  state.views.push_back(Layer::create(snap(std::move(v))));
  const auto view = build_query_view(state);
  // Offset 1 with limit UINT64_MAX makes offset + limit wrap past u64; the page must still hold
  // both matches after the first.
  const SearchPage page = run_search(*view, {"zz", ResolvedScope::all(), SortKey::Name, false, 1, UINT64_MAX, false});
  ASSERT_EQ(page.total, 3u);
  ASSERT_EQ(page.rows.size(), 2u);
  EXPECT_EQ(describe_entry(*view, page.rows[0]).name, "zz2");
  EXPECT_EQ(describe_entry(*view, page.rows[1]).name, "zz3");
}

// ---- Name matching ----

TEST(MatchRange, FindsEachMatchingKeyOnceAtTheEdgesOfTheRegion) {
  HandVolume v;
  for (const char* name : {"aaa", "Data", "a_b", "my doc", "my_doc", "xa", "b", "za"}) v.file(0, name);
  const Snapshot s = build_snapshot(v.take(), 1);
  auto names = [&](const std::vector<uint32_t>& ids) {
    std::vector<std::string> out;
    // Names are sorted because match_range's own order is not under test.
    for (uint32_t id : ids) out.emplace_back(s.name(EntryId{id}));
    std::sort(out.begin(), out.end());
    return out;
  };
  const uint32_t n = s.entry_count();
  // Matching is against normalised keys, so "Data" contains "a"; "a_b" holds no "ab", and "my_doc"
  // does not contain "my doc".
  EXPECT_EQ(names(match_range(s, "a", 1, n)),
            (std::vector<std::string>{"Data", "a_b", "aaa", "xa", "za"}));
  EXPECT_EQ(names(match_range(s, "ab", 1, n)), std::vector<std::string>{});
  EXPECT_EQ(names(match_range(s, "my doc", 1, n)), std::vector<std::string>{"my doc"});
  // An empty range [3, 3) and a needle longer than any key give nothing; a nullopt needle below
  // returns every id of [2, 5) unfiltered.
  EXPECT_EQ(match_range(s, "a", 3, 3), std::vector<uint32_t>{});
  EXPECT_EQ(match_range(s, std::string(200, 'a'), 1, n), std::vector<uint32_t>{});
  EXPECT_EQ(match_range(s, std::nullopt, 2, 5), (std::vector<uint32_t>{2, 3, 4}));
  // Hits in the first key and in the last key of a range.
  for (uint32_t id = 1; id < n; ++id) {
    const std::string key(s.key(EntryId{id}));
    // One-entry ranges put the whole key, and then its first byte, at both edges of the region
    // searched.
    EXPECT_EQ(match_range(s, key, id, id + 1), std::vector<uint32_t>{id}) << key;
    EXPECT_EQ(match_range(s, key.substr(0, 1), id, id + 1), std::vector<uint32_t>{id}) << key;
  }
}

TEST(ByteSearcher, AgreesWithStringFindOnRandomText) {
  // Fixed seed, so the same 2,000 cases run each time.
  std::mt19937 rng(5);
  for (int round = 0; round < 2000; ++round) {
    std::string hay(rng() % 200, 'a');
    // Haystacks of up to 199 bytes from a, b, c and NUL, so matches can border NUL bytes; needles
    // are 1 to 5 bytes long.
    for (char& c : hay) c = "abc\0"[rng() % 4];
    std::string needle(1 + rng() % 5, 'a');
    for (char& c : needle) c = "abc"[rng() % 3];
    // A random start inside the haystack, or 0 when it is empty.
    const size_t from = hay.empty() ? 0 : rng() % hay.size();
    const ByteSearcher searcher(needle);
    const char* got = searcher.find(hay.data() + from, hay.data() + hay.size());
    const size_t want = hay.find(needle, from);
    // A null result must mean npos, and any other must give the same offset as std::string::find.
    ASSERT_EQ(got == nullptr ? std::string::npos : static_cast<size_t>(got - hay.data()), want)
        << hay << " / " << needle;
  }
}

}  // namespace
}  // namespace vorna::engine
