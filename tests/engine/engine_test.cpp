/*
 * Exercises Engine registration, generation numbering, publishing of layers and snapshots, and the
 * per-disk budget, mostly through FakeVolumes, which replaces the volume probe with a table of
 * scratch folders. Each test builds folders with make_folder, maps some of them to VolumeInfo
 * records, creates an engine over a generation range and registers folders. Every successful
 * publish takes the next generation and replaces or appends a view in the state returned by
 * current(). The tests check which failures leave the published state untouched and how volumes
 * are recognised across probes, by GUID path or by root. They also check that concurrent
 * registrations and slow probes neither lose views nor block one another.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "tests/support/fixture_tree.h"

namespace vorna::engine {
namespace {

// Stands in for probe_volume: each folder given to `mount` answers as the
// volume set there; anything else fails with the probe's own text.
class FakeVolumes {
 public:
  // The stored record's root is the folder plus a trailing slash, overriding whatever root the
  // caller set.
  void mount(const std::string& folder, VolumeInfo v) {
    std::lock_guard lock(mu_);
    v.root = folder + "/";
    table_[folder] = std::move(v);
  }
  void unmount(const std::string& folder) {
    std::lock_guard lock(mu_);
    table_.erase(folder);
  }
  // The returned probe captures this object, so the FakeVolumes must outlive any engine holding
  // it. Each test declares it before the engine, so it is destroyed after it.
  VolumeProbe probe() {
    return [this](std::string_view path) -> std::expected<VolumeInfo, std::string> {
      std::string key(path);
      while (key.size() > 1 && key.back() == '/') key.pop_back();
      std::lock_guard lock(mu_);
      // Every call counts, failed lookups included, so tests can tell whether registration reached
      // the probe.
      ++probes_;
      const auto it = table_.find(key);
      if (it == table_.end()) return std::unexpected("볼륨 경로를 찾지 못함(오류 2)");
      return it->second;
    };
  }
  int probes() {
    std::lock_guard lock(mu_);
    return probes_;
  }

 private:
  // The lock is needed because concurrent registrations call the probe from several threads.
  std::mutex mu_;
  std::map<std::string, VolumeInfo> table_;  // guarded by mu_
  int probes_ = 0;                           // guarded by mu_
};

// Defaults are one disk numbered 7, degree 2, label data, and an ext4 file system that supports
// hard links.
VolumeInfo volume(std::optional<std::string> guid, std::vector<uint32_t> disks = {7},
                  uint64_t degree = 2, std::string label = "data") {
  VolumeInfo v;
  v.guid_path = std::move(guid);
  v.disks = std::move(disks);
  v.degree = degree;
  v.label = std::move(label);
  v.fs_name = "ext4";
  v.fs_flags = fs_flag_hard_links;
  v.no_hardlinks = false;
  return v;
}

// A scratch folder with a few files below it.
std::string make_folder(const testsupport::TempDir& tmp, const std::string& name, int files) {
  // The tree is the folder, a sub folder inside it, and `files` one-byte files f0, f1, ... inside
  // sub.
  const std::string path = tmp.path() + "/" + name;
  std::filesystem::create_directories(path + "/sub");
  for (int i = 0; i < files; ++i) std::ofstream(path + "/sub/f" + std::to_string(i)) << "x";
  return path;
}

// make_folder's folder, which the probe answers as the volume `v`.
std::string mount_folder(const testsupport::TempDir& tmp, FakeVolumes& fake, const std::string& name, int files,
                         VolumeInfo v) {
  std::string path = make_folder(tmp, name, files);
  fake.mount(path, std::move(v));
  return path;
}

std::unique_ptr<Engine> make_engine(GenerationRange range, FakeVolumes& fake) {
  // The engine takes the fake's probe in place of the real one.
  auto engine = Engine::create(range, fake.probe());
  EXPECT_TRUE(engine.has_value());
  return std::move(*engine);
}

std::vector<std::string> view_roots(const PublishedState& s) {
  std::vector<std::string> roots;
  for (const VolumeView& v : s.views) roots.push_back(v.snapshot->root);
  return roots;
}

TEST(EngineTest, CreateNeedsARangeOfAtLeastTwoGenerations) {
  // A range whose first generation is not below its last is refused, equal bounds included.
  for (const GenerationRange r : {GenerationRange{5, 5}, GenerationRange{6, 5}}) {
    SCOPED_TRACE(r.first);
    const auto engine = Engine::create(r);
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error(), "invalid generation range");
  }
  // A range covering one high 32-bit block: the empty initial state starts at its first generation
  // and is not yet exhausted.
  const auto engine = Engine::create({uint64_t{3} << 32, uint64_t{3} << 32 | 0xFFFFFFFF});
  ASSERT_TRUE(engine.has_value());
  const auto state = (*engine)->current();
  EXPECT_TRUE(state->views.empty());
  EXPECT_EQ(state->generation, uint64_t{3} << 32);
  EXPECT_FALSE((*engine)->exhausted());
}

TEST(EngineTest, RegistrationPublishesTheCollectedSnapshot) {
  testsupport::TempDir tmp;
  FakeVolumes fake;
  const std::string a = make_folder(tmp, "a", 3);
  // No disks and degree 6. no_hardlinks then makes the collection enumerate by path.
  VolumeInfo info = volume("uuid:A1", {}, 6);
  info.no_hardlinks = true;
  fake.mount(a, info);
  auto engine = make_engine({10, 20}, fake);

  RegisterOptions options;
  // A requested parallelism of 0 is reported as 1.
  options.parallelism = 0;
  options.progress = std::make_shared<CollectProgress>();
  const auto r = engine->register_volume(a, options);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The first publish takes the generation after the range's start: 11 for {10, 20}.
  EXPECT_EQ(r->generation, 11u);
  EXPECT_EQ(r->parallelism, 1u);
  EXPECT_TRUE(r->enumerate_by_path);  // no hard links on this file system
  EXPECT_EQ(r->volume.volume_id, 1u);
  // The volume's root carries a trailing slash, while the snapshot's root is the folder as given.
  EXPECT_EQ(r->volume.root, a + "/");
  EXPECT_GE(r->elapsed_ms, 0.0);
  EXPECT_EQ(r->snapshot->root, a);
  EXPECT_EQ(r->snapshot->volume_id, 1u);
  EXPECT_EQ(r->snapshot->generation, 11u);
  EXPECT_EQ(r->snapshot->files, 3u);
  // Progress counts 4 for a tree of root, sub and three files.
  EXPECT_EQ(options.progress->entries.load(), 4u);

  const auto state = engine->current();
  ASSERT_EQ(state->views.size(), 1u);
  EXPECT_EQ(state->generation, 11u);
  EXPECT_EQ(state->views[0].snapshot, r->snapshot);
  EXPECT_EQ(state->views[0].generation, 11u);
  // A fresh registration publishes its snapshot with a layer that has added nothing.
  EXPECT_TRUE(state->views[0].layer->added.empty());
  EXPECT_EQ(state->views[0].layer->removed.size(), 1u);
  // A volume without disks gets a budget key of its own.
  EXPECT_EQ(engine->budget().slot({1, 1}).limit, 1u);
}

TEST(EngineTest, RegistersATemporaryFolderWithTheRealProbe) {
  testsupport::TempDir tmp;
  const std::string a = make_folder(tmp, "a", 2);
  // Without a probe argument the engine uses the real one, so the volume is whatever file system
  // holds the temporary folder.
  auto created = Engine::create({0, 10});
  ASSERT_TRUE(created.has_value());
  Engine& engine = **created;
  const auto r = engine.register_volume(a, {});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(path_within(a, r->volume.root)) << r->volume.root;
  EXPECT_EQ(r->snapshot->root, a);  // the folder given, not the volume's root
  EXPECT_EQ(r->snapshot->files, 2u);
  EXPECT_EQ(r->snapshot->dirs, 1u);
  // Registering the same folder again reuses the volume id and replaces its view instead of adding
  // another.
  const auto again = engine.register_volume(a, {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->volume.volume_id, r->volume.volume_id);
  EXPECT_EQ(engine.current()->views.size(), 1u);
}

TEST(EngineTest, FailuresBeforeTheCollectionChangeNothing) {
  testsupport::TempDir tmp;
  FakeVolumes fake;
  const std::string a = make_folder(tmp, "a", 1);
  std::ofstream(tmp.path() + "/plain") << "x";
  auto engine = make_engine({0, 100}, fake);

  struct Row {
    std::string path;
    std::string error;
  };
  // The empty, missing and plain-file paths fail the folder check, whose text is followed by the
  // path. The last folder exists but is not mounted in the fake.
  const Row rows[] = {
      {"", "폴더가 아닙니다: "},
      {tmp.path() + "/missing", "폴더가 아닙니다: " + tmp.path() + "/missing"},
      {tmp.path() + "/plain", "폴더가 아닙니다: " + tmp.path() + "/plain"},
      {a, "볼륨 경로를 찾지 못함(오류 2)"},  // the probe's text, unchanged
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const auto r = engine->register_volume(row.path, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), row.error);
  }
  EXPECT_EQ(fake.probes(), 1);  // the folder check comes first
  // No registry entry was made and nothing was published, so the generation stays at the range's
  // start.
  EXPECT_FALSE(engine->volume_info(1).has_value());
  EXPECT_EQ(engine->current()->generation, 0u);
}

TEST(EngineTest, CancelledCollectionKeepsTheRegistryEntryOnly) {
  testsupport::TempDir tmp;
  FakeVolumes fake;
  const std::string a = mount_folder(tmp, fake, "a", 2, volume("uuid:A"));
  auto engine = make_engine({0, 100}, fake);

  RegisterOptions options;
  // The cancel flag is set before the call, so the collection is cancelled.
  options.cancel = std::make_shared<std::atomic<bool>>(true);
  const auto r = engine->register_volume(a, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "수집이 취소되었습니다");
  EXPECT_TRUE(engine->current()->views.empty());
  EXPECT_EQ(engine->current()->generation, 0u);
  // The volume was probed and registered before the collection, so its registry entry and its
  // disk's budget slot (disk 7, degree 2) remain.
  EXPECT_TRUE(engine->volume_info(1).has_value());
  EXPECT_EQ(engine->budget().slot({0, 7}).limit, 2u);

  // A cancelled rescan of a published volume leaves its view as it was.
  ASSERT_TRUE(engine->register_volume(a, {}).has_value());
  const auto before = engine->current();
  // The same options still carry the set cancel flag.
  EXPECT_FALSE(engine->register_volume(a, options).has_value());
  // The state pointer itself is unchanged, not just its contents.
  EXPECT_EQ(engine->current(), before);
}

TEST(EngineTest, AVolumePastTheSnapshotLimitsIsThatVolumesError) {
  testsupport::TempDir tmp;
  FakeVolumes fake;
  const std::string a = mount_folder(tmp, fake, "a", 3, volume("uuid:A"));  // root, sub, three files
  auto engine = make_engine({0, 100}, fake);
  ASSERT_TRUE(engine->register_volume(a, {}).has_value());
  const auto before = engine->current();

  RegisterOptions options;
  options.limits.entries = 4;
  // Five entries against a limit of 4 fail the collection. The message reports both numbers.
  const auto r = engine->register_volume(a, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "볼륨의 항목이 너무 많습니다: 5개 (한도 4개)");
  EXPECT_EQ(engine->current(), before);  // the published view stays
}

TEST(EngineTest, ExhaustedRangeRefusesEveryLaterPublish) {
  testsupport::TempDir tmp;
  FakeVolumes fake;
  const std::string a = mount_folder(tmp, fake, "a", 1, volume("uuid:A"));
  const std::string b = mount_folder(tmp, fake, "b", 1, volume("uuid:B"));
  // Range {0, 1} leaves room for exactly one publish, at generation 1.
  auto engine = make_engine({0, 1}, fake);

  const auto first = engine->register_volume(a, {});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->generation, 1u);
  // Using the last generation does not yet mark the range exhausted; the refused publish below
  // does.
  EXPECT_FALSE(engine->exhausted());

  const auto second = engine->register_volume(b, {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), exhausted_text);
  EXPECT_TRUE(engine->exhausted());
  EXPECT_TRUE(engine->volume_info(2).has_value());  // the registry entry stays

  const auto view = engine->current()->views.at(0);
  // publish_layer is refused the same way, even for the current layer over the current snapshot.
  EXPECT_EQ(engine->publish_layer(view.snapshot, view.layer).error(), PublishRefusal::exhausted);
  const auto state = engine->current();
  EXPECT_EQ(state->generation, 1u);
  EXPECT_EQ(view_roots(*state), std::vector<std::string>{a});
  EXPECT_TRUE(engine->exhausted());
}

TEST(EngineTest, AVolumeIsRecognisedAgainAndItsRecordFollowsTheNewestProbe) {
  testsupport::TempDir tmp;
  FakeVolumes fake;
  // a has a GUID path, disk 7 and degree 6. b has no GUID path, disk 8 and degree 1.
  const std::string a = mount_folder(tmp, fake, "a", 1, volume("uuid:ab-CD", {7}, 6, "old label"));
  const std::string b = mount_folder(tmp, fake, "b", 1, volume(std::nullopt, {8}, 1));
  auto engine = make_engine({0, 100}, fake);

  ASSERT_TRUE(engine->register_volume(a, {}).has_value());
  ASSERT_TRUE(engine->register_volume(b, {}).has_value());
  // GUID paths compare without regard to ASCII case; the medium was relabelled
  // and moved to another disk meanwhile.
  fake.mount(a, volume("uuid:AB-cd", {9}, 1, "new label"));
  // The trailing slash gives a different root string for the same folder.
  const auto again = engine->register_volume(a + "/", {});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->volume.volume_id, 1u);
  EXPECT_EQ(again->volume.label, "new label");
  // The registry record now carries the newest probe's disks.
  EXPECT_EQ(engine->volume_info(1)->disks, std::vector<uint32_t>{9});
  // Without a GUID path the root is the identity.
  const auto b_again = engine->register_volume(b, {});
  ASSERT_TRUE(b_again.has_value());
  EXPECT_EQ(b_again->volume.volume_id, 2u);

  const auto state = engine->current();
  // Four publishes from generation 0: a, b, a again, b again.
  EXPECT_EQ(state->generation, 4u);
  // "a/" replaced "a" (one folder), and a published-again volume moves last.
  EXPECT_EQ(view_roots(*state), (std::vector<std::string>{a + "/", b}));
  EXPECT_EQ(state->views[0].generation, 3u);
  EXPECT_EQ(state->views[1].generation, 4u);
  // Disk 7 keeps the degree-6 slot from a's first probe, even though a now reports disk 9 with
  // degree 1.
  EXPECT_EQ(engine->budget().slot({0, 7}).limit, 6u);
  EXPECT_EQ(engine->budget().slot({0, 9}).limit, 1u);
}

TEST(EngineTest, AVolumeBackUnderAnotherRootReplacesItsOldView) {
  testsupport::TempDir tmp;
  FakeVolumes fake;
  const std::string a = make_folder(tmp, "a", 2), b = make_folder(tmp, "b", 2);
  const std::string c = make_folder(tmp, "c", 1);
  // a and c hold different GUID paths, so they get volume ids 1 and 2.
  fake.mount(a, volume("uuid:STICK"));
  fake.mount(c, volume("uuid:OTHER"));
  auto engine = make_engine({0, 100}, fake);
  ASSERT_TRUE(engine->register_volume(a, {}).has_value());
  ASSERT_TRUE(engine->register_volume(c, {}).has_value());

  // Unplugged and plugged in again: now mounted at b, nothing at a.
  fake.unmount(a);
  fake.mount(b, volume("uuid:STICK"));
  // The same GUID path under a new root keeps volume id 1 and moves the registry's root to b.
  const auto back = engine->register_volume(b, {});
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->volume.volume_id, 1u);
  EXPECT_EQ(engine->volume_info(1)->root, b + "/");
  // a's view is dropped because that root no longer probes as this volume, and b's view goes last.
  EXPECT_EQ(view_roots(*engine->current()), (std::vector<std::string>{c, b}));

  // Mounted a second time (or another subvolume of one file system): the
  // first mount still answers for itself, so both views stay.
  fake.mount(a, volume("uuid:STICK"));
  ASSERT_TRUE(engine->register_volume(a, {}).has_value());
  EXPECT_EQ(view_roots(*engine->current()), (std::vector<std::string>{c, b, a}));

  // Another medium in the same folder replaces what was shown there.
  fake.mount(c, volume("uuid:NEW"));
  // A new GUID path at c is a new volume, id 3. It replaces the view at c and goes last.
  const auto other = engine->register_volume(c, {});
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->volume.volume_id, 3u);
  EXPECT_EQ(view_roots(*engine->current()), (std::vector<std::string>{b, a, c}));
}

TEST(EngineTest, VolumesOnOneDiskShareItsSmallestDegree) {
  testsupport::TempDir tmp;
  FakeVolumes fake;
  // a sits on disks 3 and 4 with degree 6; b sits on disk 3 with degree 1.
  const std::string a = mount_folder(tmp, fake, "a", 1, volume("uuid:A", {3, 4}, 6));
  const std::string b = mount_folder(tmp, fake, "b", 1, volume("uuid:B", {3}, 1));
  auto engine = make_engine({0, 100}, fake);
  ASSERT_TRUE(engine->register_volume(a, {}).has_value());
  EXPECT_EQ(engine->budget().slot({0, 3}).limit, 6u);
  ASSERT_TRUE(engine->register_volume(b, {}).has_value());
  // The shared disk drops to the smaller degree, while disk 4 keeps a's.
  EXPECT_EQ(engine->budget().slot({0, 3}).limit, 1u);
  EXPECT_EQ(engine->budget().slot({0, 4}).limit, 6u);
}

TEST(EngineTest, ConcurrentRegistrationsNeverLoseAView) {
  testsupport::TempDir tmp;
  FakeVolumes fake;
  // Different disks and GUID paths, so the two workers register distinct volumes.
  const std::string a = mount_folder(tmp, fake, "a", 20, volume("uuid:A", {1}, 2));
  const std::string b = mount_folder(tmp, fake, "b", 20, volume("uuid:B", {2}, 2));
  auto engine = make_engine({100, 1000}, fake);
  constexpr int rounds = 8;

  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  // The reader checks every state it sees: generations never go backwards, at most two views
  // exist, and each view's generation is at most the state's and equals its snapshot's.
  std::thread reader([&] {
    uint64_t last = 0;
    while (!done.load()) {
      const auto s = engine->current();
      if (s->generation < last || s->views.size() > 2) ++bad_reads;
      for (const VolumeView& v : s->views) {
        if (v.generation > s->generation || v.snapshot->generation != v.generation) ++bad_reads;
      }
      last = s->generation;
    }
  });
  std::vector<uint64_t> generations;
  std::mutex generations_mu;
  auto worker = [&](const std::string& path) {
    for (int i = 0; i < rounds; ++i) {
      const auto r = engine->register_volume(path, {});
      ASSERT_TRUE(r.has_value()) << r.error();
      std::lock_guard lock(generations_mu);
      generations.push_back(r->generation);
    }
  };
  std::thread ta(worker, a), tb(worker, b);
  ta.join();
  tb.join();
  done = true;
  reader.join();

  EXPECT_EQ(bad_reads.load(), 0);
  const auto state = engine->current();
  // Sixteen publishes from a range starting at 100 end at generation 116.
  EXPECT_EQ(state->generation, 100u + 2 * rounds);
  ASSERT_EQ(state->views.size(), 2u);
  EXPECT_NE(state->views[0].snapshot->volume_id, state->views[1].snapshot->volume_id);
  // Every publish got a generation of its own.
  std::sort(generations.begin(), generations.end());
  // After sorting, no adjacent pair is equal, so no two registrations returned the same
  // generation.
  EXPECT_EQ(std::adjacent_find(generations.begin(), generations.end()), generations.end());
  EXPECT_EQ(generations.back(), state->generation);
}

TEST(EngineTest, ChangePublishesReplaceTheViewOfTheirRoot) {
  testsupport::TempDir tmp;
  FakeVolumes fake;
  const std::string a = mount_folder(tmp, fake, "a", 2, volume("uuid:A"));
  const std::string b = mount_folder(tmp, fake, "b", 2, volume("uuid:B"));
  auto engine = make_engine({0, 100}, fake);
  const auto ra = engine->register_volume(a, {});
  ASSERT_TRUE(engine->register_volume(b, {}).has_value());
  ASSERT_TRUE(ra.has_value());

  // A changed layer over A's snapshot.
  const VolumeView before = engine->current()->views.at(0);
  // A copy of A's layer with sub/f0 removed, published over A's current snapshot.
  Layer next = *before.layer;
  EditTally tally;
  remove_subtree(next, *before.snapshot, *lookup_path(*before.snapshot, next, "sub/f0"), tally);
  const auto published =
      engine->publish_layer(before.snapshot, std::make_shared<const Layer>(std::move(next)));
  ASSERT_TRUE(published.has_value());
  // Generations 1 and 2 went to the registrations, so this publish gets 3, and A's view moves
  // behind B's.
  EXPECT_EQ(published->generation, 3u);
  auto state = engine->current();
  EXPECT_EQ(view_roots(*state), (std::vector<std::string>{b, a}));
  // Removing one file leaves one dead entry in the layer.
  EXPECT_EQ(state->views[1].layer->dead_count, 1u);
  EXPECT_EQ(state->views[1].snapshot->generation, 1u);  // the snapshot keeps its own

  // A compaction result for generation 1 is stale now; for 3 it is taken.
  CollectedVolume empty;
  empty.root = a;
  // `empty` is not moved from here, so it is still usable for the accepted publish below.
  EXPECT_EQ(engine->publish_snapshot(build_snapshot(empty, ra->volume.volume_id), 1).error(),
            PublishRefusal::superseded);
  EXPECT_EQ(engine->current()->generation, 3u);
  // Nor is one of another volume id at the same root (another medium).
  CollectedVolume other;
  other.root = a;
  EXPECT_EQ(engine->publish_snapshot(build_snapshot(std::move(other), ra->volume.volume_id + 7), 3)
                .error(),
            PublishRefusal::superseded);
  EXPECT_EQ(engine->current()->generation, 3u);
  const auto compacted =
      engine->publish_snapshot(build_snapshot(std::move(empty), ra->volume.volume_id), 3);
  ASSERT_TRUE(compacted.has_value());
  // The accepted snapshot takes the new generation 4 and comes with a fresh layer with no dead
  // entries.
  EXPECT_EQ(compacted->generation, 4u);
  EXPECT_EQ(compacted->snapshot->generation, 4u);
  EXPECT_EQ(compacted->layer->dead_count, 0u);
  state = engine->current();
  EXPECT_EQ(view_roots(*state), (std::vector<std::string>{b, a}));
  // A's view now holds the compacted snapshot and keeps its place behind B.
  EXPECT_EQ(state->views[1].snapshot, compacted->snapshot);
}

TEST(EngineTest, ALayerOverAReplacedSnapshotIsRefused) {
  // A change batch read the view, then the volume was collected again (at
  // the same root, or back under another one) before the batch published:
  // its layer would put the older tree back.
  struct Case {
    const char* what;
    bool moves;  // the volume comes back under another root
  };
  for (const Case c : {Case{"same root", false}, Case{"another root", true}}) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir tmp;
    FakeVolumes fake;
    const std::string a = mount_folder(tmp, fake, "a", 2, volume("uuid:A"));
    const std::string b = make_folder(tmp, "b", 3);
    auto engine = make_engine({0, 100}, fake);
    ASSERT_TRUE(engine->register_volume(a, {}).has_value());
    // The view captured before the second collection, standing for a change batch that read it.
    const VolumeView kept = engine->current()->views.at(0);
    if (c.moves) {
      fake.unmount(a);
      fake.mount(b, volume("uuid:A"));
    }
    // This registration publishes generation 2 with a new snapshot.
    const auto again = engine->register_volume(c.moves ? b : a, {});
    ASSERT_TRUE(again.has_value()) << again.error();
    const auto before = engine->current();

    Layer next = *kept.layer;
    EditTally tally;
    remove_subtree(next, *kept.snapshot, *lookup_path(*kept.snapshot, next, "sub/f0"), tally);
    const auto published =
        engine->publish_layer(kept.snapshot, std::make_shared<const Layer>(std::move(next)));
    ASSERT_FALSE(published.has_value());
    EXPECT_EQ(published.error(), PublishRefusal::superseded);
    // The refusal leaves the state pointer unchanged.
    EXPECT_EQ(engine->current(), before);

    // Redone over the current snapshot, the same change is taken.
    const VolumeView now = before->views.at(0);
    Layer redone = *now.layer;
    // The tally is reused, and the layer copy comes from the current view.
    remove_subtree(redone, *now.snapshot, *lookup_path(*now.snapshot, redone, "sub/f0"), tally);
    const auto taken =
        engine->publish_layer(now.snapshot, std::make_shared<const Layer>(std::move(redone)));
    ASSERT_TRUE(taken.has_value());
    // Generation 3 follows the two registrations, and the view keeps the snapshot the second
    // registration published.
    EXPECT_EQ(taken->generation, 3u);
    EXPECT_EQ(engine->current()->views.at(0).snapshot, again->snapshot);
  }
}

TEST(EngineTest, AProbeHoldsUpNoOtherRegistrationAndTheNewestProbeWins) {
  // The first probe of the volume is slow (a disk spinning up) and reads the
  // old label; a second registration of the same volume probes the new one
  // meanwhile and must not wait for the first.
  testsupport::TempDir tmp;
  const std::string a = make_folder(tmp, "a", 2);
  std::mutex mu;
  std::condition_variable cv;
  int probes = 0;              // guarded by mu
  bool first_waiting = false;  // guarded by mu
  bool release_first = false;  // guarded by mu
  bool first_returned = false; // guarded by mu
  // The probe numbers its calls. The first blocks until released and reads the old label; later
  // ones return at once with the new label.
  VolumeProbe probe = [&](std::string_view) -> std::expected<VolumeInfo, std::string> {
    std::unique_lock lock(mu);
    const int n = ++probes;
    VolumeInfo v = volume("uuid:A", {7}, 2, n == 1 ? "old label" : "new label");
    v.root = a + "/";
    if (n == 1) {
      first_waiting = true;
      cv.notify_all();
      // Bounded, so that a registry that serialises probes fails the test
      // instead of hanging it.
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return release_first; });
      first_returned = true;
    }
    return v;
  };
  auto created = Engine::create({0, 100}, probe);
  ASSERT_TRUE(created.has_value());
  Engine& engine = **created;

  // Preset to an error, so a thread that never assigns it shows up as a failure.
  std::expected<Registration, std::string> slow = std::unexpected(std::string("not run"));
  std::thread first([&] { slow = engine.register_volume(a, {}); });
  {
    std::unique_lock lock(mu);
    // The second registration starts only once the first is inside its probe.
    cv.wait(lock, [&] { return first_waiting; });
  }
  const auto fast = engine.register_volume(a, {});
  {
    std::lock_guard lock(mu);
    // Had the engine serialised probes, this call would only have returned after the first probe's
    // 30-second wait ran out, which sets first_returned.
    EXPECT_FALSE(first_returned) << "the second registration waited for the first probe";
    release_first = true;
  }
  cv.notify_all();
  // join makes the thread's write to slow visible to the reads below.
  first.join();

  ASSERT_TRUE(fast.has_value()) << fast.error();
  ASSERT_TRUE(slow.has_value()) << slow.error();
  EXPECT_EQ(fast->volume.volume_id, 1u);
  EXPECT_EQ(slow->volume.volume_id, 1u);
  // Both registrations resolved to one volume, and no second id was issued.
  EXPECT_FALSE(engine.volume_info(2).has_value());
  // The probe that began first finished last: it is the older reading.
  EXPECT_EQ(engine.volume_info(1)->label, "new label");
  // The slow registration's result reports the registry record, not its own older reading.
  EXPECT_EQ(slow->volume.label, "new label");
}

}  // namespace
}  // namespace vorna::engine
