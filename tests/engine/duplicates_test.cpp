/*
 * Checks the duplicate finder and the largest-files query, first on small hand-built volumes and
 * then against brute-force references over large synthetic ones. duplicate_group_key and
 * DuplicateGrouper are tested directly. find_duplicates and largest_files run on QueryViews built
 * either by view_of from HandVolume trees or by build_query_view from large_state, whose layers
 * remove a subtree and add entries. Each reference function walks every base entry and every
 * layer-added entry of each volume, then filters and sorts them by the query's definition. Results
 * must match element for element, member order included.
 */
#include "engine/duplicates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "engine/engine.h"
#include "engine/largest.h"
#include "engine/query.h"
#include "tests/engine/hand_volume.h"
#include "tests/support/synthetic_index.h"

namespace vorna::engine {
namespace {

TEST(DuplicateGrouperTest, GroupKeys) {
  // A key is the decimal size, a colon, and each byte of the name as two lowercase hex digits. An
  // empty name leaves nothing after the colon, and bytes above 0x7f are encoded like any other.
  EXPECT_EQ(duplicate_group_key(1234, "abc"), "1234:616263");
  EXPECT_EQ(duplicate_group_key(0, ""), "0:");
  EXPECT_EQ(duplicate_group_key(7, "\xea\xb0\x80"), "7:eab080");
}

TEST(DuplicateGrouperTest, RunsCloseOnNameChangeAndKeepSizesOfTwoOrMore) {
  // The grouper is fed entries already ordered by name. For each name run it reports every size
  // that two or more entries share.
  DuplicateGrouper g;
  // A lone name yields nothing once the next name closes its run.
  g.add("a", 5, 1);
  // Sizes within one run need not arrive sorted: 11, 10, 10, 0, 0 still produce the size-0 group
  // before the size-10 group, and the lone 11 is dropped.
  g.add("readme.txt", 11, 2);
  g.add("readme.txt", 10, 3);
  g.add("readme.txt", 10, 4);
  g.add("readme.txt", 0, 5);
  g.add("readme.txt", 0, 6);
  // A longer name that begins with the previous one is a run of its own, so this size-10 entry
  // does not join ids 3 and 4.
  g.add("readme.txt2", 10, 7);
  g.add("z", 1, 8);
  g.add("z", 1, 9);
  const auto groups = g.finish();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].group_key, duplicate_group_key(0, "readme.txt"));
  EXPECT_EQ(groups[0].members, (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(groups[1].group_key, duplicate_group_key(10, "readme.txt"));
  EXPECT_EQ(groups[1].members, (std::vector<uint32_t>{3, 4}));
  // A literal key here pins the format itself, not just agreement with duplicate_group_key.
  EXPECT_EQ(groups[2].group_key, "1:7a");
  EXPECT_EQ(groups[2].members, (std::vector<uint32_t>{8, 9}));
  // finish on a grouper that was never fed returns no groups.
  EXPECT_TRUE(DuplicateGrouper().finish().empty());
}

}  // namespace
}  // namespace vorna::engine

namespace vorna::engine {
namespace {

// A view of hand-built volumes with empty layers.
std::shared_ptr<const QueryView> view_of(std::vector<CollectedVolume> volumes) {
  // Each volume takes the next id from 1 as both its volume id and its snapshot generation. The
  // state's generation ends one past the last, so an empty list gives generation 1 and no views.
  PublishedState state;
  uint32_t id = 1;
  for (CollectedVolume& v : volumes) {
    auto snapshot = std::make_shared<Snapshot>(build_snapshot(std::move(v), id));
    snapshot->generation = id++;
    state.views.push_back(Layer::create(std::move(snapshot)));
  }
  state.generation = id;
  return build_query_view(state);
}

std::vector<std::string> paths(const QueryView& view, const std::vector<uint32_t>& ids) {
  std::vector<std::string> out;
  // describe_entry turns each global id back into a full path, so member lists compare as readable
  // paths.
  for (uint32_t g : ids) out.push_back(describe_entry(view, g).path);
  return out;
}

TEST(FindDuplicatesTest, NamesAndKnownSizesOnly) {
  testing::HandVolume a("/a/");
  const uint32_t d = a.dir(0, "d");
  // Names match regardless of case: these three size-10 files group under the lower-case name,
  // while the size-11 readme.txt has no partner.
  a.file(0, "Readme.TXT", {.size = 10, .file_id = 2});
  a.file(d, "README.txt", {.size = 10, .file_id = 3});
  a.file(d, "readme.txt", {.size = 11, .file_id = 4});
  // Size 0 is a known size, so the two empty files form a group. The file named same has only a
  // folder as namesake and stays alone.
  a.file(0, "empty", {.size = 0, .file_id = 5});
  a.file(d, "empty", {.size = 0, .file_id = 6});
  a.file(0, "same", {.size = 0, .file_id = 7});
  a.dir(d, "same");                                         // a folder never joins
  a.file(0, "lost", {.size = unknown_u64, .file_id = 8});  // unknown sizes never
  a.file(d, "lost", {.size = unknown_u64, .file_id = 9});
  testing::HandVolume b("/b/");
  b.file(0, "README.TXT", {.size = 10, .file_id = 2});
  // b is passed first, yet the /a/ members come out ahead of /b/ below, so member order does not
  // follow the order volumes were handed to view_of.
  const auto view = view_of({b.take(), a.take()});
  const DuplicateGroups groups = find_duplicates(*view);
  ASSERT_EQ(groups.size(), 2u);
  // Groups are ordered by name, so the group of the two empty files precedes the readme group.
  EXPECT_EQ(groups[0].group_key, "0:656d707479");
  EXPECT_EQ(paths(*view, groups[0].members), (std::vector<std::string>{"/a/d/empty", "/a/empty"}));
  EXPECT_EQ(groups[1].group_key, duplicate_group_key(10, "readme.txt"));
  EXPECT_EQ(paths(*view, groups[1].members),
            (std::vector<std::string>{"/a/d/README.txt", "/a/Readme.TXT", "/b/README.TXT"}));
  // Computed once per view.
  EXPECT_EQ(&duplicate_groups(*view), &duplicate_groups(*view));
  // A view with no volumes yields no groups.
  EXPECT_TRUE(find_duplicates(*view_of({})).empty());
}

// The groups by their definition: every present file of known size, sorted
// by (name, size, volume, path key), runs of two or more.
DuplicateGroups reference_groups(const QueryView& view) {
  // One row per candidate file. The first four fields are the sort order find_duplicates must
  // reproduce, and global_id is what the groups hold.
  struct File {
    std::string_view name;
    uint64_t size;
    uint32_t volume;
    uint64_t path_key;
    uint32_t global_id;
  };
  std::vector<File> files;
  for (uint32_t v = 0; v < view.volume_count(); ++v) {
    const Snapshot& s = view.snapshot(v);
    const Layer& l = view.layer(v);
    // The cursor supplies path_key, the tie-break among files of equal name and size, from a
    // name-ascending ordering of this volume.
    const VolumeCursor keys(view, v, SortKey::Name, false);
    auto consider = [&](EntryId e) {
      // Entries that are not present and folders are skipped, and so are files whose size is not
      // known.
      if (!is_present(s, l, e) || entry_is_dir(s, l, e)) return;
      const EntrySize size = entry_size(s, l, e);
      if (size.state != SizeState::known) return;
      files.push_back({entry_normalized_name(s, l, e), size.size, v, keys.path_key(e), view.global_id(v, e)});
    };
    // Base entries are walked from index 1 and layer additions through layer_entry, so added files
    // group together with base files.
    for (uint32_t b = 1; b < s.entry_count(); ++b) consider(EntryId{b});
    for (uint32_t i = 0; i < l.added.size(); ++i) consider(layer_entry(i));
  }
  // Sorting by name and then size makes every equal (name, size) pair adjacent, so one linear scan
  // finds the runs.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
    return std::tie(a.name, a.size, a.volume, a.path_key) < std::tie(b.name, b.size, b.volume, b.path_key);
  });
  DuplicateGroups out;
  for (size_t i = 0; i < files.size();) {
    size_t j = i + 1;
    while (j < files.size() && files[j].name == files[i].name && files[j].size == files[i].size) ++j;
    // Runs of one are dropped. Each kept run becomes one group whose members stay in sort order.
    if (j - i >= 2) {
      DuplicateGroup& g = out.emplace_back();
      g.group_key = duplicate_group_key(files[i].size, files[i].name);
      for (size_t k = i; k < j; ++k) g.members.push_back(files[k].global_id);
    }
    i = j;
  }
  return out;
}

// Two volumes large enough for the pass to be cut into name ranges; the
// second's layer removes a subtree, adds files equal to base files (same
// name and size, so they join their groups) and new ones, and an added
// folder with files. With `second` off, the first volume alone with a
// removed subtree and nothing added.
PublishedState large_state(bool second) {
  PublishedState state;
  for (uint64_t seed : {5, 6}) {
    // With `second` off, only the seed-5 volume is built.
    if (seed == 6 && !second) break;
    auto s = testsupport::synthetic_snapshot(
        {.entries = seed == 5 ? 110'000u : 60'000u, .seed = seed, .root = seed == 5 ? "/p/" : "/q/"});
    // The layer is sized to the snapshot's entry count, and every edit below is made directly on
    // it before the view is built.
    auto l = std::make_shared<Layer>(s->entry_count());
    EditTally tally;
    // Entry 40's subtree is removed in both volumes, so its files must vanish from both results.
    remove_subtree(*l, *s, EntryId{40}, tally);
    // Each addition records the layer's added count first, then rolls the new entry's totals up
    // into its ancestors from that index.
    auto add = [&](EntryId parent, std::string_view name, uint64_t size, bool dir) {
      NewEntry n;
      n.name = name;
      n.size = size;
      n.is_dir = dir;
      n.allocated = 4096;
      const auto first = static_cast<uint32_t>(l->added.size());
      const EntryId e = add_entry(*l, parent, n, false, tally);
      roll_up_added(*l, *s, first, e, parent);
      return e;
    };
    if (seed == 6) {
      // Every 97th base entry is tried until 400 additions exist. Folders and entries already
      // removed are skipped.
      for (uint32_t b = 1; b < s->entry_count() && l->added.size() < 400; b += 97) {
        if (s->entries[b].is_dir || l->is_removed(EntryId{b})) continue;
        // The count is read before the add. Additions 0, 3, 6 and so on get size 123, and the rest
        // copy their base file's size and so join that file's group.
        const uint64_t size = l->added.size() % 3 == 0 ? 123 : s->objects[to_index(s->entries[b].object)].size;
        // Odd counts place the copy under the root and even ones beside the base file, so groups
        // span folders.
        add(l->added.size() % 2 ? root_entry : s->entries[b].parent, s->name(EntryId{b}), size, false);
      }
      const EntryId folder = add(root_entry, "added folder", 0, true);
      // Thirty files, f0 to f29, with sizes cycling 0, 1000, ..., 6000 every seven files.
      for (uint64_t i = 0; i < 30; ++i) add(folder, "f" + std::to_string(i), i % 7 * 1000, false);
    }
    // The volume view's generation is its seed.
    state.views.push_back({s, l, seed});
  }
  return state;
}

TEST(FindDuplicatesTest, LargeViewsMatchTheReference) {
  for (bool second : {false, true}) {
    SCOPED_TRACE(second ? "two volumes with layers" : "one volume");
    const auto view = build_query_view(large_state(second));
    const DuplicateGroups want = reference_groups(*view);
    const DuplicateGroups got = find_duplicates(*view);
    // More than a hundred expected groups keeps the comparison from passing on a trivially small
    // result.
    ASSERT_GT(want.size(), 100u);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i].group_key, want[i].group_key) << i;
      // Members must match in order, not only as sets.
      ASSERT_EQ(got[i].members, want[i].members) << want[i].group_key;
    }
  }
}

// Folders small and large (answered from their own entries or by the walk
// in size order), a folder the layer added, and the whole index, against
// every file in scope sorted by (unknown last, size descending, volume,
// path key).
TEST(LargestFilesTest, ScopesMatchTheReference) {
  const auto view = build_query_view(large_state(true));
  // Folders are named by entry, not by path: synthetic folders may share
  // a name with a sibling.
  std::vector<std::pair<std::string, ResolvedScope>> scopes = {{"all", ResolvedScope::all()},
                                                               {"added", *resolve_path(*view, "/q/added folder")}};
  for (uint32_t v = 0; v < view->volume_count(); ++v) {
    const Snapshot& s = view->snapshot(v);
    // Folders with subtrees of about 10, 300, 3000 and 30000 entries.
    for (uint32_t want : {10u, 300u, 3000u, 30000u}) {
      for (uint32_t e = 1; e < s.entry_count(); ++e) {
        // rank and subtree_end bound a folder's subtree, so their difference is its size. The
        // first folder in [want, 2*want) that the layer has not removed is taken for each band.
        const uint32_t range = s.subtree_end[e] - s.rank[e];
        if (s.entries[e].is_dir && range >= want && range < want * 2 && !view->layer(v).is_removed(EntryId{e})) {
          scopes.push_back({std::to_string(v) + "/" + std::to_string(range),
                            {ResolvedScope::Kind::Folder, v, EntryId{e}, s.rank[e] + 1, s.subtree_end[e]}});
          break;
        }
      }
    }
  }
  // all and added, plus four bands in each of the two volumes, make ten. A band with no matching
  // folder would fail here.
  ASSERT_EQ(scopes.size(), 10u);
  for (const auto& [text, scope_value] : scopes) {
    const ResolvedScope* scope = &scope_value;
    struct File {
      bool unknown;
      uint64_t size;
      uint32_t volume;
      uint64_t path_key;
      uint32_t global_id;
    };
    std::vector<File> files;
    for (uint32_t v = 0; v < view->volume_count(); ++v) {
      const Snapshot& s = view->snapshot(v);
      const Layer& l = view->layer(v);
      // Here path_key comes from a size-descending cursor, the order largest_files uses to break
      // ties.
      const VolumeCursor keys(*view, v, SortKey::Size, true);
      auto consider = [&](EntryId e) {
        // Unlike the duplicate reference, files of unknown size are kept. They sort after every
        // known size.
        if (!is_present(s, l, e) || entry_is_dir(s, l, e) || !in_scope(*view, v, e, *scope)) return;
        const EntrySize size = entry_size(s, l, e);
        files.push_back({size.state == SizeState::unknown, size.size, v, keys.path_key(e), view->global_id(v, e)});
      };
      for (uint32_t b = 1; b < s.entry_count(); ++b) consider(EntryId{b});
      for (uint32_t i = 0; i < l.added.size(); ++i) consider(layer_entry(i));
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
      // Known sizes come first, larger first, then ties are broken by volume and path key.
      if (a.unknown != b.unknown) return b.unknown;
      if (a.size != b.size) return a.size > b.size;
      return std::tie(a.volume, a.path_key) < std::tie(b.volume, b.path_key);
    });
    // The three limits check the cut at a single entry, a short list and a long one.
    for (uint64_t limit : {uint64_t{1}, uint64_t{25}, uint64_t{5000}}) {
      SCOPED_TRACE("scope '" + text + "' limit " + std::to_string(limit));
      std::vector<uint32_t> want;
      for (size_t i = 0; i < files.size() && i < limit; ++i) want.push_back(files[i].global_id);
      ASSERT_EQ(largest_files(*view, *scope, limit), want);
    }
  }
}

TEST(LargestFilesTest, LimitZeroYieldsNothing) {
  testing::HandVolume a("/a/");
  a.file(0, "x", {.size = 10, .file_id = 2});
  // Two equal sizes: with limit 1, x wins the tie by path key.
  a.file(0, "y", {.size = 10, .file_id = 3});
  const auto view = view_of({a.take()});
  // A limit of zero returns nothing even though files exist.
  EXPECT_TRUE(largest_files(*view, ResolvedScope::all(), 0).empty());
  EXPECT_EQ(paths(*view, largest_files(*view, ResolvedScope::all(), 1)), std::vector<std::string>{"/a/x"});
  // A view with no volumes yields nothing at any limit.
  EXPECT_TRUE(largest_files(*view_of({}), ResolvedScope::all(), 5).empty());
}

}  // namespace
}  // namespace vorna::engine
