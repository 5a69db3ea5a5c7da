#include "service/volumes/devices.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "platform/log.h"
#include "platform/thread.h"
#include "service/worker/volume_status.h"
#include "service/sync/watch_start.h"
#include "base/utf8.h"

namespace vorna::service {

namespace {

constexpr auto release_wait = std::chrono::seconds(3);   // how long a removal waits for collections
constexpr auto release_poll = std::chrono::milliseconds(5);
constexpr int max_settle_rounds = 20;  // a table that never stays still is scanned at least every ~3 s
constexpr int moved_holder_poll_ms = 100;

bool accepted_drive_type(engine::DriveType type) noexcept {
  using engine::DriveType;
  return type == DriveType::Removable || type == DriveType::Fixed || type == DriveType::CdRom ||
         type == DriveType::RamDisk;
}

std::string hex8(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The newest entry of each mount: a volume replaced by another medium at
// the same root keeps its entry, but only the newest is followed.
struct Known {
  size_t index;
  std::string mount;
  SyncState sync;
  uint32_t serial;
};

std::vector<Known> newest_entries(WorkerState& state) {
  return state.volumes().read([](const std::vector<VolumeStatus>& table) {
    std::vector<Known> out;
    for (size_t i = 0; i < table.size(); ++i) {
      bool newer = false;
      for (size_t j = i + 1; j < table.size() && !newer; ++j) newer = table[j].mount == table[i].mount;
      if (!newer) out.push_back({i, table[i].mount, table[i].sync, table[i].serial});
    }
    return out;
  });
}

bool contains(const std::vector<std::string>& drives, std::string_view mount) {
  return std::find(drives.begin(), drives.end(), mount) != drives.end();
}

}  // namespace

void release_volume(WorkerState& state, size_t index, const std::shared_ptr<VolumeSync>& sync,
                    std::string_view why) {
  const auto start = std::chrono::steady_clock::now();
  uint32_t unfinished = 0;
  if (sync) {
    sync->taken_offline();  // a collection in progress stops at its next folder
    sync->stop_watch();
    while (sync->registrations() != 0 && std::chrono::steady_clock::now() - start < release_wait) {
      std::this_thread::sleep_for(release_poll);
    }
    unfinished = sync->registrations();
  }
  state.volumes().mark_offline(index, why);
  const std::string mount = state.volumes().entry(index).mount;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::string line = printable(mount) + " " + std::string(why) + " — " + one_decimal(ms) + " ms";
  if (unfinished != 0) line += ", 아직 끝나지 않은 작업 " + std::to_string(unfinished);
  platform::log_line(line);
}

void DeviceScanner::remember_mounts() {
  if (!sys_.mount_table) return;
  if (auto table = sys_.mount_table()) {
    holders_ = inner_mount_holders(*state_, *table);
    mounts_ = std::move(*table);
  }
}

void DeviceScanner::seek_moved_holders() { find_moved_holders(*state_, moved_); }

bool DeviceScanner::scan() {
  std::vector<std::string> replaced;
  if (sys_.mount_table) {
    auto table = sys_.mount_table();
    // An unread table says nothing of the drives: no volume is taken for
    // gone on it.
    if (!table) return false;
    if (table && mounts_) {
      follow_inner_mounts(*state_, changed_mount_points(*mounts_, *table), holders_, &moved_);
      replaced = tops_replaced(*mounts_, *table);
    }
    if (table) {
      if (read_again_) note_inner_mounts(*state_, *table, read_again_);
      holders_ = inner_mount_holders(*state_, *table);
      forget_moved_still_mounted(moved_, holders_);
      mounts_ = std::move(*table);
    }
    seek_moved_holders();
  }
  const std::vector<std::string> drives = sys_.list_drives();
  // The drive list reads the table again; no drive at all may be that
  // reading failing.
  if (drives.empty() && sys_.mount_table && !sys_.mount_table()) return false;
  check_known(drives, replaced);
  add_new(drives);
  return true;
}

void DeviceScanner::check_known(const std::vector<std::string>& drives,
                                const std::vector<std::string>& replaced) {
  std::set<std::string> owed = std::exchange(replaced_owed_, {});
  owed.insert(replaced.begin(), replaced.end());
  for (const Known& k : newest_entries(*state_)) {
    // A first collection in progress belongs to its own thread, which
    // records how it ended; a removal cancels it through the record.
    auto record = state_->find_sync_record(k.mount);
    // A volume the watch limit left unwatched has no sync thread to apply
    // a re-collection: it is followed like any unwatched volume.
    if (record && record->watch_limit_hit()) record.reset();
    const bool present = contains(drives, k.mount);
    if (!present) {
      if (k.sync != SyncState::offline || (record && !record->offline())) {
        release_volume(*state_, k.index, record, vanished_text);
      }
      continue;
    }
    const bool root_replaced = owed.erase(k.mount) > 0;
    if (k.sync == SyncState::queued || k.sync == SyncState::indexing) {
      // Its collection decides nothing about the medium on top: a
      // replacement seen meanwhile waits until the collection is over.
      if (root_replaced) replaced_owed_.insert(k.mount);
      continue;
    }
    bool returning = record ? record->offline() : k.sync == SyncState::offline;
    if (!returning && root_replaced) {
      // Another file system over the root (or one below it uncovered) is
      // another medium there, while the watch still sees the old one.
      release_volume(*state_, k.index, record, root_replaced_text);
      returning = true;
    }
    if (!returning) continue;
    auto info = sys_.probe(k.mount);
    if (!info || info->root != k.mount) continue;  // not readable yet: a later change retries
    if (record && info->serial == k.serial) {
      platform::log_line(printable(k.mount) + " 다시 연결됨");
      state_->volumes().returned(k.index);
      record->returning();
      // The watch runs before the volume is back online: the sync thread,
      // waiting while the volume is away, then finds it watched and does
      // not start a second watch of its own.
      auto watching = start_watch(record);
      if (!watching) {
        state_->volumes().mark_offline(k.index, "다시 연결하지 못함: " + watching.error());
        continue;
      }
      record->back_online();
      enqueue_rescan(*record);
      platform::log_line(printable(k.mount) + " 재개: 감시를 다시 걸고 전체 다시 열거");
      continue;
    }
    // Another medium, or a volume nothing follows: indexed as new. Its
    // collection stops the old record and its view replaces the old one.
    std::optional<std::string> note;
    if (k.serial != 0 && info->serial != k.serial) {
      note = "다른 매체(일련번호 " + hex8(k.serial) + " → " + hex8(info->serial) + "): 전체 다시 열거";
    }
    platform::log_line("새 볼륨 " + printable(k.mount) + ": 색인 시작");
    append_and_collect(*info, std::move(note));
  }
}

void DeviceScanner::add_new(const std::vector<std::string>& drives) {
  const std::set<std::string> known = state_->volumes().read([](const std::vector<VolumeStatus>& table) {
    std::set<std::string> mounts;
    for (const VolumeStatus& s : table) mounts.insert(s.mount);
    return mounts;
  });
  const auto selection = state_->volume_selection();
  for (const std::string& d : drives) {
    if (known.contains(d)) continue;
    if (selection && !selection_has_root(*selection, d)) continue;
    auto info = sys_.probe(d);
    if (!info || info->root != d) continue;
    if (!accepted_drive_type(info->drive_type)) continue;
    if (info->fs_name.empty() || info->media == engine::MediaKind::Network) continue;
    platform::log_line("새 볼륨 " + printable(d) + ": 색인 시작");
    auto excluded = state_->excluded_volumes();
    std::erase_if(excluded, [&](const ExcludedVolume& e) { return e.mount == d; });
    state_->set_excluded_volumes(std::move(excluded));
    append_and_collect(*info, std::nullopt);
  }
}

void DeviceScanner::append_and_collect(const engine::VolumeInfo& info, std::optional<std::string> identity_note) {
  VolumeStatus status = new_volume_status(info);
  status.identity_note = std::move(identity_note);
  const size_t index = state_->volumes().append(std::move(status));
  try {
    collections_.emplace_back([state = state_, collect = sys_.collect, read_again = read_again_, index] {
      collect(state, index);
      if (read_again) read_again();
    });
  } catch (const std::system_error& e) {
    const std::string why = "색인 스레드를 만들 수 없음: " + e.code().message();
    state_->volumes().collection_failed(index, why);
    platform::log_line(printable(info.root) + " " + why);
  }
}

void DeviceScanner::join_collections() {
  for (std::thread& t : collections_) {
    if (t.joinable()) t.join();
  }
  collections_.clear();
}

std::expected<std::unique_ptr<DeviceMonitor>, std::string> DeviceMonitor::start(
    std::shared_ptr<WorkerState> state, DriveSystem sys, DeviceOptions options) {
  auto watch = platform::MountWatch::open(options.mountinfo_path);
  if (!watch) {
    return std::unexpected(std::string(watch.error().call) + ": " + std::error_code(watch.error().err, std::generic_category()).message());
  }
  std::unique_ptr<DeviceMonitor> monitor(new DeviceMonitor(std::move(*watch), std::move(state), std::move(sys)));
  // Read once the watch is open and before the caller starts collecting:
  // every later change wakes the thread and is compared with this.
  monitor->scanner_.remember_mounts();
  monitor->scanner_.set_read_again(monitor->read_again());
  try {
    monitor->thread_ = std::thread([m = monitor.get(), settle = options.settle] { m->run(settle); });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  return monitor;
}

DeviceMonitor::~DeviceMonitor() {
  watch_.stop();
  if (thread_.joinable()) thread_.join();
}

void DeviceMonitor::run(std::chrono::milliseconds settle) {
  platform::set_thread_name("vorna-device");
  // A scan that could not read the table is tried again each second until
  // it can.
  const auto scan_until_read = [&] {
    while (!scanner_.scan()) {
      if (watch_.wait(1000) == platform::MountWatch::Wake::stopped) return false;
    }
    return true;
  };
  if (!scan_until_read()) return;
  for (;;) {
    // While a moved holder is sought, the index is looked at every so often.
    const auto first = watch_.wait(scanner_.seeks_moved_holders() ? moved_holder_poll_ms : -1);
    if (first == platform::MountWatch::Wake::stopped) return;
    if (first == platform::MountWatch::Wake::quiet) {
      scanner_.seek_moved_holders();
      continue;
    }
    for (int round = 0; round < max_settle_rounds; ++round) {
      const auto w = watch_.wait(static_cast<int>(settle.count()));
      if (w == platform::MountWatch::Wake::stopped) return;
      if (w == platform::MountWatch::Wake::quiet) break;
    }
    if (!scan_until_read()) return;
  }
}

}  // namespace vorna::service
