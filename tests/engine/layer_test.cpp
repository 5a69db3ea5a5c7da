/*
 * Builds volumes from hand-written Node trees and checks that a Layer of edits over a Snapshot
 * reads exactly as a freshly built snapshot of the edited tree would. collect_tree turns a tree
 * into the per-folder batches that build_snapshot takes, and add_subtree replays an import onto a
 * layer. dump reads every present entry through the query functions, sorted by name, so two
 * volumes compare as strings whatever ids they use. expect_counts_consistent rechecks the layer's
 * cached counts against its bitmap and added list. The other tests pin down lookup, lossy names,
 * child and depth order, repeated removal, hard-link lists and memory accounting.
 */
#include "engine/layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/snapshot.h"

namespace vorna::engine {
namespace {

// A hand-made tree, turned into the batches a collection would return.
struct Node {
  std::string name;
  bool dir = false;
  uint64_t size = 0;
  uint64_t allocated = 0;
  uint64_t mtime = 1;
  // Read only for folders; file() leaves it empty.
  std::vector<Node> kids;
  FolderStatus status = FolderStatus::ok;  // folders: how their read went
  std::string raw = {};                    // on-disk bytes when `name` is their lossy form
};

// Files get 4096 allocated bytes unless told otherwise; pass unknown_u64 to exercise the
// unknown-allocation count. The status stays ok and raw stays empty, so the name is never lossy.
Node file(std::string name, uint64_t size, uint64_t allocated = 4096, uint64_t mtime = 1) {
  return Node{std::move(name), false, size, allocated, mtime, {}, FolderStatus::ok};
}
// Folders carry no size or allocation of their own; status is the result of reading the folder,
// which collect_tree puts on its batch and as_new turns into a flag.
Node dir(std::string name, std::vector<Node> kids, uint64_t mtime = 1,
         FolderStatus status = FolderStatus::ok) {
  return Node{std::move(name), true, 0, 0, mtime, std::move(kids), status};
}

// Lays the tree out breadth first: a folder gets the next id when its entry is written and its
// batch is queued, so batches come out in id order. For base_tree the root batch (folder 0) lists
// docs=1, pics=2, keep=3 and top.txt; then docs' batch gives sub the id 4, and the batches follow
// as 0, 1, 2, 3, 4.
CollectedVolume collect_tree(const std::string& root, const std::vector<Node>& top,
                             FolderStatus root_status = FolderStatus::ok) {
  CollectedVolume v;
  v.root = root;
  // Id 0 belongs to the root, whose batch is the first one queued.
  v.folder_count = 1;
  struct Pending {
    uint32_t folder_id;
    const std::vector<Node>* kids;
    FolderStatus status;
  };
  // Pending keeps a pointer to a kids vector; it stays valid because the tree is const and
  // outlives the loop.
  std::deque<Pending> queue{{0, &top, root_status}};
  while (!queue.empty()) {
    // Copied, not referenced, since pop_front destroys the front element.
    const Pending p = queue.front();
    queue.pop_front();
    FolderBatch batch;
    batch.folder_id = p.folder_id;
    batch.status = p.status;
    for (const Node& n : *p.kids) {
      CollectedEntry e;
      // All names of a batch live in one string; an entry keeps its offset and length into it.
      e.name_offset = static_cast<uint32_t>(batch.names.size());
      e.name_len = static_cast<uint32_t>(n.name.size());
      batch.names += n.name;
      if (!n.raw.empty()) {
        e.lossy_name = 1;
        // The raw record names the entry by its index in the batch, which is entries.size() before
        // the push_back below, then gives the offset and length of its bytes in raw_names.
        batch.raw.push_back({static_cast<uint32_t>(batch.entries.size()),
                             static_cast<uint32_t>(batch.raw_names.size()),
                             static_cast<uint32_t>(n.raw.size())});
        batch.raw_names += n.raw;
      }
      e.is_dir = n.dir;
      e.attributes = n.dir ? attr_directory : 0;
      e.mtime = n.mtime;
      // A folder's own size and allocation are zero even if the Node holds values.
      e.size = n.dir ? 0 : n.size;
      e.allocated = n.dir ? 0 : n.allocated;
      if (n.dir) {
        // Ids follow discovery order, which is also queue order, so folder ids and batch order
        // agree.
        e.folder_id = v.folder_count++;
        queue.push_back({e.folder_id, &n.kids, n.status});
      }
      batch.entries.push_back(e);
    }
    v.batches.push_back(std::move(batch));
  }
  return v;
}

// Every snapshot here has the root "/vol/", which is the name the root entry reports.
std::shared_ptr<const Snapshot> snapshot_of(const std::vector<Node>& top) {
  return std::make_shared<const Snapshot>(build_snapshot(collect_tree("/vol/", top), 1));
}

// Mirrors collect_tree's field mapping so that an added entry reads like a collected one; a
// folder's read status becomes entry_read_denied or entry_read_failed. Raw bytes are not carried
// over, so lossy names are set up by hand.
NewEntry as_new(const Node& n) {
  NewEntry e;
  e.name = n.name;
  e.is_dir = n.dir;
  e.size = n.dir ? 0 : n.size;
  e.allocated = n.dir ? 0 : n.allocated;
  e.mtime = n.mtime;
  e.attributes = n.dir ? attr_directory : 0;
  e.flags = n.status == FolderStatus::denied ? entry_read_denied
            : n.status == FolderStatus::error ? entry_read_failed
                                              : 0;
  return e;
}

// Adds `n` and everything below it under `parent` the way an import does:
// entries first, then one roll-up.
EntryId add_subtree(Layer& l, const Snapshot& s, EntryId parent, const Node& n, EditTally& t) {
  // The size of l.added before the first add marks where this subtree's added entries begin; it is
  // handed to roll_up_added together with top and parent.
  const uint32_t first = static_cast<uint32_t>(l.added.size());
  const EntryId top = add_entry(l, parent, as_new(n), true, t);
  // Each folder's children are added after the folder itself, since add_entry needs the parent's
  // id; sibling order does not matter because dump sorts children by name.
  std::vector<std::pair<EntryId, const Node*>> stack{{top, &n}};
  while (!stack.empty()) {
    auto [at, node] = stack.back();
    stack.pop_back();
    for (const Node& k : node->kids) {
      const EntryId id = add_entry(l, at, as_new(k), true, t);
      if (k.dir) stack.push_back({id, &k});
    }
  }
  roll_up_added(l, s, first, top, parent);
  return top;
}

// EXPECT rather than ASSERT: a missing path is reported with its text, and root_entry is returned
// so the test can go on.
EntryId must_find(const Snapshot& s, const Layer& l, std::string_view path) {
  const auto id = lookup_path(s, l, path);
  EXPECT_TRUE(id.has_value()) << path;
  return id.value_or(root_entry);
}

// Everything a query can read of a volume, one line per present entry in
// path order (children sorted by name), so that two volumes that read the
// same compare equal whatever their ids.
std::string dump(const Snapshot& s, const Layer& l) {
  // Depth-first walk with an explicit stack that prints an entry before anything under it.
  std::ostringstream out;
  std::vector<EntryId> stack{root_entry};
  while (!stack.empty()) {
    const EntryId e = stack.back();
    stack.pop_back();
    const std::string rel = entry_rel_path(s, l, e);
    const EntryMetadata m = entry_metadata(s, l, e);
    // int() makes the flags print as a number even if their type is a char-sized integer.
    out << '[' << rel << "] dir=" << entry_is_dir(s, l, e) << " flags=" << int(entry_flags(s, l, e))
        << " size=" << m.size << " alloc=" << m.allocated << " mtime=" << m.mtime
        << " attr=" << m.attributes;
    if (entry_is_dir(s, l, e)) {
      const FolderAggregate a = folder_aggregate(s, l, e);
      // All eight aggregate counters in a fixed order, so any difference in sums shows up in the
      // string.
      out << " agg=" << a.size << ',' << a.allocated << ',' << a.allocated_unknown_files << ','
          << a.files << ',' << a.dirs << ',' << a.zero_files << ',' << a.unreadable_dirs << ','
          << a.size_unknown_files;
    }
    out << '\n';
    // Every listed path resolves back to its entry.
    if (e != root_entry) {
      EXPECT_EQ(lookup_path(s, l, rel), std::optional<EntryId>(e)) << rel;
    }
    std::vector<EntryId> kids = list_children(s, l, e);
    std::sort(kids.begin(), kids.end(), [&](EntryId a, EntryId b) {
      return entry_name(s, l, a) > entry_name(s, l, b);  // popped in ascending order
    });
    // Pushed after the folder's own line is written, so each folder comes before its subtree in
    // the output.
    stack.insert(stack.end(), kids.begin(), kids.end());
  }
  return out.str();
}

// Counts that must hold after any sequence of edits.
void expect_counts_consistent(const Layer& l) {
  uint32_t dead = 0;
  // removed is a bitmap of 64-bit words, one bit per base entry; dead_count must equal its set
  // bits. __builtin_popcountll is a GCC and Clang builtin.
  for (uint64_t w : l.removed) dead += static_cast<uint32_t>(__builtin_popcountll(w));
  uint32_t live = 0;
  // live_added must equal the number of added entries still alive; dead added entries stay in the
  // list with alive cleared.
  for (const AddedEntry& a : l.added) live += a.alive;
  EXPECT_EQ(l.dead_count, dead);
  EXPECT_EQ(l.live_added, live);
}

// Gives several aggregate counters something to count: b.txt has size 0, deep.bin an unknown
// allocation, odd.bin an unknown size, and keep is an empty folder.
const std::vector<Node> base_tree() {
  return {
      dir("docs", {file("a.txt", 10), file("b.txt", 0),
                   dir("sub", {file("deep.bin", 100, unknown_u64), file("odd.bin", unknown_u64)})}),
      dir("pics", {file("p1.jpg", 500)}),
      dir("keep", {}),
      file("top.txt", 7),
  };
}

// Applies every kind of edit to one layer, then compares it through dump with an empty layer over
// a snapshot of the tree the edits should give. add_entry leaves the sums alone, so each single
// add is followed by add_totals with the entry's contribution. remove_subtree and add_subtree
// settle their own sums.
TEST(LayerTest, EditedLayerReadsLikeAFreshSnapshotOfTheChangedTree) {
  const auto s = snapshot_of(base_tree());
  // Copies the layer out of the view returned by Layer::create so that it can be edited.
  Layer l = *Layer::create(s).layer;
  EditTally t;

  // b.txt and pics/ vanish; top.txt grows (a changed file is replaced).
  remove_subtree(l, *s, must_find(*s, l, "docs/b.txt"), t);
  remove_subtree(l, *s, must_find(*s, l, "pics"), t);
  remove_subtree(l, *s, must_find(*s, l, "top.txt"), t);
  const Node top2 = file("top.txt", 70, 8192, 5);
  add_entry(l, root_entry, as_new(top2), true, t);
  // Looked up again after the add, so the contribution is read from the new entry.
  add_totals(l, *s, root_entry, entry_contribution(*s, l, must_find(*s, l, "top.txt")), +1);
  // A new file in a base folder, whose own time changed.
  const Node c = file("c.txt", 33, 4096, 3);
  const EntryId docs = must_find(*s, l, "docs");
  add_entry(l, docs, as_new(c), true, t);
  add_totals(l, *s, docs, entry_contribution(*s, l, must_find(*s, l, "docs/c.txt")), +1);
  // The three fields are mtime, attributes and flags: docs must now read with mtime 9, as the
  // expected tree gives it.
  set_meta_override(l, *s, docs, {9, attr_directory, 0});
  // docs/sub moves to docs/moved: removed, then added back as a copy.
  remove_subtree(l, *s, must_find(*s, l, "docs/sub"), t);
  const Node moved =
      dir("moved", {file("deep.bin", 100, unknown_u64), file("odd.bin", unknown_u64)});
  // A move is a removal plus a fresh copy under the new name, so every entry of the copy is a new
  // layer entry.
  add_subtree(l, *s, docs, moved, t);
  // A new subtree with a refused folder, then one more file deep inside it.
  const Node fresh = dir("new", {file("n1.txt", 5), dir("inner", {file("n2", unknown_u64)}),
                                 dir("shut", {}, 1, FolderStatus::denied)});
  // shut gets entry_read_denied through as_new, matching its denied batch in the expected
  // snapshot.
  add_subtree(l, *s, root_entry, fresh, t);
  const EntryId inner = must_find(*s, l, "new/inner");
  add_entry(l, inner, as_new(file("late.txt", 9)), true, t);
  add_totals(l, *s, inner, entry_contribution(*s, l, must_find(*s, l, "new/inner/late.txt")), +1);
  // keep/ can no longer be read.
  const EntryId keep = must_find(*s, l, "keep");
  set_meta_override(l, *s, keep, {1, attr_directory, entry_read_denied});
  // An override that marks keep denied changes no sums, so the one unreadable folder that a denied
  // batch counts in a fresh snapshot is added to keep with add_totals.
  FolderAggregate one_unreadable{};
  one_unreadable.unreadable_dirs = 1;
  add_totals(l, *s, keep, one_unreadable, +1);

  const std::vector<Node> changed = {
      dir("docs", {file("a.txt", 10), file("c.txt", 33, 4096, 3), moved}, 9),
      dir("keep", {}, 1, FolderStatus::denied),
      fresh,
      file("top.txt", 70, 8192, 5),
  };
  std::vector<Node> changed_with_late = changed;
  // changed[2] is new, and its kids[1] is inner, which gained late.txt after its add_subtree.
  changed_with_late[2].kids[1].kids.push_back(file("late.txt", 9));
  const auto expected = snapshot_of(changed_with_late);
  // The reference side: a snapshot of the changed tree read through a layer with no edits.
  const Layer empty = *Layer::create(expected).layer;

  EXPECT_EQ(dump(*s, l), dump(*expected, empty));
  expect_counts_consistent(l);
  // b.txt, pics, p1.jpg, top.txt, sub, deep.bin, odd.bin.
  EXPECT_EQ(t.removed_nodes, 7u);
  // All seven are base entries, so each one sets one bit of the removal bitmap.
  EXPECT_EQ(l.dead_count, 7u);
  // Each add is counted once in the tally and appended once to added.
  EXPECT_EQ(t.added_nodes, l.added.size());
}

// One bit per base entry, the root included. 0 files give 1 entry and 1 word; 63 files give 64
// entries and still 1 word; 64 files give 65 entries and need 2 words.
TEST(LayerTest, RemovalBitmapHasOneBitPerBaseEntry) {
  struct Row {
    size_t files;  // below the root
    size_t words;
  };
  for (const Row r : {Row{0, 1}, Row{63, 1}, Row{64, 2}}) {
    SCOPED_TRACE(r.files);
    std::vector<Node> top;
    for (size_t i = 0; i < r.files; ++i) top.push_back(file(std::to_string(i) + ".f", 1));
    const auto view = Layer::create(snapshot_of(top));
    EXPECT_EQ(view.layer->removed.size(), r.words);
    EXPECT_TRUE(std::all_of(view.layer->removed.begin(), view.layer->removed.end(),
                            [](uint64_t w) { return w == 0; }));
    // A fresh view has the snapshot's generation, no dead or added entries and nothing to compact.
    EXPECT_EQ(view.generation, view.snapshot->generation);
    EXPECT_EQ(view.layer->dead_count + view.layer->live_added, 0u);
    EXPECT_FALSE(view.layer->needs_compaction);
  }
}

TEST(LayerTest, LookupPathPrefersTheExactNameAndSkipsWhatIsGone) {
  const auto s = snapshot_of({
      dir("Docs", {file("x", 1)}),
      dir("docs", {file("y", 1)}),
      dir("Music", {dir("Live", {file("a", 1)})}),
      file("gone", 1),
      file("back\\slash", 1),
  });
  Layer l = *Layer::create(s).layer;
  EditTally t;
  remove_subtree(l, *s, must_find(*s, l, "gone"), t);
  // ghost is added and at once removed, leaving a dead layer entry that lookup must skip.
  const EntryId dead = add_entry(l, root_entry, as_new(file("ghost", 1)), false, t);
  remove_subtree(l, *s, dead, t);
  // A layer entry with a non-ASCII name, to be found by a path with different case.
  add_entry(l, must_find(*s, l, "Music/Live"), as_new(file("Añadido", 1)), false, t);

  struct Row {
    const char* path;
    const char* found;  // entry_rel_path of the result; nullptr for none
  };
  // Empty parts from repeated or edge slashes are dropped, so "///" is the root. "." and ".." are
  // plain names that match nothing, and a backslash is an ordinary character in the default style.
  // "DOCS" resolves to Docs, and "DOCS/y" fails because the walk goes on only inside Docs, which
  // holds x, not y.
  const Row rows[] = {
      {"", ""},
      {"///", ""},
      {"Docs/x", "Docs/x"},
      {"docs/y", "docs/y"},
      {"DOCS", "Docs"},  // no exact match: the first by normalised name
      {"DOCS/y", nullptr},
      {"/music//LIVE/a/", "Music/Live/a"},
      {"music/live/AÑADIDO", "Music/Live/Añadido"},
      {"gone", nullptr},
      {"ghost", nullptr},
      {"Docs/x/more", nullptr},
      {".", nullptr},
      {"Docs/../docs", nullptr},
      {"back\\slash", "back\\slash"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    const auto id = lookup_path(*s, l, r.path);
    if (r.found == nullptr) {
      EXPECT_FALSE(id.has_value());
    } else {
      ASSERT_TRUE(id.has_value());
      EXPECT_EQ(entry_rel_path(*s, l, *id), r.found);
    }
  }
  // The windows dialect splits at backslashes and joins with them.
  const auto live = lookup_path(*s, l, "music\\live/a", PathStyle::windows);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(entry_rel_path(*s, l, *live, PathStyle::windows), "Music\\Live\\a");
}

TEST(LayerTest, LossyNamesAreFoundAndJoinedByTheirDiskBytes) {
  const std::string shown = "a\xEF\xBF\xBD";  // "a" and U+FFFD
  // Both files show the same name but differ in their bytes on disk; folder d is lossy too.
  Node first = file(shown, 1), second = file(shown, 2);
  first.raw = "a\xFF";
  second.raw = "a\xFE";
  Node folder = dir("d\xEF\xBF\xBD", {file("f", 3)});
  folder.raw = "d\xFF";
  const auto s = snapshot_of({first, second, folder});
  Layer l = *Layer::create(s).layer;
  EditTally t;
  // as_new carries no raw bytes, so the lossy name and its flag are set by hand.
  NewEntry added = as_new(file(shown, 4));
  added.name = shown;
  added.raw_name = "b\xFF";
  added.flags = entry_lossy_name;
  // The parent is found by its disk bytes.
  const EntryId b = add_entry(l, must_find(*s, l, "d\xFF"), added, false, t);

  const EntryId a1 = must_find(*s, l, "a\xFF"), a2 = must_find(*s, l, "a\xFE");
  // Lookup by disk bytes tells the two files apart, and each keeps its own size.
  EXPECT_NE(a1, a2);
  EXPECT_EQ(entry_metadata(*s, l, a1).size, 1u);
  EXPECT_EQ(entry_metadata(*s, l, a2).size, 2u);
  EXPECT_EQ(entry_name(*s, l, a2), shown);
  EXPECT_EQ(entry_disk_name(*s, l, a2), "a\xFE");
  EXPECT_TRUE(lookup_path(*s, l, shown).has_value());  // the shown form still finds one

  // Disk paths join the raw bytes of each part, while display paths join the shown names.
  EXPECT_EQ(lookup_path(*s, l, "d\xFF/b\xFF"), std::optional<EntryId>(b));
  EXPECT_EQ(entry_disk_rel_path(*s, l, b), "d\xFF/b\xFF");
  EXPECT_EQ(entry_rel_path(*s, l, b), "d\xEF\xBF\xBD/" + shown);
  EXPECT_EQ(entry_disk_rel_path(*s, l, must_find(*s, l, "d\xFF/f")), "d\xFF/f");
}

// Base children come first in their stored order (b, a, c, with b removed), then layer entries in
// the order they were added. The re-added b is listed once, and lookup returns the new one.
TEST(LayerTest, ChildrenListBaseFirstAndAReAddedNameOnce) {
  const auto s = snapshot_of({dir("d", {file("b", 1), file("a", 1), file("c", 1)})});
  Layer l = *Layer::create(s).layer;
  EditTally t;
  const EntryId d = must_find(*s, l, "d");
  remove_subtree(l, *s, must_find(*s, l, "d/b"), t);
  const EntryId b2 = add_entry(l, d, as_new(file("b", 2)), false, t);
  const EntryId z = add_entry(l, d, as_new(file("0z", 1)), false, t);

  std::vector<std::string> names;
  for (EntryId c : list_children(*s, l, d)) names.emplace_back(entry_name(*s, l, c));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "b", "0z"}));
  EXPECT_EQ(lookup_path(*s, l, "d/b"), std::optional<EntryId>(b2));
  // A file has no children.
  EXPECT_TRUE(list_children(*s, l, z).empty());

  EXPECT_EQ(entry_rel_path(*s, l, root_entry), "");
  EXPECT_EQ(entry_rel_path(*s, l, d), "d");
  // The root's name is the volume root string, but its normalised name is empty.
  EXPECT_EQ(entry_name(*s, l, root_entry), "/vol/");
  EXPECT_EQ(entry_normalized_name(*s, l, root_entry), "");
  // An added entry's normalised name is normalized() of its display name.
  EXPECT_EQ(entry_normalized_name(*s, l, add_entry(l, d, as_new(file("ÀB", 1)), false, t)),
            normalized("ÀB"));
}

// Shallower entries sort first; at equal depth, base entries come before layer entries.
TEST(LayerTest, DepthOrderPutsShallowFirstThenBaseBeforeLayer) {
  const auto s = snapshot_of({dir("d", {file("f", 1)}), file("g", 1)});
  Layer l = *Layer::create(s).layer;
  EditTally t;
  const EntryId d = must_find(*s, l, "d"), f = must_find(*s, l, "d/f"), g = must_find(*s, l, "g");
  const EntryId top = add_entry(l, root_entry, as_new(file("h", 1)), false, t);
  const EntryId deep = add_entry(l, d, as_new(file("i", 1)), false, t);

  std::vector<EntryId> ids{deep, top, f, g, root_entry, d};
  std::sort(ids.begin(), ids.end(),
            [&](EntryId a, EntryId b) { return depth_order(*s, l, a, b); });
  // At equal depth, base entries sort by id; min and max keep the expectation independent of which
  // of d and g got the lower id.
  const EntryId first_top = std::min(d, g), second_top = std::max(d, g);
  EXPECT_EQ(ids, (std::vector<EntryId>{root_entry, first_top, second_top, top, f, deep}));
}

// late was added under d and its totals were added by hand, so removing d must take late's sum
// away as well.
TEST(LayerTest, RemovingTwiceChangesNothingButStillReachesAddedChildren) {
  const auto s = snapshot_of({dir("d", {file("f", 4)}), file("g", 1)});
  Layer l = *Layer::create(s).layer;
  EditTally t;
  const EntryId d = must_find(*s, l, "d");
  const EntryId late = add_entry(l, d, as_new(file("late", 6)), false, t);
  add_totals(l, *s, d, entry_contribution(*s, l, late), +1);

  remove_subtree(l, *s, d, t);
  // dead_count counts base bits only, those of d and f; late is a layer entry and leaves
  // live_added at 0.
  EXPECT_EQ(l.dead_count, 2u);
  EXPECT_EQ(l.live_added, 0u);
  // Only g remains under the root: size 1, one file.
  EXPECT_EQ(folder_aggregate(*s, l, root_entry).size, 1u);
  EXPECT_EQ(folder_aggregate(*s, l, root_entry).files, 1u);

  // A child added below the removed folder afterwards (a stale edit) is still
  // taken down by a second removal, which touches no count or sum.
  const EntryId stray = add_entry(l, d, as_new(file("stray", 1)), false, t);
  const FolderAggregate before = folder_aggregate(*s, l, root_entry);
  const uint64_t removed_before = t.removed_nodes;
  remove_subtree(l, *s, d, t);
  EXPECT_FALSE(is_present(*s, l, stray));
  // The tally still counts stray, while the layer's dead count and the sums stay where they were.
  EXPECT_EQ(t.removed_nodes, removed_before + 1);
  EXPECT_EQ(l.dead_count, 2u);
  const FolderAggregate after = folder_aggregate(*s, l, root_entry);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.files, before.files);
  EXPECT_EQ(after.dirs, before.dirs);

  // A dead layer entry: nothing at all.
  const Layer frozen = l;
  remove_subtree(l, *s, late, t);
  EXPECT_EQ(l.size_deltas.size(), frozen.size_deltas.size());
  EXPECT_EQ(l.live_added, frozen.live_added);
  expect_counts_consistent(l);
}

// dump ignores ids, so a removed folder added back as new layer entries must read exactly as
// before, sums included.
TEST(LayerTest, RemovingAndAddingBackRestoresTheSums) {
  const auto s = snapshot_of(base_tree());
  const Layer original = *Layer::create(s).layer;
  const std::string before = dump(*s, original);
  // Layer copies by value: edits on l leave original untouched, as the last checks confirm.
  Layer l = original;
  EditTally t;
  const EntryId docs = must_find(*s, l, "docs");
  remove_subtree(l, *s, docs, t);
  add_subtree(l, *s, root_entry, base_tree()[0], t);
  EXPECT_EQ(dump(*s, l), before);
  // The copy was edited, never the layer it came from.
  EXPECT_EQ(original.dead_count, 0u);
  EXPECT_TRUE(original.added.empty());
  EXPECT_EQ(dump(*s, original), before);
}

// links lists every added file by its file_id whatever bool is passed to add_entry. Only an add
// passing true puts the entry in the tally's link_candidates, and a folder with the same file_id
// appears in neither.
TEST(LayerTest, HardLinkCandidatesAreListedByFileId) {
  const auto s = snapshot_of({});
  Layer l = *Layer::create(s).layer;
  EditTally t;
  const Node fa = file("a", 1), fd = dir("d", {});
  NewEntry a = as_new(fa);
  a.file_id = 42;
  NewEntry folder = as_new(fd);
  folder.file_id = 42;
  const EntryId ia = add_entry(l, root_entry, a, true, t);
  a.name = "b";
  const EntryId ib = add_entry(l, root_entry, a, false, t);
  add_entry(l, root_entry, folder, true, t);
  // links is keyed by file id and holds added indices in the order they were added.
  EXPECT_EQ(l.links.at(42), (std::vector<uint32_t>{added_index(ia), added_index(ib)}));
  EXPECT_EQ(t.link_candidates, std::vector<uint32_t>{added_index(ia)});
}

// An id beyond the base entries of a root and one file, and an added index in a layer with no
// additions, both throw std::logic_error.
TEST(LayerTest, OutOfRangeIdsAreFaults) {
  const auto s = snapshot_of({file("f", 1)});
  const VolumeView view = Layer::create(s);
  const Layer& l = *view.layer;
  EXPECT_THROW((void)entry_name(*s, l, EntryId{2}), std::logic_error);
  EXPECT_THROW((void)entry_name(*s, l, layer_entry(0)), std::logic_error);
}

// Counted by what is allocated, so that growing lists and maps show.
TEST(LayerTest, MemoryGrowsWithEveryPart) {
  // A layer over 1000 base entries needs ceil(1000 / 64) = 16 bitmap words, so at least 16 * 8
  // bytes before anything is added.
  Layer l(1000);
  const uint64_t empty = l.memory();
  EXPECT_GE(empty, 16u * 8);  // the removal bitmap
  struct Step {
    const char* what;
    std::function<void(Layer&)> grow;
  };
  // Each step grows a different member, and memory() must rise strictly after every one, so a
  // member left out of the count fails here.
  const Step steps[] = {
      {"added", [](Layer& x) { x.added.resize(100); }},
      {"names", [](Layer& x) { x.display_names.assign(1000, 'a'); }},
      {"children", [](Layer& x) { x.children[EntryId{1}].assign(50, 0); }},
      {"links", [](Layer& x) { x.links[7].assign(3, 0); }},
      {"overrides", [](Layer& x) { x.meta_overrides[EntryId{2}] = {}; }},
      {"sums", [](Layer& x) { x.size_deltas[EntryId{2}] = {}; }},
      {"births", [](Layer& x) { x.births[layer_entry(0)] = 5; }},
  };
  uint64_t before = empty;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.grow(l);
    const uint64_t now = l.memory();
    EXPECT_GT(now, before);
    before = now;
  }
}

}  // namespace
}  // namespace vorna::engine
