// service/worker/volume_status.h: the worker's public record of each volume it has
// taken on (one entry of the volume table), its JSON form in the status
// reply, and the text forms of the probe's enums that the replies show.
//
// The table itself, and every change of an entry, is service/worker/volume_table.h.
// A volume that goes away keeps its entry and shows "offline" in `sync`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/collect.h"
#include "engine/volume.h"
#include "service/worker/reply_writer.h"

namespace vorna::service {

// Where indexing of a volume stands. Never "offline": a removed volume
// keeps its state and shows the removal in its sync state.
enum class VolumeState : uint8_t {
  queued,    // not yet collected, or again after a collection cut short by a removal
  indexing,  // the first collection runs
  ready,     // a snapshot is published
  error,     // the first collection failed
};

// Where change tracking of a volume stands.
enum class SyncState : uint8_t {
  queued,      // not yet collected
  indexing,    // the first collection runs
  watching,    // watched, up to date
  applying,    // a change batch is being applied
  rescanning,  // a full re-collection is under way
  offline,     // the volume went away (offline_since_ms, watch_error)
  unwatched,   // indexed once, not watched (watch_error says why)
  error,       // the first collection or applying changes failed
};

[[nodiscard]] std::string_view volume_state_text(VolumeState state) noexcept;
[[nodiscard]] std::string_view sync_state_text(SyncState sync) noexcept;

// "Ssd", "Hdd", "Optical", "Network", "Unknown".
[[nodiscard]] std::string_view media_kind_text(engine::MediaKind media) noexcept;
// "Unknown", "Removable", "Fixed", "Remote", "CdRom", "RamDisk".
[[nodiscard]] std::string_view drive_type_text(engine::DriveType drive) noexcept;

// The name of a STORAGE_BUS_TYPE value as the status shows it:
//   7 => "USB", 17 => "NVMe", 0, 4, 5, 6 or above 17 => "other",
//   none (the probe found no bus) => "unknown".
[[nodiscard]] std::string_view bus_type_name(std::optional<uint32_t> bus_type) noexcept;

// Trace records kept per volume while VORNA_SYNC_TRACE is on.
inline constexpr size_t max_recent_records = 48;

// One entry of the volume table. Every field but `progress` is read under
// the table lock only, and written only by VolumeTable's methods.
struct VolumeStatus {
  // From the probe, never changed.
  std::string mount;   // the root ("/", "/home/"); identity of the entry and key of its sync record
  std::string label;   // "" when none
  std::string fs;      // the mount table's type
  std::string_view media;  // media_kind_text
  std::string_view bus;    // bus_type_name
  uint64_t concurrency = 1;  // degree of parallel collection
  std::string policy;        // why that degree
  bool optical = false;      // indexed once, never watched; collected after the others at start-up

  VolumeState state = VolumeState::queued;
  SyncState sync = SyncState::queued;
  // Folders read and entries recorded by every collection of the volume;
  // shared with the collection threads, never reset.
  std::shared_ptr<engine::CollectProgress> progress = std::make_shared<engine::CollectProgress>();
  std::optional<double> index_ms;           // the last successful indexing
  std::optional<int64_t> last_indexed_ms;   // Unix ms: last indexing or full re-collection
  uint64_t entries = 0;                     // files plus folders as last published
  uint64_t denied_dirs = 0;                 // folders the index holds refused
  uint64_t error_dirs = 0;                  // folders it holds whose read failed otherwise
  uint64_t skipped = 0;                     // links and other mounts not entered
  std::optional<std::string> error;         // why the indexing failed
  std::optional<int64_t> last_checked_ms;   // Unix ms: last found present
  std::optional<int64_t> offline_since_ms;  // Unix ms: found gone; kept while away
  uint64_t updates = 0;                     // change batches applied
  uint64_t rescans = 0;                     // full re-collections in place of a batch
  uint64_t failed_relists = 0;              // folder listings of applied batches that failed
  std::optional<Json> last_update;          // the last apply report
  std::optional<std::string> watch_error;   // why the volume is not (or no longer) watched
  std::optional<std::string> identity_note; // the last identity check on return
  uint64_t compactions = 0;
  std::optional<Json> last_compact;         // the last compaction report
  uint32_t serial = 0;                      // identity of the medium; 0 when unknown
  // The engine's id of the medium last published for this entry (0: none
  // yet): with the mount it picks the entry's published view.
  uint32_t volume_id = 0;
  // The root was a mount's root when last collected: a listing of it that
  // is not one any more read the folder a detached mount left (not shown).
  bool root_is_mount = false;
  std::deque<Json> recent;                  // trace records, oldest first, at most max_recent_records
};

// A queued entry for a probed volume: its texts copied, every counter 0,
// every optional absent. `optical` for optical media or a CD-ROM drive.
[[nodiscard]] VolumeStatus new_volume_status(const engine::VolumeInfo& info);

// The entry's 30-key object; `pending_events` is the count waiting in the
// volume's queue (0 without a sync record). The caller holds the table lock.
[[nodiscard]] Json volume_status(const VolumeStatus& status, uint64_t pending_events);

}  // namespace vorna::service
