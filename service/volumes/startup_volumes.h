// service/volumes/startup_volumes.h: which drives the index covers when the server
// starts, and their first collection.
//
// The selection probes every drive (or those `--volumes` names), records
// the chosen ones as queued entries of the volume table and the others as
// excluded with a reason, then starts the device thread and the collection
// thread. Non-optical volumes are collected in parallel (one thread each)
// and then watched; optical ones afterwards, one at a time, unwatched.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/volumes/devices.h"
#include "service/volumes/drive_system.h"
#include "service/worker/volume_status.h"
#include "service/worker/worker.h"

namespace vorna::service {

struct StartupChoice {
  std::vector<VolumeStatus> targets;     // queued entries, non-optical first, drive order kept
  std::vector<ExcludedVolume> excluded;  // in drive order
};

// Decides for every drive of `sys.list_drives()`; probes each candidate.
// No selection: every drive; an empty list: none.
[[nodiscard]] StartupChoice choose_startup_volumes(const std::optional<std::vector<std::string>>& selection,
                                                   const DriveSystem& sys);

// Stable: volumes without the optical flag first.
void sort_startup_volumes(std::vector<VolumeStatus>& targets);

// "수집 대상 {}개: {}" of the targets.
[[nodiscard]] std::string targets_log_text(const std::vector<VolumeStatus>& targets);

// The line logged after a volume's first collection.
[[nodiscard]] std::string collected_log_text(const VolumeStatus& status, uint64_t generation);

// Owns what the selection started: the collection thread and the device
// thread. Destroying it waits for the first collection to end and stops
// the device thread; a server keeps it for its whole life.
class StartupRun {
 public:
  StartupRun() = default;
  StartupRun(const StartupRun&) = delete;
  StartupRun& operator=(const StartupRun&) = delete;
  ~StartupRun();

  // Waits until every start-up target has had its first collection.
  void wait_collected();

 private:
  friend std::unique_ptr<StartupRun> select_startup_volumes(std::shared_ptr<WorkerState>,
                                                            std::optional<std::vector<std::string>>,
                                                            DriveSystem, DeviceOptions);
  std::thread collection_;
  std::unique_ptr<DeviceMonitor> devices_;
};

// Chooses, logs and stores the targets, the excluded drives and the
// selection in `state` (in that order), then starts the device thread, and
// only then the collection thread: every device event sees the stored
// table, and each start-up entry is collected by the collection thread
// alone. Cannot fail: a device thread that cannot start is logged.
[[nodiscard]] std::unique_ptr<StartupRun> select_startup_volumes(
    std::shared_ptr<WorkerState> state, std::optional<std::vector<std::string>> selection,
    DriveSystem sys = DriveSystem::live(), DeviceOptions device_options = {});

}  // namespace vorna::service
