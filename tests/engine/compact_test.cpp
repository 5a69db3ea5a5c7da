/*
 * Tests folding a layer of edits back into a plain snapshot, and the rules that decide when that
 * fold is due. The helper compacted walks the base snapshot through its layer with
 * materialize_volume and rebuilds a snapshot under the base's volume id. Each result is then
 * checked against a fresh collection, or against hand-set flags, by comparing it under an empty
 * layer sized to its entry count. The threshold tests set layer counters by hand and only read
 * compaction_reason's answer; the last test checks that the walk gives no result once its stop or
 * cancel flag is set.
 */
#include "engine/compact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/apply.h"
#include "engine/layer.h"
#include "tests/engine/hand_volume.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/index_compare.h"

namespace vorna::engine {
namespace {

using testing::FileSpec;
using testing::HandVolume;
using testsupport::TempDir;

// Each line gets its own newline, so an empty list of differences gives "" and a failing assertion
// prints one difference per line.
std::string compact_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// A walk with no stop flags should always finish, so a missing result is treated as a broken test
// rather than an expected outcome.
Snapshot compacted(const VolumeView& v) {
  auto collected = materialize_volume(*v.snapshot, *v.layer);
  if (!collected) throw std::logic_error("walk stopped");
  return build_snapshot(std::move(*collected), v.snapshot->volume_id);
}

// Opening with O_TRUNC and then calling ftruncate gives a file of exactly size bytes without
// writing any data. The result is false if either step fails, and the descriptor is closed in both
// cases.
bool touch(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, size) == 0;
  ::close(fd);
  return ok;
}

// A generated tree (lossy, hidden, Korean names, hard links, sparse files)
// changed on disk in every way a batch carries, applied as a layer, then
// compacted: the new snapshot must say what a fresh collection says.
TEST(CompactLayer, TheCompactedSnapshotEqualsAFreshCollection) {
  TempDir tmp;
  const std::string root = tmp.path() + "/";
  testsupport::FixtureOptions fixture;
  fixture.entries = 3000;
  fixture.seed = 7;
  fixture.threads = 2;
  const auto made = testsupport::build_fixture_tree(root, fixture);
  ASSERT_TRUE(made.has_value());
  ASSERT_GT(made->invalid_utf8_names, 0u);
  ASSERT_GT(made->hard_links, 0u);

  IoBudget budget;
  CollectionJob job;
  const VolumeView before = Layer::create(testsupport::collect_fresh(root, job, budget));
  const Snapshot& s = *before.snapshot;

  // Base folders and a base file of the root to remove and rename.
  std::vector<std::string> folders, files;
  // disk_name gives the bytes stored on disk, so the paths built below reach entries whose names
  // are lossy.
  for (EntryId c : s.children(root_entry)) {
    (s.entry(c).is_dir ? folders : files).emplace_back(s.disk_name(c));
  }
  ASSERT_GE(folders.size(), 3u);
  ASSERT_GE(files.size(), 1u);
  ChangeSet changes;
  // Each change is made on disk first and then recorded as a path relative to root, as
  // apply_changes expects.
  testsupport::remove_tree(root + folders[0]);
  testsupport::remove_tree(root + files[0]);
  changes.add_path(folders[0]);
  changes.add_path(files[0]);
  ASSERT_EQ(::rename((root + folders[1]).c_str(), (root + "zz moved").c_str()), 0);
  changes.add_rename(folders[1], "zz moved");
  ASSERT_EQ(::mkdir((root + "zz_new").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "zz_new/sub").c_str(), 0755), 0);
  ASSERT_TRUE(touch(root + "zz_new/sub/a.txt", 12));
  ASSERT_TRUE(touch(root + "zz_new/bad\xff\xfe.bin", 3));
  ASSERT_TRUE(touch(root + ".zz_hidden", 5));
  ASSERT_TRUE(touch(root + folders[2] + "/\xc0 lossy", 0));
  // A second link to a.txt, so the result must count one extra link for a file that is also new.
  ASSERT_EQ(::link((root + "zz_new/sub/a.txt").c_str(), (root + "zz_link").c_str()), 0);
  // Only zz_new itself is listed; the layer check that follows shows that sub and its files are
  // found beneath it.
  for (const char* p : {"zz_new", ".zz_hidden", "zz_link"}) changes.add_path(p);
  changes.add_path(folders[2] + "/\xc0 lossy");

  const ApplyOutcome applied = apply_changes(before.snapshot, before.layer, changes, job, budget);
  ASSERT_FALSE(applied.cancelled);
  const auto fresh = testsupport::collect_fresh(root, job, budget);
  // The layer itself is right, so what follows tests the compaction.
  ASSERT_EQ(compact_lines(testsupport::compare_index(s, *applied.view.layer, *fresh)), "");
  // These guard that the fold really has removed entries to drop and added entries to merge.
  ASSERT_GT(applied.view.layer->dead_count, 0u);
  ASSERT_GT(applied.view.layer->live_added, 0u);

  const Snapshot c = compacted(applied.view);
  // A layer with no edits, sized to c, makes compare_index read c on its own.
  const Layer empty(c.entry_count());
  EXPECT_EQ(compact_lines(testsupport::compare_index(c, empty, *fresh)), "");
  EXPECT_EQ(c.files, fresh->files);
  EXPECT_EQ(c.dirs, fresh->dirs);
  EXPECT_EQ(c.extra_links, fresh->extra_links);
  EXPECT_EQ(c.total_size, fresh->total_size);
  EXPECT_EQ(c.raw_refs.size(), fresh->raw_refs.size());
  EXPECT_EQ(c.raw_names.size(), fresh->raw_names.size());
  EXPECT_EQ(c.root, s.root);
  EXPECT_EQ(c.volume_id, s.volume_id);
}

// Folder statuses come from each folder's own flags as the layer shows them
// (snapshot, override, added folder); a name's lossy flag is the lossy bit
// alone, never a folder's denied or failed bit, and keeps its raw bytes.
TEST(CompactLayer, KeepsFolderStatusesAndLossyNamesApart) {
  HandVolume hv("/vol/");
  hv.dir(0, "shut", FolderStatus::denied);
  const uint32_t keep = hv.dir(0, "keep");
  hv.dir(0, "broken", FolderStatus::error);
  hv.file(keep, "bad\xEF\xBF\xBD", {.size = 4, .file_id = 9, .lossy = true, .raw = "bad\xff"});
  auto snapshot = std::make_shared<const Snapshot>(build_snapshot(hv.take(), 3));
  const Snapshot& s = *snapshot;

  // The layer is copied out, so edits can be made to it before it is shared as const below.
  Layer l = *Layer::create(snapshot).layer;
  // keep gains read_failed and mtime 77, while broken's override clears the error flag it was
  // built with, so it should end with flags 0.
  set_meta_override(l, s, *lookup_path(s, l, "keep"), {77, attr_directory, entry_read_failed});
  set_meta_override(l, s, *lookup_path(s, l, "broken"), {78, attr_directory, 0});
  EditTally tally;
  NewEntry shut_new{.name = "new", .is_dir = true, .flags = entry_read_denied,
                    .attributes = attr_directory};
  // first marks where this call's entries start, so roll_up_added covers only them.
  uint32_t first = static_cast<uint32_t>(l.added.size());
  const EntryId added = add_entry(l, root_entry, shut_new, false, tally);
  roll_up_added(l, s, first, added, root_entry);
  NewEntry lossy{.name = "x\xEF\xBF\xBD", .raw_name = "x\x80", .flags = entry_lossy_name, .size = 2};
  first = static_cast<uint32_t>(l.added.size());
  const EntryId lossy_id = add_entry(l, *lookup_path(s, l, "keep"), lossy, false, tally);
  roll_up_added(l, s, first, lossy_id, *lookup_path(s, l, "keep"));

  const Snapshot c = compacted({snapshot, std::make_shared<const Layer>(std::move(l)), 0});
  const Layer none(c.entry_count());
  struct Row {
    const char* path;
    uint8_t flags;
    std::string disk_name;
  };
  const Row rows[] = {
      {"shut", entry_read_denied, "shut"},
      {"keep", entry_read_failed, "keep"},
      {"broken", 0, "broken"},
      {"new", entry_read_denied, "new"},
      {"keep/bad\xff", entry_lossy_name, "bad\xff"},
      {"keep/x\x80", entry_lossy_name, "x\x80"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    const auto e = lookup_path(c, none, r.path);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(c.entry(*e).flags, r.flags);
    EXPECT_EQ(c.disk_name(*e), r.disk_name);
  }
  EXPECT_EQ(c.object_of(*lookup_path(c, none, "keep")).mtime, 77u);
  // broken is not counted because its override cleared its flag; keep counts through read_failed,
  // which also makes it the single error folder.
  EXPECT_EQ(c.aggregate_of(root_entry).unreadable_dirs, 3u);  // shut, keep, new
  EXPECT_EQ(c.denied_dirs, 2u);
  EXPECT_EQ(c.error_dirs, 1u);
  EXPECT_EQ(c.volume_id, 3u);
}

// With 1000 entries, a tenth (100) dead triggers dead and 20,000 live added entries trigger added.
// The hardlink flag wins over both, and added wins over dead.
TEST(CompactLayer, ReasonThresholds) {
  HandVolume hv("/vol/");
  for (int i = 0; i < 1000; ++i) hv.file(0, std::to_string(i));
  const auto s = std::make_shared<const Snapshot>(build_snapshot(hv.take(), 1));
  ASSERT_EQ(s->files + s->dirs, 1000u);
  struct Row {
    const char* what;
    bool hardlink;
    uint32_t live_added, dead;
    std::optional<CompactReason> reason;
    uint32_t dead_added = 0;  // layer entries that died (a file rewritten again)
  };
  const Row rows[] = {
      {"an empty layer", false, 0, 0, std::nullopt},
      {"99 of 1000 removed", false, 0, 99, std::nullopt},
      {"100 of 1000 removed", false, 0, 100, CompactReason::dead},
      {"19,999 added", false, 19999, 0, std::nullopt},
      {"20,000 added", false, 20000, 0, CompactReason::added},
      {"added before dead", false, 20000, 500, CompactReason::added},
      {"a hard link before both", true, 20000, 500, CompactReason::hardlink},
      {"a hard link alone", true, 0, 0, CompactReason::hardlink},
      {"99 rewrites of one file", false, 1, 1, std::nullopt, 98},
      {"100 rewrites of one file", false, 1, 1, CompactReason::dead, 99},
      {"dead layer entries alone", false, 10, 0, CompactReason::dead, 100},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Layer l(s->entry_count());
    l.needs_compaction = r.hardlink;
    l.live_added = r.live_added;
    l.dead_count = r.dead;
    // added holds live and dead layer entries together. The 99-rewrites row has 1 live and 98 dead
    // entries, which with dead_count 1 makes 99 dead, one short of a tenth.
    l.added.resize(r.live_added + r.dead_added);
    EXPECT_EQ(compaction_reason(*s, l), r.reason);
  }
  EXPECT_EQ(compact_reason_text(CompactReason::hardlink), "hardlink");
  EXPECT_EQ(compact_reason_text(CompactReason::added), "added");
  EXPECT_EQ(compact_reason_text(CompactReason::dead), "dead");
}

// On a large volume a tenth is far away: the layer's own entries, dead
// ones included, bound it as live ones do.
TEST(CompactLayer, ALayerOfManyDeadEntriesIsFolded) {
  HandVolume hv("/vol/");
  for (int i = 0; i < 300000; ++i) hv.file(0, std::to_string(i));
  const auto s = std::make_shared<const Snapshot>(build_snapshot(hv.take(), 1));
  // A tenth of 300,000 is 30,000, which neither case reaches; instead the layer's size, 1,000 live
  // plus the dead, is held against compact_added_at. The reason is dead because live_added stays
  // at 1,000.
  for (const uint32_t entries : {19999u, 20000u}) {
    SCOPED_TRACE(entries);
    Layer l(s->entry_count());
    l.dead_count = 1000;  // the rewritten files' first versions
    l.live_added = 1000;
    l.added.resize(entries);
    EXPECT_EQ(compaction_reason(*s, l),
              entries < compact_added_at ? std::nullopt : std::optional(CompactReason::dead));
  }
}

// The walk is allowed to run when neither flag is set. Setting stop, or setting cancel even with
// no stop pointer, makes it return no result.
TEST(CompactLayer, AStopRequestEndsTheWalk) {
  HandVolume hv("/vol/");
  hv.file(hv.dir(0, "d"), "f");
  const VolumeView v = Layer::create(std::make_shared<const Snapshot>(build_snapshot(hv.take(), 1)));
  std::atomic<bool> cancel{false}, stop{false};
  EXPECT_TRUE(materialize_volume(*v.snapshot, *v.layer, {&cancel, &stop}).has_value());
  stop = true;
  EXPECT_FALSE(materialize_volume(*v.snapshot, *v.layer, {&cancel, &stop}).has_value());
  stop = false;
  cancel = true;
  EXPECT_FALSE(materialize_volume(*v.snapshot, *v.layer, {&cancel, nullptr}).has_value());
}

}  // namespace
}  // namespace vorna::engine
