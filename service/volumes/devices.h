// service/volumes/devices.h: following volumes that come and go while the server
// runs. The "vorna-device" thread waits for changes of the mount table and
// then compares the drive list with the volume table:
//   - a new drive (not in the table, selected, a local file system) is
//     appended and collected on a thread of its own, then watched;
//   - a volume whose root is no longer mounted is marked offline: its
//     watch stops and its collection is cancelled, whether it was watched,
//     unwatched, optical or in error; its entries stay searchable;
//   - an offline volume whose root is back is re-attached when it is the
//     same medium and watched (the watch restarts, one full re-collection
//     follows); a different medium, or an unwatched one, is indexed as a
//     new entry whose view replaces the old medium's;
//   - a volume whose root shows another file system than at the last scan
//     (one mounted over it, or one below uncovered) has changed its
//     medium: it is marked offline and then handled as a return, above; a
//     volume queued or in its first collection meanwhile is handled so once
//     that collection is over;
//   - mounts made or removed inside a watched volume have the folder that
//     holds them listed again (service/volumes/inner_mounts.h). A folder
//     renamed above such a mount moves it without a mount event: the
//     volume's watch then has the table read again (VolumeSync::folder_renamed);
//     a mount changed before that is followed where the index has its
//     holder once the rename is applied (MovedHolder).
// Scans run one at a time on this one thread; changes that come during a
// scan lead to one more scan, so a drive is never appended twice.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/mount_watch.h"
#include "service/volumes/drive_system.h"
#include "service/volumes/inner_mounts.h"
#include "service/worker/worker.h"

namespace vorna::service {

inline constexpr std::string_view vanished_text = "장치가 예고 없이 사라짐";
// watch_error of a volume whose root shows another file system now.
inline constexpr std::string_view root_replaced_text = "루트의 파일 시스템이 바뀜";

struct DeviceOptions {
  std::string mountinfo_path = "/proc/self/mountinfo";
  // A change is handled once the table has been still this long, so that
  // the steps of one mount or unmount make one scan.
  std::chrono::milliseconds settle{150};
};

// One comparison of the drive list with the volume table, and the threads
// it started for new volumes. Used by one thread at a time.
class DeviceScanner {
 public:
  DeviceScanner(std::shared_ptr<WorkerState> state, DriveSystem sys)
      : state_(std::move(state)), sys_(std::move(sys)) {}
  DeviceScanner(const DeviceScanner&) = delete;
  DeviceScanner& operator=(const DeviceScanner&) = delete;
  ~DeviceScanner() { join_collections(); }

  // False when the mount table could not be read (out of descriptors or
  // memory): nothing was decided, and the caller scans again later.
  bool scan();

  // Reads the mount table that the next scan compares with, so that a
  // mount made after this call is followed. scan() reads it itself when
  // nothing did before.
  void remember_mounts();

  // Waits for the first collections this scanner started.
  void join_collections();

  // Whether mount points that changed after a folder above them was
  // renamed, before the table was read again, wait for their holders to be
  // found where the index has them (find_moved_holders); each scan looks,
  // and so does seek_moved_holders, which the device thread calls every so
  // often meanwhile.
  [[nodiscard]] bool seeks_moved_holders() const noexcept { return !moved_.empty(); }
  void seek_moved_holders();

  // What has the device thread read the mount table again (and scan): each
  // scan hands it to the watched volumes' records, and each first
  // collection this scanner starts calls it when it ends, so that its new
  // record is handed it too.
  void set_read_again(std::function<void()> read_again) { read_again_ = std::move(read_again); }

 private:
  // `replaced`: roots with another file system on top since the last scan.
  void check_known(const std::vector<std::string>& drives, const std::vector<std::string>& replaced);
  void add_new(const std::vector<std::string>& drives);
  // Appends a probed volume and starts its collection; returns its index.
  void append_and_collect(const engine::VolumeInfo& info, std::optional<std::string> identity_note);

  std::shared_ptr<WorkerState> state_;
  DriveSystem sys_;
  std::vector<std::thread> collections_;
  std::optional<std::vector<platform::MountEntry>> mounts_;  // as of the last reading
  InnerHolders holders_;  // of mounts_, read with it
  std::vector<MovedHolder> moved_;
  // Roots replaced while their volume was queued or in its first
  // collection: handled once it is done.
  std::set<std::string> replaced_owed_;
  std::function<void()> read_again_;
};

// The "vorna-device" thread. Destroying the monitor stops the thread (it
// ends within one wait) and waits for the collections it started.
class DeviceMonitor {
 public:
  // Opens the mount table and starts the thread, which scans once at once
  // (a drive mounted since the start-up list is not missed) and then after
  // every change. Errors: the text of the failed call.
  [[nodiscard]] static std::expected<std::unique_ptr<DeviceMonitor>, std::string> start(
      std::shared_ptr<WorkerState> state, DriveSystem sys, DeviceOptions options = {});

  DeviceMonitor(const DeviceMonitor&) = delete;
  DeviceMonitor& operator=(const DeviceMonitor&) = delete;
  ~DeviceMonitor();

  // Has the thread read the mount table again and scan, as after a mount
  // change. Safe from any thread, also after the monitor is gone.
  [[nodiscard]] std::function<void()> read_again() const { return watch_.nudger(); }

 private:
  DeviceMonitor(platform::MountWatch watch, std::shared_ptr<WorkerState> state, DriveSystem sys)
      : watch_(std::move(watch)), scanner_(std::move(state), std::move(sys)) {}
  void run(std::chrono::milliseconds settle);

  platform::MountWatch watch_;
  DeviceScanner scanner_;  // used only by thread_
  std::thread thread_;
};

// The offline handling of one volume: with a sync record, sets its
// `offline` and `cancel` flags, stops its watch and waits up to 3 s for its
// collections and applies to return; then marks entry `index` offline with
// `why` and logs the mount, `why` and the time it took.
void release_volume(WorkerState& state, size_t index, const std::shared_ptr<VolumeSync>& sync,
                    std::string_view why);

}  // namespace vorna::service
