// engine/volume.h: which volume a path lies on, how to recognise it again
// and how hard it may be read in parallel.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs_root.h"
#include "platform/volume_ids.h"

namespace vorna::engine {

enum class DriveType : uint8_t { Unknown = 0, Removable = 1, Fixed = 2, Remote = 3, CdRom = 4, RamDisk = 5 };

enum class MediaKind : uint8_t { Ssd = 0, Hdd = 1, Optical = 2, Network = 3, Unknown = 4 };

// Windows' FILE_SUPPORTS_HARD_LINKS, the one file-system flag the index reads.
inline constexpr uint32_t fs_flag_hard_links = 0x00400000;

// STORAGE_BUS_TYPE of a USB attachment.
inline constexpr uint32_t bus_type_usb = 7;

// The result of one probe.
struct VolumeInfo {
  std::string root;                      // mount point holding the probed path, ending in '/'
  std::optional<std::string> guid_path;  // "uuid:" + the file system's UUID, when known
  std::string label;                     // empty when unknown
  std::string fs_name;                   // the mount table's type: "ext4", "fuse.sshfs"
  uint32_t serial = 0;                   // low 32 bits of the UUID, else of st_dev
  uint32_t fs_flags = 0;                 // fs_flag_hard_links unless the type has none
  bool no_hardlinks = true;              // fs_flags lacks fs_flag_hard_links
  std::vector<uint32_t> disks;           // whole disks, major << 20 | minor, each once
  std::optional<bool> seek_penalty;      // true when any disk spins; none without an answer
  std::optional<uint32_t> bus_type;      // STORAGE_BUS_TYPE of the first disk that implies one
  DriveType drive_type = DriveType::Unknown;
  MediaKind media = MediaKind::Unknown;
  uint64_t degree = 1;                   // threads for collection: 6, 2 or 1
  std::string policy;                    // why that degree
  std::vector<std::string> warnings;     // non-fatal findings, in the order they arose
  uint32_t volume_id = 0;                // 0 from the probe; the engine assigns it
};

// Where a probe reads the system: /proc, /sys and /dev under `root`, the
// file-system ids through `ids`. Tests point both at fixtures.
struct ProbeSystem {
  platform::FsRoot root;
  const platform::VolumeIdReader* ids = nullptr;  // never null
};

// The running machine: the real root and libblkid.
[[nodiscard]] ProbeSystem live_system() noexcept;

// Probes the volume that holds `path` (any file or folder on it). Fails only
// when the path cannot be made absolute or no mount holds it.
[[nodiscard]] std::expected<VolumeInfo, std::string> probe_volume(std::string_view path,
                                                                  const ProbeSystem& sys);
[[nodiscard]] std::expected<VolumeInfo, std::string> probe_volume(std::string_view path);

// The roots of the mounts that hold user data (block devices, network file
// systems, optical media), in mount-table order, each once; a bind mount of
// a subtree already listed is left out. Never fails: an unreadable mount
// table lists nothing.
[[nodiscard]] std::vector<std::string> list_drives(const ProbeSystem& sys);
[[nodiscard]] std::vector<std::string> list_drives();

// A mount point as a root: "/" stays, "/home" becomes "/home/".
[[nodiscard]] std::string root_of_mount_point(std::string_view mount_point);

// The index of the longest root that holds `path`; the last of equal roots
// wins (a later mount covers an earlier one). None when no root holds it.
[[nodiscard]] std::optional<size_t> volume_of_path(std::span<const std::string> roots,
                                                   std::string_view path) noexcept;

// The degree of parallel collection and its reason text.
struct Degree {
  uint64_t degree;
  std::string_view policy;
};
[[nodiscard]] Degree choose_degree(DriveType drive, MediaKind media,
                                   std::optional<uint32_t> bus_type) noexcept;

}  // namespace vorna::engine
