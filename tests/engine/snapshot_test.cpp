/*
 * Tests build_snapshot by building CollectedVolumes by hand with HandVolume, or from a real
 * temporary folder through collect_volume, and checking the Snapshot it returns: entries, shared
 * file objects, folder aggregates, the key table and the path-order arrays. expect_consistent
 * rebuilds the tree from parent links alone, sorts each folder's children with child_order and
 * walks it recursively, so any test can check rank, subtree_end, preorder, children and keys
 * against that walk. Other tests compare the build with independent work: key tables built on 1, 7
 * and 16 threads, keys prepared by a KeyFeed during the walk, and a map-based hard-link join done
 * entry by entry.
 */
#include "engine/snapshot.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/layer.h"
#include "tests/engine/hand_volume.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/plain_names.h"

namespace vorna::engine {
namespace {

using testing::FileSpec;
using testing::HandVolume;

// The entry whose stored name is `name` (names are unique in these tests).
EntryId find(const Snapshot& s, std::string_view name) {
  // Starts at 1 to skip the root, entry 0, whose name is the volume root path. This is a linear
  // scan per call; on no match it records a failure and returns root_entry so the test can go on.
  for (uint32_t e = 1; e < s.entry_count(); ++e) {
    if (s.name(EntryId{e}) == name) return EntryId{e};
  }
  ADD_FAILURE() << "no entry " << name;
  return root_entry;
}

std::vector<std::string> child_names(const Snapshot& s, EntryId e) {
  std::vector<std::string> out;
  for (EntryId c : s.children(e)) out.emplace_back(s.name(c));
  return out;
}

// Checks rank/subtree_end/preorder against a recursive walk over children
// sorted by child_order, and every entry's keys against normalized().
void expect_consistent(const Snapshot& s) {
  const uint32_t n = s.entry_count();
  // An offset table of n + 1 values for n entries; EmptyVolume shows the root-only case, where the
  // bytes are one NUL after the root's empty key.
  ASSERT_EQ(s.keys.key_offsets.size(), size_t{n} + 1);
  EXPECT_EQ(s.key(root_entry), "");
  // Each non-root key must equal normalized(name), while the root's key stays empty rather than
  // being the normalized root path.
  for (uint32_t e = 1; e < n; ++e) EXPECT_EQ(s.key(EntryId{e}), normalized(s.name(EntryId{e})));

  std::vector<std::vector<EntryId>> kids(n);
  // Children lists are rebuilt from parent links only, independent of the snapshot's own
  // children(); before the sort they hold entries in id order.
  for (uint32_t e = 1; e < n; ++e) kids[to_index(s.entries[e].parent)].push_back(EntryId{e});
  for (auto& k : kids) {
    // Uses the snapshot's own child_order, so this checks the layout against that comparator;
    // ChildOrderByKeyThenNameThenId checks the comparator itself, whose entry-id fallback leaves
    // no ties for std::sort to reorder.
    std::sort(k.begin(), k.end(), [&](EntryId a, EntryId b) { return child_order(s, a, b); });
  }
  std::vector<EntryId> walk;
  std::vector<uint32_t> end(n);
  // A generic lambda that takes itself as self, since a lambda cannot name itself. end is the walk
  // size after the subtree, one past the subtree's last preorder position; with the 2000-level
  // chain of WalkOfANestedTree the recursion goes over 2000 calls deep.
  auto visit = [&](auto&& self, EntryId e) -> void {
    walk.push_back(e);
    for (EntryId c : kids[to_index(e)]) self(self, c);
    end[to_index(e)] = static_cast<uint32_t>(walk.size());
  };
  visit(visit, root_entry);
  // ASSERT stops here so the loops below never index by positions of a walk the snapshot does not
  // share.
  ASSERT_EQ(s.preorder, walk);
  for (uint32_t pos = 0; pos < walk.size(); ++pos) {
    // rank is the inverse of preorder, and an entry's descendants take ranks rank+1 up to
    // subtree_end-1.
    EXPECT_EQ(s.rank[to_index(walk[pos])], pos);
    EXPECT_EQ(s.subtree_end[to_index(walk[pos])], end[to_index(walk[pos])]);
  }
  // children(e) must give the same sorted list for every entry, an empty one for files.
  for (uint32_t e = 0; e < n; ++e) EXPECT_EQ(s.children(EntryId{e}), kids[e]);
}

// With only the root, index 0 of entries, objects and aggs is the root: a directory with no
// parent, one link, and an aggregate whose bytes memcmp compares to a value-initialized one, so
// any nonzero counter fails.
TEST(BuildSnapshot, EmptyVolume) {
  HandVolume v("/mnt/empty/");
  const Snapshot s = build_snapshot(v.take(), 7);
  EXPECT_EQ(s.root, "/mnt/empty/");
  EXPECT_EQ(s.volume_id, 7u);
  ASSERT_EQ(s.entries.size(), 1u);
  ASSERT_EQ(s.objects.size(), 1u);
  ASSERT_EQ(s.aggs.size(), 1u);
  const FolderAggregate zero{};
  EXPECT_EQ(std::memcmp(&s.aggs[0], &zero, sizeof zero), 0);
  EXPECT_EQ(s.entries[0].parent, no_entry);
  EXPECT_EQ(s.entries[0].is_dir, 1);
  EXPECT_EQ(s.name(root_entry), "/mnt/empty/");
  EXPECT_EQ(s.objects[0].attributes, attr_directory);
  EXPECT_EQ(s.objects[0].links, 1u);
  EXPECT_EQ(s.rank, std::vector<uint32_t>{0});
  EXPECT_EQ(s.subtree_end, std::vector<uint32_t>{1});
  EXPECT_EQ(s.preorder, std::vector<EntryId>{root_entry});
  // The key table for the root alone is its empty key followed by one NUL byte.
  EXPECT_EQ(s.keys.bytes, std::string(1, '\0'));
  EXPECT_EQ(s.files + s.dirs, 0u);
  EXPECT_TRUE(s.children(root_entry).empty());
  EXPECT_TRUE(s.fid_index().empty());
}

// Files x and y in different folders share file id 7 and so one object with 2 links, and z gets
// its own. That makes 5 objects: root, a, b and the two files. total_size counts each object once
// (100 + 1 = 101), while aggregates count once per link (root: 100 + 100 + 1 = 201, allocated 3 ×
// 4096). extra_links counts links beyond the first, here 1.
TEST(BuildSnapshot, HardLinksAcrossFoldersShareOneObject) {
  HandVolume v;
  const uint32_t a = v.dir(0, "a");
  const uint32_t b = v.dir(0, "b");
  v.file(a, "x", {.size = 100, .file_id = 7, .mtime = 5, .allocated = 4096});
  v.file(b, "y", {.size = 100, .file_id = 7, .mtime = 5, .allocated = 4096});
  v.file(b, "z", {.size = 1, .file_id = 8, .mtime = 5, .allocated = 4096});
  const Snapshot s = build_snapshot(v.take(), 1);

  const EntryId x = find(s, "x"), y = find(s, "y");
  EXPECT_EQ(s.entry(x).object, s.entry(y).object);
  EXPECT_EQ(s.object_of(x).links, 2u);
  EXPECT_EQ(s.files, 3u);
  EXPECT_EQ(s.dirs, 2u);
  EXPECT_EQ(s.extra_links, 1u);
  EXPECT_EQ(s.total_size, 101u);
  EXPECT_EQ(s.objects.size(), 1u + 2u + 2u);
  EXPECT_EQ(s.aggregate_of(find(s, "a")).size, 100u);
  EXPECT_EQ(s.aggregate_of(find(s, "b")).size, 101u);
  EXPECT_EQ(s.aggregate_of(root_entry).size, 201u);  // once per link below
  EXPECT_EQ(s.aggregate_of(root_entry).allocated, 3u * 4096);
  EXPECT_EQ(s.aggregate_of(root_entry).files, 3u);
  EXPECT_EQ(s.aggregate_of(root_entry).dirs, 2u);

  // fid_index holds the three file entries ordered by file id and then entry id, and asking a
  // second time returns the same storage.
  const auto fid = s.fid_index();
  ASSERT_EQ(fid.size(), 3u);
  EXPECT_EQ(fid[0].file_id, 7u);
  EXPECT_EQ(fid[1].file_id, 7u);
  EXPECT_LT(fid[0].entry, fid[1].entry);
  EXPECT_EQ(fid[2].file_id, 8u);
  EXPECT_EQ(s.fid_index().data(), fid.data()) << "built once";
  expect_consistent(s);
}

// All three links share file id 9. Size, allocated and mtime come from "new" (mtime 20), and
// "same" with the equal mtime 20 does not replace it, so a tie keeps the earlier link. That gives
// links 3 and extra_links 2.
TEST(BuildSnapshot, HardLinkTakesTheLatestLink) {
  HandVolume v;
  v.file(0, "old", {.size = 1, .file_id = 9, .mtime = 10, .allocated = 1});
  v.file(0, "new", {.size = 2, .file_id = 9, .mtime = 20, .allocated = 2});
  v.file(0, "same", {.size = 3, .file_id = 9, .mtime = 20, .allocated = 3});
  const Snapshot s = build_snapshot(v.take(), 1);
  const FileObject& o = s.object_of(find(s, "old"));
  EXPECT_EQ(o.size, 2u);
  EXPECT_EQ(o.allocated, 2u);
  EXPECT_EQ(o.mtime, 20u);
  EXPECT_EQ(o.links, 3u);
  EXPECT_EQ(s.extra_links, 2u);
}

// Unknown allocation on all three files leaves allocated at 0 and counts each in
// allocated_unknown_files (3 at the root, 2 in d). Size 5 + 0 = 5 is added, f3's unknown size is
// counted in size_unknown_files rather than added, and zero_files counts only f2.
TEST(BuildSnapshot, UnknownSizesAreCountedNotAdded) {
  // Read by path: no file ids, no allocation sizes.
  HandVolume v;
  const uint32_t d = v.dir(0, "d");
  v.file(0, "f1", {.size = 5, .allocated = unknown_u64});
  v.file(d, "f2", {.size = 0, .allocated = unknown_u64});
  v.file(d, "f3", {.size = unknown_u64, .allocated = unknown_u64});
  const Snapshot s = build_snapshot(v.take(), 1);
  // Without a file id each file gets its own object: root, d and three files.
  EXPECT_EQ(s.objects.size(), 5u) << "one object per file without file id";
  const FolderAggregate& r = s.aggregate_of(root_entry);
  EXPECT_EQ(r.files, 3u);
  EXPECT_EQ(r.allocated_unknown_files, r.files);
  EXPECT_EQ(r.allocated, 0u);
  EXPECT_EQ(r.size, 5u);
  EXPECT_EQ(r.size_unknown_files, 1u);
  EXPECT_EQ(r.zero_files, 1u);
  EXPECT_EQ(s.aggregate_of(find(s, "d")).allocated_unknown_files, 2u);
  EXPECT_EQ(s.total_size, 5u);
}

// A denied folder and an error folder get their own flags. unreadable_dirs counts a folder itself
// and every unreadable folder below it: locked 1, mid 1, top 2, root 2. The unreadable folders
// still count in the root's dirs (4).
TEST(BuildSnapshot, FailedFoldersMarkedAndCountedByAncestors) {
  HandVolume v;
  const uint32_t top = v.dir(0, "top");
  const uint32_t mid = v.dir(top, "mid");
  v.dir(mid, "locked", FolderStatus::denied);
  v.dir(top, "broken", FolderStatus::error);
  v.file(mid, "f", {.size = 3});
  const Snapshot s = build_snapshot(v.take(), 1);

  const EntryId locked = find(s, "locked"), broken = find(s, "broken");
  EXPECT_EQ(s.entry(locked).flags, entry_read_denied);
  EXPECT_EQ(s.entry(broken).flags, entry_read_failed);
  EXPECT_EQ(s.aggregate_of(locked).unreadable_dirs, 1u);
  EXPECT_EQ(s.aggregate_of(locked).files, 0u);
  EXPECT_EQ(s.aggregate_of(find(s, "mid")).unreadable_dirs, 1u);
  EXPECT_EQ(s.aggregate_of(find(s, "top")).unreadable_dirs, 2u);
  EXPECT_EQ(s.aggregate_of(root_entry).unreadable_dirs, 2u);
  EXPECT_EQ(s.aggregate_of(root_entry).dirs, 4u);
  EXPECT_EQ(s.aggregate_of(root_entry).size, 3u);
  EXPECT_EQ(s.denied_dirs, 1u);
  EXPECT_EQ(s.error_dirs, 1u);
  expect_consistent(s);
}

// Keys decide first: "a" sorts before "a.txt" because the key's closing NUL sorts below '.'. Equal
// keys fall back to the stored name's bytes ("A.txt" before "a.txt", "E" + U+0301 before the
// precomposed é), and equal names fall back to entry id.
TEST(BuildSnapshot, ChildOrderByKeyThenNameThenId) {
  HandVolume v;
  v.file(0, "b.txt");
  v.file(0, "a.txt");
  v.file(0, "A.txt");
  v.file(0, "\u00e9");   // key e + U+0301
  v.file(0, "E\u0301");  // same key; stored name "E" sorts first
  v.file(0, "a");       // key "a\0" before "a.txt\0"
  v.file(0, "same");
  v.file(0, "same");
  const Snapshot s = build_snapshot(v.take(), 1);
  EXPECT_EQ(child_names(s, root_entry),
            (std::vector<std::string>{"a", "A.txt", "a.txt", "b.txt", "E\u0301", "\u00e9", "same",
                                      "same"}));
  const auto kids = s.children(root_entry);
  EXPECT_LT(kids[6], kids[7]) << "equal names fall back to entry id";
  // Only the names that differ from their keys are stored apart from them.
  EXPECT_EQ(s.names, s.root + "A.txt\u00e9E\u0301");
  expect_consistent(s);
}

// The 2000-level chain under "deep" gives it an aggregate of 2000 folders below it, not counting
// itself, and the 42 bytes of the one file at the bottom. "Zeta" sorts last even though 'Z' is
// below 'a' in raw bytes.
TEST(BuildSnapshot, WalkOfANestedTree) {
  HandVolume v;
  const uint32_t z = v.dir(0, "Zeta");
  const uint32_t a = v.dir(0, "alpha");
  const uint32_t deep = v.dir(a, "deep");
  uint32_t cur = deep;
  for (int i = 0; i < 2000; ++i) cur = v.dir(cur, "level" + std::to_string(i));
  v.file(cur, "bottom", {.size = 42});
  v.file(z, "zz");
  v.file(a, "aa");
  v.file(0, "middle");
  const Snapshot s = build_snapshot(v.take(), 1);
  EXPECT_EQ(child_names(s, root_entry), (std::vector<std::string>{"alpha", "middle", "Zeta"}));
  EXPECT_EQ(child_names(s, find(s, "alpha")), (std::vector<std::string>{"aa", "deep"}));
  EXPECT_TRUE(s.children(find(s, "bottom")).empty());
  EXPECT_EQ(s.aggregate_of(find(s, "deep")).size, 42u);
  EXPECT_EQ(s.aggregate_of(find(s, "deep")).dirs, 2000u);
  // middle directly follows alpha's whole subtree in preorder, so alpha's subtree_end is middle's
  // rank.
  EXPECT_EQ(s.subtree_end[to_index(find(s, "alpha"))], s.rank[to_index(find(s, "middle"))]);
  expect_consistent(s);
}

// A lossy name is stored with U+FFFD, and its original bytes are kept apart. raw_name gives those
// bytes only for lossy entries and nullopt otherwise, disk_name falls back to the stored name, and
// lossy_names counts both lossy files across folders.
TEST(BuildSnapshot, LossyNamesKeepTheirRawBytes) {
  HandVolume v;
  const uint32_t d = v.dir(0, "d");
  v.file(d, "plain");
  v.file(d, "bad\ufffd", {.lossy = true, .raw = "bad\xff"});
  v.file(0, "x\ufffd", {.lossy = true, .raw = "x\xfe"});
  const Snapshot s = build_snapshot(v.take(), 1);
  EXPECT_EQ(s.raw_name(find(s, "bad\ufffd")), std::optional<std::string_view>("bad\xff"));
  EXPECT_EQ(s.disk_name(find(s, "x\ufffd")), "x\xfe");
  EXPECT_EQ(s.entry(find(s, "x\ufffd")).flags, entry_lossy_name);
  EXPECT_EQ(s.raw_name(find(s, "plain")), std::nullopt);
  EXPECT_EQ(s.disk_name(find(s, "plain")), "plain");
  EXPECT_EQ(s.lossy_names, 2u);
}

// Hidden-ness comes with the name, so two links of one file can differ in
// it whichever of them the object was made from.
TEST(BuildSnapshot, HiddenNameHidesOnlyItsOwnLink) {
  // Both rows are run, so the hidden link is once the first and once the second link seen for file
  // id 7.
  const struct {
    const char* first;
    const char* second;
  } rows[] = {{"visible", ".hidden"}, {".hidden", "visible"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first);
    HandVolume h;
    h.file(h.dir(0, "a"), row.first, {.size = 4, .file_id = 7});
    h.file(h.dir(0, "b"), row.second, {.size = 4, .file_id = 7});
    CollectedVolume v = h.take();
    for (FolderBatch& b : v.batches) {
      for (CollectedEntry& e : b.entries) {
        e.attributes |= attr_readonly;
        // name_offset indexes the batch's shared names buffer; a leading '.' marks that one entry
        // hidden, and every entry, folders too, gets readonly.
        if (b.names[e.name_offset] == '.') e.attributes |= attr_hidden;
      }
    }
    // Layer::create takes the snapshot as a shared pointer, so the snapshot is built into one
    // here.
    const auto s = std::make_shared<const Snapshot>(build_snapshot(std::move(v), 1));
    const VolumeView view = Layer::create(s);
    const EntryId visible = find(*s, "visible"), hidden = find(*s, ".hidden");
    ASSERT_EQ(s->entry(visible).object, s->entry(hidden).object);
    EXPECT_EQ(s->attributes(visible), attr_readonly);
    EXPECT_EQ(s->attributes(hidden), attr_readonly | attr_hidden);
    EXPECT_EQ(entry_metadata(*s, *view.layer, visible).attributes, attr_readonly);
    EXPECT_EQ(entry_metadata(*s, *view.layer, hidden).attributes, attr_readonly | attr_hidden);
    EXPECT_EQ(s->attributes(find(*s, "a")), attr_directory | attr_readonly);
  }
}

// The same, from a real folder tree through the collection.
TEST(BuildSnapshot, CollectedHardLinkKeepsEachNamesHiddenness) {
  // A real tree with a hard link made by link(2), collected on 2 threads; the hidden bit must come
  // per name from the collection, not from the shared object.
  testsupport::TempDir tmp;
  const std::string root = tmp.path();
  std::filesystem::create_directories(root + "/a");
  std::filesystem::create_directories(root + "/b");
  std::ofstream(root + "/a/visible") << "data";
  // link returns 0 on success; ASSERT stops the test if the file system refuses the hard link.
  ASSERT_EQ(::link((root + "/a/visible").c_str(), (root + "/b/.hidden").c_str()), 0);
  IoBudget budget;
  CollectionJob job;
  job.parallelism = 2;
  const auto s = std::make_shared<const Snapshot>(
      build_snapshot(collect_volume(root, job, budget), 1));
  const VolumeView view = Layer::create(s);
  const EntryId visible = find(*s, "visible"), hidden = find(*s, ".hidden");
  ASSERT_EQ(s->entry(visible).object, s->entry(hidden).object);
  EXPECT_EQ(entry_metadata(*s, *view.layer, visible).attributes & attr_hidden, 0u);
  EXPECT_EQ(entry_metadata(*s, *view.layer, hidden).attributes & attr_hidden, attr_hidden);
}

// "/vol/" + "d" + "f1" + "ff2": 4 entries with the root, 11 name bytes.
TEST(BuildSnapshot, LimitsAreCheckedBeforeBuilding) {
  // "/vol/" (5) + "d" (1) + "f1" (2) + "ff2" (3) gives 11 name bytes. Default limits and the exact
  // limits (4, 11) pass, and lowering either by one fails with a message that gives the count and
  // the limit.
  const struct {
    SnapshotLimits limits;
    const char* error;  // empty: fits
  } rows[] = {
      {{}, ""},
      {{.entries = 4, .name_bytes = 11}, ""},
      {{.entries = 3, .name_bytes = 11}, "볼륨의 항목이 너무 많습니다: 4개 (한도 3개)"},
      {{.entries = 4, .name_bytes = 10}, "볼륨의 이름이 너무 깁니다: 11바이트 (한도 10바이트)"},
  };
  HandVolume h;
  const uint32_t d = h.dir(0, "d");
  h.file(0, "f1");
  h.file(d, "ff2");
  const CollectedVolume v = h.take();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    const auto fits = check_snapshot_limits(v, row.limits);
    // On success the result compares as an empty string, matching the rows that fit.
    EXPECT_EQ(fits ? std::string() : fits.error(), row.error);
  }

  // Raw bytes of lossy names have u32 offsets of their own.
  HandVolume lossy;
  // The raw bytes are "x" plus 11 more, 12 in all. The error reports 12 against the limit of 10,
  // even though the stored names total only 9, since the raw bytes are checked on their own.
  lossy.file(0, "x\ufffd", {.lossy = true, .raw = "x\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7\xf6\xf5"});
  const auto raw = check_snapshot_limits(lossy.take(), {.name_bytes = 10});  // stored: 9
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error(), "볼륨의 이름이 너무 깁니다: 12바이트 (한도 10바이트)");
}

// Each block breaks one rule of the input and expects logic_error from the build: no folders at
// all, a batch whose folder_id is not its position, and a file entry that carries a folder id.
TEST(BuildSnapshot, InconsistentInputIsAFault) {
  {
    CollectedVolume v;
    v.folder_count = 0;
    EXPECT_THROW((void)build_snapshot(std::move(v), 1), std::logic_error);
  }
  {
    HandVolume h;
    h.dir(0, "d");
    CollectedVolume v = h.take();
    v.batches[1].folder_id = 5;
    EXPECT_THROW((void)build_snapshot(std::move(v), 1), std::logic_error);
  }
  {
    HandVolume h;
    h.file(0, "f");
    CollectedVolume v = h.take();
    v.batches[0].entries[0].folder_id = 0;  // a folder id on a file
    EXPECT_THROW((void)build_snapshot(std::move(v), 1), std::logic_error);
  }
}

// Random names with case and composition variants, so that keys collide.
std::string random_name(std::mt19937& rng) {
  // Parts include case and composition variants, such as a/A, precomposed and decomposed é,
  // ß/ss/SS, and two sigma forms, so that different names can normalize to equal keys.
  static const char* const parts[] = {"a", "A", "b", "\u00e9", "e\u0301", "\u00df", "ss",
                                      "SS", ".", "_", "1", "\u03a3", "\u03c2", "\xed\x95\x9c"};
  std::string s;
  // One to four parts per name.
  const int len = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < len; ++i) s += parts[rng() % std::size(parts)];
  return s;
}

// Each step adds one entry under a random existing folder: a folder one time in 8, otherwise a
// file of size 0 to 3 with no file id, so every file gets its own object. The seed makes the tree
// repeatable.
CollectedVolume random_volume(uint32_t entries, uint32_t seed) {
  std::mt19937 rng(seed);
  HandVolume v;
  std::vector<uint32_t> folders{0};
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t parent = folders[rng() % folders.size()];
    if (rng() % 8 == 0) {
      folders.push_back(v.dir(parent, random_name(rng)));
    } else {
      v.file(parent, random_name(rng), {.size = rng() % 4, .file_id = 0});
    }
  }
  return v.take();
}

TEST(BuildSnapshot, KeyTableSameOnOneThreadAndMany) {
  // Entry counts on either side of 100,000, counting the root. A key table built on 1 thread must
  // equal the snapshot's own, and builds on 16 and 7 threads must equal it byte for byte.
  for (uint32_t entries : {100'000u - 1, 100'000u}) {  // 100,000 and 100,001 with the root
    SCOPED_TRACE(entries);
    const Snapshot s = build_snapshot(random_volume(entries, entries), 1);
    ASSERT_EQ(s.entry_count(), entries + 1);
    const testsupport::PlainNames p = testsupport::plain_names(s);
    const KeyTable one = build_key_table(p.entries, p.names, 1);
    const KeyTable many = build_key_table(p.entries, p.names, 16);
    const KeyTable odd = build_key_table(p.entries, p.names, 7);
    EXPECT_EQ(one.bytes, s.keys.bytes);
    EXPECT_EQ(one.key_offsets, s.keys.key_offsets);
    EXPECT_EQ(many.bytes, one.bytes);
    EXPECT_EQ(many.key_offsets, one.key_offsets);
    EXPECT_EQ(odd.key_offsets, one.key_offsets);
  }
}

// Keys worked out while the walk goes on (a KeyFeed told of each batch)
// make the same snapshot as keys worked out by the build, also when the
// feed saw only some folders, or saw a folder with other entries than the
// build gets (whose keys the build must then work out itself).
TEST(BuildSnapshot, KeysPreparedDuringTheWalkMakeTheSameSnapshot) {
  // A 40,000-entry random tree is fed to a KeyFeed in four ways, and each resulting snapshot is
  // compared with a plain build of the same volume.
  const CollectedVolume volume = random_volume(40'000, 9);
  // Enough names for the feed to hand several chunks to its thread and
  // leave a part of one to finish().
  size_t name_bytes = 0;
  for (const FolderBatch& b : volume.batches) name_bytes += b.names.size();
  // More than two chunks' worth of name bytes, so the feed hands several chunks to its thread and
  // leaves a remainder for finish().
  ASSERT_GT(name_bytes, 2 * KeyFeed::chunk_bytes);
  // build_snapshot takes its input by move, so each build gets a fresh copy and volume stays
  // intact for the next case.
  CollectedVolume copy = volume;
  const Snapshot plain = build_snapshot(std::move(copy), 1);
  struct Case {
    const char* what;
    std::function<bool(size_t)> fed;     // batch index told to the feed
    std::function<bool(size_t)> altered; // told with its last entry left out
  };
  const Case cases[] = {
      {"every folder", [](size_t) { return true; }, [](size_t) { return false; }},
      {"every third folder", [](size_t i) { return i % 3 == 0; }, [](size_t) { return false; }},
      {"no folder", [](size_t) { return false; }, [](size_t) { return false; }},
      {"folders seen with other entries", [](size_t) { return true; },
       [](size_t i) { return i % 5 == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyFeed feed;
    size_t altered = 0;
    for (size_t i = 0; i < volume.batches.size(); ++i) {
      if (!c.fed(i)) continue;
      // The feed gets the batch without its last entry, so its keys for that folder do not match
      // the entries the build sees. An empty batch cannot be shortened and is fed as it is.
      if (c.altered(i) && !volume.batches[i].entries.empty()) {
        FolderBatch shorter = volume.batches[i];
        shorter.entries.pop_back();
        feed.batch_filed(shorter);
        ++altered;
      } else {
        feed.batch_filed(volume.batches[i]);
      }
    }
    // Only the altered case is true for index 1 (1 % 5 == 1), so this checks that enough batches
    // were actually altered.
    if (c.altered(1)) {
      ASSERT_GT(altered, 100u);
    }
    copy = volume;
    // feed.finish() hands the prepared keys to the build, and keys, names and path order must
    // match the plain build exactly.
    const Snapshot s = build_snapshot(std::move(copy), 1, feed.finish());
    EXPECT_EQ(s.keys.bytes, plain.keys.bytes);
    EXPECT_EQ(s.keys.key_offsets, plain.keys.key_offsets);
    EXPECT_EQ(s.names, plain.names);
    EXPECT_EQ(s.preorder, plain.preorder);
    expect_consistent(s);
  }
}

// Files drawn from a small pool of file ids (links spread over thousands of
// folders, times with ties), checked against joining them entry by entry.
// 60,000 entries are copied in several rounds, so links join across them.
// With several devices (folders of btrfs subvolumes, say) the same inode
// number on two devices is two files.
void expect_links_join_as_in_entry_order(uint64_t devices) {
  std::mt19937 rng(11);
  HandVolume v;
  std::vector<uint32_t> folders{0};
  for (uint32_t i = 0; i < 60'000; ++i) {
    const uint32_t parent = folders[rng() % folders.size()];
    if (rng() % 8 == 0) {
      folders.push_back(v.dir(parent, random_name(rng)));
    } else {
      // One file in five has no file id and gets its own object; the rest draw from 4000 ids, so
      // links spread across folders, and mtimes 0 to 3 give ties.
      const uint64_t file_id = rng() % 5 == 0 ? 0 : 1 + rng() % 4000;
      const uint64_t size = rng() % 1000;
      v.file(parent, random_name(rng),
             {.size = size, .file_id = file_id, .mtime = rng() % 4, .allocated = size + 1});
    }
  }
  CollectedVolume volume = v.take();
  // Each batch gets one of `devices` device values. With 1 all batches share a device, and with 3
  // the same file id on two devices makes two objects.
  for (FolderBatch& b : volume.batches) b.device = (uint64_t{8} << 32) + rng() % devices;

  // The reference object table starts with the root's object, fields in the order file id, size,
  // allocated, mtime, attributes, links, as in made below.
  std::vector<FileObject> objects{{0, 0, 0, 0, attr_directory, 1}};
  std::vector<uint32_t> object_of{0};
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> first_object;  // (device, file id)
  uint64_t extra_links = 0;
  for (const FolderBatch& b : volume.batches) {
    for (const CollectedEntry& ce : b.entries) {
      const FileObject made{ce.file_id, ce.size, ce.allocated, ce.mtime, ce.attributes, 1};
      // try_emplace keeps the first object index for each (device, file id) pair, and fresh is
      // true only for the first link of that pair.
      auto [it, fresh] =
          first_object.try_emplace({b.device, ce.file_id}, uint32_t(objects.size()));
      if (ce.is_dir || ce.file_id == 0 || fresh) {
        object_of.push_back(static_cast<uint32_t>(objects.size()));
        objects.push_back(made);
        continue;
      }
      FileObject& o = objects[it->second];
      o.links += 1;
      // Only a strictly later mtime replaces size, allocated and mtime, so on ties the earlier
      // link's values stay; attributes and file id stay those of the first link.
      if (ce.mtime > o.mtime) o.size = ce.size, o.allocated = ce.allocated, o.mtime = ce.mtime;
      object_of.push_back(it->second);
      ++extra_links;
    }
  }

  CollectedVolume copy = volume;
  const Snapshot s = build_snapshot(std::move(copy), 1);
  ASSERT_GT(volume.batches.size(), 4000u) << "enough folders to fill the build in parallel";
  ASSERT_EQ(s.entry_count(), object_of.size());
  EXPECT_EQ(s.extra_links, extra_links);
  ASSERT_EQ(s.objects.size(), objects.size());
  for (size_t o = 0; o < objects.size(); ++o) {
    SCOPED_TRACE(o);
    // memcmp compares each FileObject byte for byte against the reference.
    EXPECT_EQ(std::memcmp(&s.objects[o], &objects[o], sizeof(FileObject)), 0);
  }
  for (uint32_t e = 0; e < s.entry_count(); ++e) {
    // Entry ids follow the batches' entry order after the root, so entry e must point at the
    // object the reference gave the e-th entry.
    ASSERT_EQ(to_index(s.entries[e].object), object_of[e]) << "entry " << e;
  }
  expect_consistent(s);
}

TEST(BuildSnapshot, HardLinksJoinAsInEntryOrder) {
  // One device joins links by file id alone, while three split some of them by device.
  for (const uint64_t devices : {1, 3}) {
    SCOPED_TRACE(::testing::Message() << devices << " devices");
    expect_links_join_as_in_entry_order(devices);
  }
}

// Checks the root aggregate's file and folder counts against a direct count over all entries on a
// 5000-entry random tree.
TEST(BuildSnapshot, RandomTreeIsConsistent) {
  const Snapshot s = build_snapshot(random_volume(5000, 3), 1);
  expect_consistent(s);
  uint64_t files = 0;
  for (uint32_t e = 1; e < s.entry_count(); ++e) files += s.entries[e].is_dir ? 0 : 1;
  EXPECT_EQ(s.aggregate_of(root_entry).files, files);
  EXPECT_EQ(s.aggregate_of(root_entry).dirs, s.dirs);
}

}  // namespace
}  // namespace vorna::engine
