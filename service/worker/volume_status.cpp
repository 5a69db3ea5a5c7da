/*
 * Turns a volume table entry into its status-reply JSON and gives the text forms of the state and
 * probe enums. new_volume_status fills an entry's fixed fields from the probe, keeping media and
 * bus as views of the static texts below. volume_status then writes every field of an entry, with
 * absent optionals as JSON null.
 */
#include "service/worker/volume_status.h"

#include <cmath>


namespace vorna::service {

std::string_view volume_state_text(VolumeState state) noexcept {
  switch (state) {
    case VolumeState::queued: return "queued";
    case VolumeState::indexing: return "indexing";
    case VolumeState::ready: return "ready";
    case VolumeState::error: return "error";
  }
  // This is reached only for a value outside the enum's named ones, which then reads as "error";
  // the other text functions fall back the same way.
  return "error";
}

std::string_view sync_state_text(SyncState sync) noexcept {
  switch (sync) {
    case SyncState::queued: return "queued";
    case SyncState::indexing: return "indexing";
    case SyncState::watching: return "watching";
    case SyncState::applying: return "applying";
    case SyncState::rescanning: return "rescanning";
    case SyncState::offline: return "offline";
    case SyncState::unwatched: return "unwatched";
    case SyncState::error: return "error";
  }
  return "error";
}

std::string_view media_kind_text(engine::MediaKind media) noexcept {
  switch (media) {
    case engine::MediaKind::Ssd: return "Ssd";
    case engine::MediaKind::Hdd: return "Hdd";
    case engine::MediaKind::Optical: return "Optical";
    case engine::MediaKind::Network: return "Network";
    case engine::MediaKind::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::string_view drive_type_text(engine::DriveType drive) noexcept {
  switch (drive) {
    case engine::DriveType::Unknown: return "Unknown";
    case engine::DriveType::Removable: return "Removable";
    case engine::DriveType::Fixed: return "Fixed";
    case engine::DriveType::Remote: return "Remote";
    case engine::DriveType::CdRom: return "CdRom";
    case engine::DriveType::RamDisk: return "RamDisk";
  }
  return "Unknown";
}

std::string_view bus_type_name(std::optional<uint32_t> bus_type) noexcept {
  if (!bus_type) return "unknown";
  // Indexed by STORAGE_BUS_TYPE; the values without a name of their own
  // (0, 4, 5, 6) read "other".
  static constexpr std::string_view names[] = {
      "other", "SCSI",  "ATAPI", "ATA",   "other",   "other",             "other",  "USB",  "RAID",
      "iSCSI", "SAS",   "SATA",  "SD",    "MMC",     "Virtual", "FileBackedVirtual", "Spaces", "NVMe",
  };
  static_assert(std::size(names) == 18);
  // The table has 18 entries, indices 0 to 17, so a value of 18 or more reads "other" instead of
  // indexing past the end.
  return *bus_type < std::size(names) ? names[*bus_type] : "other";
}

VolumeStatus new_volume_status(const engine::VolumeInfo& info) {
  VolumeStatus s;
  s.mount = info.root;
  s.label = info.label;
  s.fs = info.fs_name;
  s.policy = info.policy;
  s.media = media_kind_text(info.media);
  // media and bus are views of string literals that last for the whole program, so the entry does
  // not refer to info after this returns.
  s.bus = bus_type_name(info.bus_type);
  s.concurrency = info.degree;
  s.serial = info.serial;
  // Either test is enough on its own: an Unknown medium in a CdRom drive also counts as optical.
  s.optical = info.media == engine::MediaKind::Optical || info.drive_type == engine::DriveType::CdRom;
  return s;
}

namespace {

template <class T>
Json or_null(const std::optional<T>& value) {
  // An absent value becomes null instead of a missing key, so every entry's object carries the
  // same keys.
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json volume_status(const VolumeStatus& s, uint64_t pending_events) {
  Json o = Json::object();
  o["mount"] = s.mount;
  o["label"] = s.label;
  o["fs"] = s.fs;
  o["media"] = s.media;
  o["bus"] = s.bus;
  o["policy"] = s.policy;
  o["state"] = volume_state_text(s.state);
  o["sync"] = sync_state_text(s.sync);
  o["concurrency"] = s.concurrency;
  o["entries"] = s.entries;
  o["denied_dirs"] = s.denied_dirs;
  o["error_dirs"] = s.error_dirs;
  o["skipped"] = s.skipped;
  o["updates"] = s.updates;
  o["rescans"] = s.rescans;
  o["failed_relists"] = s.failed_relists;
  o["compactions"] = s.compactions;
  // The progress counters are the only fields written outside the table lock, by the collection
  // threads, so they are read as atomic loads. The loads use relaxed order and happen one after
  // the other, so entries and dirs need not come from the same moment.
  o["progress_entries"] = s.progress->entries.load(std::memory_order_relaxed);
  o["progress_dirs"] = s.progress->dirs.load(std::memory_order_relaxed);
  o["index_ms"] = s.index_ms ? finite_or_null(*s.index_ms) : Json(nullptr);
  o["last_indexed_ms"] = or_null(s.last_indexed_ms);
  o["last_checked_ms"] = or_null(s.last_checked_ms);
  o["offline_since_ms"] = or_null(s.offline_since_ms);
  o["error"] = or_null(s.error);
  o["watch_error"] = or_null(s.watch_error);
  o["identity_note"] = or_null(s.identity_note);
  o["optical"] = s.optical;
  o["pending_events"] = pending_events;
  o["last_update"] = or_null(s.last_update);
  o["last_compact"] = or_null(s.last_compact);
  return o;
}

}  // namespace vorna::service
