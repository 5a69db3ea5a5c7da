// The device scan on a scripted drive list and probe; a watched volume's
// return on a real scratch folder.
#include "service/volumes/devices.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "service/sync/commit.h"
#include "service/volumes/inner_mounts.h"
#include "service/volumes/startup_volumes.h"
#include "service/sync/watch_start.h"
#include "tests/service/live_worker.h"

namespace vorna::service {
namespace {

using testing::LiveWorker;

engine::VolumeInfo drive(std::string root, uint32_t serial, engine::DriveType type = engine::DriveType::Fixed,
                         std::string fs = "ext4") {
  engine::VolumeInfo v;
  v.root = std::move(root);
  v.fs_name = std::move(fs);
  v.serial = serial;
  v.drive_type = type;
  v.media = engine::MediaKind::Ssd;
  return v;
}

// Drives that come and go as the test says; collections are only counted.
struct FakeDrives {
  std::mutex mu;
  std::vector<std::string> mounted;                // guarded by mu
  std::map<std::string, engine::VolumeInfo> info;  // guarded by mu
  std::vector<size_t> collected;                   // guarded by mu
  std::vector<platform::MountEntry> table;         // guarded by mu

  void mount(const engine::VolumeInfo& v) {
    std::lock_guard lock(mu);
    mounted.push_back(v.root);
    info[v.root] = v;
  }
  void unmount(const std::string& root) {
    std::lock_guard lock(mu);
    std::erase(mounted, root);
  }
  std::vector<size_t> collections() {
    std::lock_guard lock(mu);
    return collected;
  }

  DriveSystem system() {
    DriveSystem sys;
    sys.list_drives = [this] {
      std::lock_guard lock(mu);
      return mounted;
    };
    sys.probe = [this](std::string_view root) -> std::expected<engine::VolumeInfo, std::string> {
      std::lock_guard lock(mu);
      const auto it = info.find(std::string(root));
      if (it == info.end()) return std::unexpected(std::string("no such mount"));
      return it->second;
    };
    sys.collect = [this](const std::shared_ptr<WorkerState>&, size_t index) {
      std::lock_guard lock(mu);
      collected.push_back(index);
    };
    sys.mount_table = [this] {
      std::lock_guard lock(mu);
      return std::optional(table);
    };
    return sys;
  }
};

std::shared_ptr<WorkerState> empty_worker() {
  auto state = create_worker_state(0, UINT64_MAX);
  if (!state) throw std::runtime_error(state.error());
  return *state;
}

std::vector<VolumeStatus> table_of(WorkerState& state) {
  return state.volumes().read([](const std::vector<VolumeStatus>& t) { return t; });
}

TEST(DeviceScan, NewDriveIsAppendedOnceAndOnlyWhenUsable) {
  FakeDrives fake;
  auto state = empty_worker();
  state->set_volume_selection(std::vector<std::string>{"/usb", "/net/", "/blank/", "/odd/"});
  state->set_excluded_volumes({{"/usb/", "매체 없음", "not_ready"}, {"/other/", "x", "not_selected"}});
  fake.mount(drive("/usb/", 1, engine::DriveType::Removable));
  fake.mount(drive("/net/", 2, engine::DriveType::Remote, "nfs4"));
  fake.mount(drive("/blank/", 3, engine::DriveType::Removable, ""));
  fake.mount(drive("/odd/", 4, engine::DriveType::Unknown));
  fake.mount(drive("/unselected/", 5));
  DeviceScanner scanner(state, fake.system());
  scanner.scan();
  scanner.scan();  // a second event for the same arrival
  scanner.join_collections();

  const auto table = table_of(*state);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].mount, "/usb/");
  EXPECT_EQ(fake.collections(), std::vector<size_t>{0});
  const auto excluded = state->excluded_volumes();
  ASSERT_EQ(excluded.size(), 1u);
  EXPECT_EQ(excluded[0].mount, "/other/");
}

TEST(DeviceScan, AMountTableThatCannotBeReadTakesNoVolumeForGone) {
  // Out of descriptors, the table cannot be read and the drive list comes
  // back empty: that is no removal.
  FakeDrives fake;
  auto state = empty_worker();
  VolumeStatus s = new_volume_status(drive("/data/", 9));
  s.state = VolumeState::ready;
  s.sync = SyncState::unwatched;
  (void)state->volumes().append(std::move(s));
  DriveSystem sys = fake.system();
  bool readable = false;
  sys.mount_table = [&]() -> std::optional<std::vector<platform::MountEntry>> {
    if (!readable) return std::nullopt;
    return std::vector<platform::MountEntry>{};
  };
  DeviceScanner scanner(state, sys);
  EXPECT_FALSE(scanner.scan());
  EXPECT_EQ(table_of(*state)[0].sync, SyncState::unwatched);
  readable = true;  // read now, and the drive is really gone
  EXPECT_TRUE(scanner.scan());
  EXPECT_EQ(table_of(*state)[0].sync, SyncState::offline);
}

TEST(DeviceScan, RemovalMarksEveryKindOfVolumeOfflineAndKeepsItsRow) {
  FakeDrives fake;
  auto state = empty_worker();
  struct Row {
    const char* mount;
    VolumeState state;
    SyncState sync;
  };
  const Row rows[] = {
      {"/unwatched/", VolumeState::ready, SyncState::unwatched},
      {"/optical/", VolumeState::ready, SyncState::unwatched},
      {"/failed/", VolumeState::error, SyncState::error},
  };
  for (const Row& r : rows) {
    VolumeStatus s = new_volume_status(drive(r.mount, 9));
    s.state = r.state;
    s.sync = r.sync;
    (void)state->volumes().append(std::move(s));
  }
  DeviceScanner scanner(state, fake.system());
  scanner.scan();  // none is mounted any more

  const auto table = table_of(*state);
  ASSERT_EQ(table.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].mount);
    EXPECT_EQ(table[i].sync, SyncState::offline);
    EXPECT_EQ(table[i].state, rows[i].state);
    EXPECT_EQ(table[i].watch_error, std::string(vanished_text));
    EXPECT_TRUE(table[i].offline_since_ms.has_value());
  }
  EXPECT_TRUE(fake.collections().empty());
}

TEST(DeviceScan, AnotherMediumAtTheSameRootIsIndexedAsNew) {
  FakeDrives fake;
  auto state = empty_worker();
  VolumeStatus old = new_volume_status(drive("/card/", 0x00ABCDEF));
  old.state = VolumeState::ready;
  old.sync = SyncState::unwatched;
  (void)state->volumes().append(std::move(old));
  DeviceScanner scanner(state, fake.system());
  scanner.scan();  // pulled
  fake.mount(drive("/card/", 0x12345678));
  scanner.scan();  // another card
  scanner.scan();  // and nothing more
  scanner.join_collections();

  const auto table = table_of(*state);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].sync, SyncState::offline);
  EXPECT_EQ(table[1].mount, "/card/");
  EXPECT_EQ(table[1].serial, 0x12345678u);
  EXPECT_EQ(table[1].identity_note, "다른 매체(일련번호 00ABCDEF → 12345678): 전체 다시 열거");
  EXPECT_EQ(fake.collections(), std::vector<size_t>{1});
}

platform::MountEntry mount_entry(std::string point, uint32_t minor, std::string fs_root = "/") {
  platform::MountEntry e;
  e.mount_point = std::move(point);
  e.dev_minor = minor;
  e.fs_root = std::move(fs_root);
  e.fs_type = "ext4";
  return e;
}

TEST(DeviceScan, AnotherFileSystemOverTheRootIsAnotherMedium) {
  // The root stays listed, but what it shows is another file system now:
  // the volume indexed there goes offline and the new one is indexed. A
  // mount inside a volume is no new medium.
  FakeDrives fake;
  auto state = empty_worker();
  const SyncState watched_or_not[] = {SyncState::unwatched, SyncState::watching};
  for (const SyncState sync : watched_or_not) {
    const std::string root = sync == SyncState::watching ? "/w/" : "/u/";
    VolumeStatus s = new_volume_status(drive(root, 0x0A));
    s.state = VolumeState::ready;
    s.sync = sync;
    (void)state->volumes().append(std::move(s));
    fake.mount(drive(root, 0x0A));
  }
  fake.table = {mount_entry("/", 1), mount_entry("/w", 2), mount_entry("/u", 3)};
  DeviceScanner scanner(state, fake.system());
  scanner.remember_mounts();
  fake.table.push_back(mount_entry("/w/in", 4));
  scanner.scan();
  EXPECT_EQ(table_of(*state).size(), 2u);

  fake.table.push_back(mount_entry("/w", 5));
  fake.table.push_back(mount_entry("/u", 6));
  fake.mount(drive("/w/", 0x0B));
  fake.mount(drive("/u/", 0x0C));
  scanner.scan();
  scanner.scan();  // and nothing more
  scanner.join_collections();

  const auto table = table_of(*state);
  ASSERT_EQ(table.size(), 4u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(table[i].sync, SyncState::offline);
    EXPECT_EQ(table[i].watch_error, std::string(root_replaced_text));
  }
  std::map<std::string, const VolumeStatus*> fresh;
  for (size_t i = 2; i < 4; ++i) fresh[table[i].mount] = &table[i];
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh["/w/"]->serial, 0x0Bu);
  EXPECT_EQ(fresh["/w/"]->identity_note, "다른 매체(일련번호 0000000A → 0000000B): 전체 다시 열거");
  EXPECT_EQ(fresh["/u/"]->serial, 0x0Cu);
  EXPECT_EQ(fake.collections().size(), 2u);
}

TEST(InnerMounts, ChangedPointsAndTheirPlaceInAVolume) {
  const std::vector<platform::MountEntry> before = {mount_entry("/", 1), mount_entry("/v", 2), mount_entry("/v/m", 3),
                                                    mount_entry("/v/same", 4), mount_entry("/v/s", 5)};
  const std::vector<platform::MountEntry> after = {
      mount_entry("/", 1), mount_entry("/v", 2), mount_entry("/v/same", 4),  // /v/m unmounted
      mount_entry("/v/s", 6),                                    // another file system at /v/s
      mount_entry("/v/same", 7),                                 // a second one stacked on /v/same
      mount_entry("/v/b", 2, "/sub"),                            // a bind mount made
  };
  EXPECT_EQ(changed_mount_points(before, after),
            (std::vector<std::string>{"/v/b", "/v/m", "/v/s", "/v/same"}));
  EXPECT_TRUE(changed_mount_points(after, after).empty());
  // On top: another at /v/s and /v/same; /v/m has none left, /v/b none before.
  EXPECT_EQ(tops_replaced(before, after), (std::vector<std::string>{"/v/s/", "/v/same/"}));
  const std::vector<platform::MountEntry> unstacked = {mount_entry("/", 1), mount_entry("/v", 2), mount_entry("/v/same", 4)};
  EXPECT_EQ(tops_replaced(after, unstacked), (std::vector<std::string>{"/v/same/"}));

  struct Case {
    const char* root;
    const char* point;
    std::optional<std::string> rel;
  };
  const Case cases[] = {
      {"/v/", "/v/a/b", "a/b"}, {"/", "/v", "v"},         {"/v/", "/v", std::nullopt},
      {"/v/", "/vw/a", std::nullopt}, {"/v/", "/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.point);
    EXPECT_EQ(point_in_volume(c.root, c.point), c.rel);
  }
}

TEST(InnerMounts, AChangedPointHasItsHolderListedAndAnUncoveredFolderReadWhole) {
  LiveWorker w;
  const size_t index = w.add_volume(false, VolumeState::ready, SyncState::watching);
  (void)index;
  auto sync = std::make_shared<VolumeSync>(w.root(), SyncSettings{}, WorkerState::max_pending_events);
  ASSERT_TRUE(w.state()->file_sync_record(sync));
  ASSERT_EQ(::mkdir((w.root() + "top").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((w.root() + "top/m").c_str(), 0755), 0);
  ASSERT_TRUE(start_watch(sync));
  sync->watch_folder_opened(-1, "top");  // as the first collection watched it

  // A plain folder where a mount was: its holder is listed again at once,
  // and the watch takes the folder up and hands it over to be read whole;
  // a point elsewhere or at the root itself queues nothing.
  follow_inner_mounts(*w.state(), {w.root() + "top/m", w.root() + "top/gone", "/elsewhere/m",
                                   w.root().substr(0, w.root().size() - 1)});
  ChangeBatch batch = drain_pending(*sync);
  EXPECT_EQ(batch.texts(batch.folders), std::vector<std::string>{"top"});
  EXPECT_FALSE(batch.rescan);
  // The watch thread may have handed the folder over before that first
  // drain: what it hands over is gathered from there on.
  std::vector<std::string> trees = batch.texts(batch.trees), paths = batch.texts(batch.paths), folders_later;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (trees.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    batch = drain_pending(*sync);
    for (auto [from, to] : {std::pair{&batch.trees, &trees}, {&batch.paths, &paths}, {&batch.folders, &folders_later}}) {
      for (std::string& text : batch.texts(*from)) to->push_back(std::move(text));
    }
  }
  EXPECT_EQ(trees, std::vector<std::string>{"top/m"});
  EXPECT_EQ(paths, std::vector<std::string>{"top/m"});  // its arrival in the holder
  EXPECT_TRUE(folders_later.empty()) << ::testing::PrintToString(folders_later);
  sync->stop_watch();
}

TEST(InnerMounts, ARenameAboveAMountPointHasTheTableReadAgain) {
  LiveWorker w;
  FakeDrives fake;
  (void)w.add_volume(false, VolumeState::ready, SyncState::watching);
  auto sync = std::make_shared<VolumeSync>(w.root(), SyncSettings{}, WorkerState::max_pending_events);
  ASSERT_TRUE(w.state()->file_sync_record(sync));
  fake.mount(drive(w.root(), w.status(0).serial));
  const std::string root = w.root().substr(0, w.root().size() - 1);
  fake.table = {mount_entry("/", 1), mount_entry(root, 2), mount_entry(root + "/p/m", 3),
                mount_entry(root + "/p/mm/n", 4)};
  int reads = 0;
  DeviceScanner scanner(w.state(), fake.system());
  scanner.set_read_again([&reads] { ++reads; });
  scanner.scan();

  struct Case {
    const char* from;
    bool read_again;
  };
  const Case cases[] = {{"p", true}, {"p/mm", true}, {"p/m", false}, {"pp", false},
                        {"p/mx", false}, {"q", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    reads = 0;
    sync->folder_renamed(c.from);
    EXPECT_EQ(reads, c.read_again ? 1 : 0);
  }
}

// A folder holding a mount point is renamed, and the point changes before
// the table is read again: the table read before names it at its old
// place. Its holder is followed where the index has it, once the index has
// the rename; a mount that the next table shows at the new place is
// followed there already.
TEST(InnerMounts, AChangeBelowAHolderRenamedSinceTheTableWasReadIsFollowedWhereTheIndexHasIt) {
  struct Case {
    const char* what;
    bool renamed;
    bool applied_before_scan;  // the rename reached the index before the scan
    const char* mounted_after;  // where the table shows the mount at the scan; null: unmounted
    std::vector<std::string> listed_at_scan;
    bool sought;
  };
  const Case cases[] = {
      {"holder in place", false, false, nullptr, {"p"}, false},
      {"rename applied before the scan", true, true, nullptr, {"q"}, false},
      {"rename applied after the scan", true, false, nullptr, {}, true},
      {"mount moved with its holder", true, false, "/q/m", {"q"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LiveWorker w;
    FakeDrives fake;
    (void)w.add_volume(false, VolumeState::ready, SyncState::watching);
    std::filesystem::create_directories(w.root() + "p/m");
    auto sync = std::make_shared<VolumeSync>(w.root(), SyncSettings{}, WorkerState::max_pending_events);
    auto registered = w.state()->engine().register_volume(w.root(), engine::RegisterOptions{});
    ASSERT_TRUE(registered.has_value());
    sync->collected_as(registered->volume.volume_id);
    w.state()->volumes().collected(0, *registered, false, true);
    ASSERT_TRUE(w.state()->file_sync_record(sync));
    fake.mount(drive(w.root(), w.status(0).serial));
    const std::string root = w.root().substr(0, w.root().size() - 1);
    fake.table = {mount_entry("/", 1), mount_entry(root, 2), mount_entry(root + "/p/m", 3)};
    DeviceScanner scanner(w.state(), fake.system());
    scanner.remember_mounts();

    const auto apply_rename = [&] {
      ChangeBatch rename;
      rename.add_rename("p", "q");
      rename.events = 1;
      CommitCarry carry;
      commit_apply(*w.state(), 0, *sync, std::move(rename), carry);
    };
    if (c.renamed) std::filesystem::rename(w.root() + "p", w.root() + "q");
    if (c.applied_before_scan) apply_rename();
    fake.table.pop_back();
    if (c.mounted_after) fake.table.push_back(mount_entry(root + c.mounted_after, 3));
    scanner.scan();
    const ChangeBatch at_scan = drain_pending(*sync);
    EXPECT_EQ(at_scan.texts(at_scan.folders), c.listed_at_scan);
    EXPECT_EQ(scanner.seeks_moved_holders(), c.sought);
    if (!scanner.seeks_moved_holders()) continue;

    scanner.seek_moved_holders();  // the index has not changed
    EXPECT_TRUE(drain_pending(*sync).folders.empty());
    apply_rename();
    scanner.seek_moved_holders();
    const ChangeBatch after = drain_pending(*sync);
    EXPECT_EQ(after.texts(after.folders), std::vector<std::string>{"q"});
    EXPECT_FALSE(scanner.seeks_moved_holders());
  }
}

TEST(DeviceScan, ARootReplacedWhileItsVolumeIsCollectedIsHandledAfterward) {
  FakeDrives fake;
  auto state = empty_worker();
  for (const SyncState sync : {SyncState::queued, SyncState::indexing}) {
    SCOPED_TRACE(static_cast<int>(sync));
    const std::string root = sync == SyncState::queued ? "/q/" : "/i/";
    VolumeStatus s = new_volume_status(drive(root, 0x0A));
    s.state = VolumeState::ready;
    s.sync = sync;
    const size_t index = state->volumes().append(std::move(s));
    fake.mount(drive(root, 0x0A));
    fake.table = {mount_entry("/", 1), mount_entry(root.substr(0, 2), 2)};
    DeviceScanner scanner(state, fake.system());
    scanner.remember_mounts();
    fake.table.push_back(mount_entry(root.substr(0, 2), 5));
    fake.mount(drive(root, 0x0B));
    scanner.scan();  // while it is collected: not yet
    EXPECT_EQ(state->volumes().entry(index).sync, sync);

    state->volumes().set_sync_if_ready(index, SyncState::unwatched);  // the collection is over
    scanner.scan();  // the table is as before, but the replacement is still owed
    scanner.join_collections();
    const auto table = table_of(*state);
    ASSERT_EQ(table.size(), index + 2);
    EXPECT_EQ(table[index].watch_error, std::string(root_replaced_text));
    EXPECT_EQ(table[index + 1].mount, root);
    EXPECT_EQ(table[index + 1].serial, 0x0Bu);
  }
}

TEST(DeviceScan, WatchedVolumeComesBackWithItsWatchAndOneRecollection) {
  LiveWorker w;
  FakeDrives fake;
  const size_t index = w.add_volume(false, VolumeState::ready, SyncState::watching);
  auto sync = std::make_shared<VolumeSync>(w.root(), SyncSettings{}, WorkerState::max_pending_events);
  ASSERT_TRUE(w.state()->file_sync_record(sync));
  engine::VolumeInfo info = drive(w.root(), w.status(index).serial);
  DeviceScanner scanner(w.state(), fake.system());

  scanner.scan();  // gone
  EXPECT_TRUE(sync->offline());
  EXPECT_TRUE(sync->cancelled());
  EXPECT_EQ(w.status(index).sync, SyncState::offline);

  fake.mount(info);
  scanner.scan();  // back, same medium
  EXPECT_FALSE(sync->offline());
  EXPECT_FALSE(sync->cancelled());
  EXPECT_TRUE(sync->watch_running());
  EXPECT_TRUE(drain_pending(*sync).rescan);
  EXPECT_EQ(w.state()->volumes().read([](const std::vector<VolumeStatus>& t) { return t.size(); }), 1u);
  EXPECT_TRUE(fake.collections().empty());
  sync->stop_watch();
}

TEST(StartupSelection, DeviceScansSeeTheStoredTableSoEachVolumeIsCollectedOnce) {
  FakeDrives fake;
  for (int i = 0; i < 8; ++i) fake.mount(drive("/d" + std::to_string(i) + "/", static_cast<uint32_t>(i + 1)));
  auto state = empty_worker();
  {
    DeviceOptions options;
    options.mountinfo_path = "/dev/null";  // never reports a change: only the first scan runs
    auto run = select_startup_volumes(state, std::nullopt, fake.system(), options);
    run->wait_collected();
  }
  auto collected = fake.collections();
  std::sort(collected.begin(), collected.end());
  EXPECT_EQ(collected, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(table_of(*state).size(), 8u);
}

// A mount point is outside text: the mount table decodes "\\012" to a line
// feed. Its log lines show it as printable text, one line each, so that it
// can neither forge a line nor reorder one.
TEST(DeviceScan, MountPointsGoIntoTheLogAsPrintableText) {
  FakeDrives fake;
  auto state = empty_worker();
  const std::string forged = "/usb\n[vorna-service 1] 새 볼륨 /x: 색인 시작\n/";
  const std::string reordered = "/bidi\xE2\x80\xAE\x1b[2J/";
  fake.mount(drive(forged, 1, engine::DriveType::Removable));
  fake.mount(drive(reordered, 2, engine::DriveType::Removable));
  DeviceScanner scanner(state, fake.system());
  ::testing::internal::CaptureStderr();
  scanner.scan();
  scanner.join_collections();
  fake.unmount(forged);
  scanner.scan();  // gone: its offline line
  const std::string log = ::testing::internal::GetCapturedStderr();

  for (const std::string line : {"새 볼륨 /usb?[vorna-service 1] 새 볼륨 /x: 색인 시작?/: 색인 시작\n",
                                 "새 볼륨 /bidi??[2J/: 색인 시작\n", "] /usb?[vorna-service 1] 새 볼륨 /x: 색인 시작?/ "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Every line is the log's own.
  std::istringstream lines(log);
  size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) EXPECT_EQ(line.rfind("[vorna-service ", 0), 0u) << line;
  EXPECT_EQ(count, 3u) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find("\xE2\x80\xAE"), std::string::npos);
}

}  // namespace
}  // namespace vorna::service
