/*
 * Finds the mount that holds a path and fills a VolumeInfo from the mount table, the block devices
 * and the file-system id reader, then picks a collection degree from what it found. probe_volume
 * makes the path absolute and maps it to the longest matching mount root through
 * root_of_mount_point and volume_of_path. It then branches on the file-system kind: a local or
 * pseudo mount with a device number goes through examine_device, which fills in the ids, whole
 * disks, drive type, rotation and bus type. choose_degree runs last on the gathered fields.
 * list_drives reads the same mount table and keeps the data-holding mounts, skipping repeats.
 */
#include "engine/volume.h"

#include "base/path.h"
#include "platform/current_folder.h"

#include <cerrno>
#include <cstring>

#include "platform/block_devices.h"
#include "platform/mounts.h"

namespace vorna::engine {
namespace {

using platform::BlockDevice;
using platform::DeviceNumber;
using platform::FsKind;

// Prefix of guid_path; the UUID follows exactly as the reader returned it.
constexpr std::string_view uuid_prefix = "uuid:";

// The code is appended in decimal and the parenthesis closed, so text "x(" with code 13 gives
// "x(13)".
std::string with_code(std::string_view text, int code) {
  // text ends in "(오류 "; the code and ")" follow
  std::string out(text);
  out += std::to_string(code);
  out += ')';
  return out;
}

// The low 32 bits of the UUID (its last eight hex digits), so that a FAT
// volume's "ABCD-1234" gives the serial 0xABCD1234 as on Windows.
std::optional<uint32_t> serial_of_uuid(std::string_view uuid) {
  uint32_t value = 0;
  int digits = 0;
  for (char c : uuid) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    // The shift is done in 32 bits, so digits beyond the last eight fall off the top: a 32-digit
    // ext4 UUID keeps only its final eight. Dashes and other non-hex characters were skipped by
    // the continue above.
    value = value << 4 | static_cast<uint32_t>(v);
    ++digits;
  }
  // A UUID with no hex digit gives none, so the st_dev serial set by probe_volume stays.
  if (digits == 0) return std::nullopt;
  return value;
}

// Only these two types count as optical, and only on an sr device (see below).
bool is_optical_type(std::string_view fs_type) { return fs_type == "iso9660" || fs_type == "udf"; }

// Fills the block-device part of the record: ids, disks, drive type, seek
// penalty and bus type.
void examine_device(const ProbeSystem& sys, const platform::MountEntry& mount, DeviceNumber number,
                    VolumeInfo& info) {
  const platform::FsRoot& root = sys.root;
  // If the lookup fails, its error is kept and reported later as the disk-mapping warning.
  auto device = platform::find_block_device(root, number);

  // The node that the ids are read from. Without sysfs the mount source
  // still names it.
  std::string node;
  if (device) node = device->node;
  else if (mount.source.starts_with("/dev/")) node = root.path(mount.source);
  if (!node.empty()) {
    // A failed read falls back to udev links, and the read's error is reported only when the links
    // give no UUID either.
    auto ids = sys.ids->read(node);
    platform::VolumeIds found;
    int failure = 0;
    if (ids) {
      found = std::move(*ids);
    } else {
      // Reading the device takes root or the disk group; udev's links do not.
      found = platform::ids_from_udev_links(root, node);
      if (found.uuid.empty()) failure = ids.error().err;
    }
    if (failure != 0) info.warnings.push_back(with_code("볼륨 장치 열기 실패(오류 ", failure));
    if (!found.uuid.empty()) {
      info.guid_path = std::string(uuid_prefix) + found.uuid;
      // Replaces the st_dev serial only when the UUID has at least one hex digit.
      if (auto serial = serial_of_uuid(found.uuid)) info.serial = *serial;
    }
    // Assigned even when empty, so an unknown label leaves the field empty.
    info.label = std::move(found.label);
  }

  std::vector<BlockDevice> disks;
  if (device) {
    disks = platform::whole_disks(root, *device);
  } else {
    // With no device there are no disks, so first stays null below and the drive type falls to
    // Fixed.
    info.warnings.push_back(with_code("디스크 매핑 실패(오류 ", device.error().err));
  }
  for (const auto& disk : disks) info.disks.push_back(platform::disk_number(disk.number));

  // The first whole disk, else the volume's own device, else null. For a partition sda1 this is
  // the disk sda.
  const BlockDevice* first = disks.empty() ? (device ? &*device : nullptr) : &disks.front();
  bool optical_device = (device && device->name.starts_with("sr")) ||
                        (first && first->name.starts_with("sr"));
  // An iso9660 or udf mount on a non-sr device, such as a loop-mounted image, is not treated as
  // optical and goes through the removable test instead.
  if (is_optical_type(mount.fs_type) && optical_device) {
    info.drive_type = DriveType::CdRom;
    info.media = MediaKind::Optical;
  } else if (first && platform::read_removable(*first)) {
    info.drive_type = DriveType::Removable;
  } else {
    info.drive_type = DriveType::Fixed;
  }

  // answered records that any disk gave a rotation value, and spins ORs them together: an md array
  // of one SSD and one HDD gives spins true, so Hdd.
  bool answered = false, spins = false;
  for (const auto& disk : disks) {
    if (auto rotational = platform::read_rotational(disk)) {
      answered = true;
      spins = spins || *rotational;
    }
    // The first disk that implies a bus type sets it; later disks do not override it.
    if (!info.bus_type) info.bus_type = platform::implied_bus_type(root, disk);
  }
  if (!answered && device) {
    // The volume's own device (dm, md) may answer where its disks did not.
    if (auto rotational = platform::read_rotational(*device)) {
      answered = true;
      spins = *rotational;
    }
    if (!info.bus_type) info.bus_type = platform::implied_bus_type(root, *device);
  }
  // Without an answer, seek_penalty stays empty and media keeps its value (Unknown unless
  // optical), so choose_degree falls through to its conservative 1.
  if (!answered) {
    info.warnings.emplace_back("탐색 지연 조회 실패");
    return;
  }
  info.seek_penalty = spins;
  // Optical media set above is kept.
  if (info.media == MediaKind::Unknown) info.media = spins ? MediaKind::Hdd : MediaKind::Ssd;
}

}  // namespace

ProbeSystem live_system() noexcept { return ProbeSystem{platform::FsRoot{}, &platform::blkid_reader()}; }

// An empty mount point becomes "/".
std::string root_of_mount_point(std::string_view mount_point) {
  std::string out(mount_point);
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

std::optional<size_t> volume_of_path(std::span<const std::string> roots,
                                     std::string_view path) noexcept {
  std::optional<size_t> best;
  for (size_t i = 0; i < roots.size(); ++i) {
    if (!path_within(path, roots[i])) continue;
    if (!best || roots[i].size() >= roots[*best].size()) best = i;
  }
  return best;
}

// The order of checks decides ties. A network mount wins over any media kind, and a CdRom drive
// gives 1 before media is read. A RamDisk with Ssd media gets 6. Unknown media on USB still gets
// 1, only with its own text.
Degree choose_degree(DriveType drive, MediaKind media, std::optional<uint32_t> bus_type) noexcept {
  if (drive == DriveType::Remote || media == MediaKind::Network) return {2, "네트워크: 낮은 동시성"};
  if (drive == DriveType::CdRom) return {1, "광학: 순차 1"};
  switch (media) {
    case MediaKind::Ssd: return {6, "비회전식: 제한된 병렬"};
    case MediaKind::Hdd: return {1, "회전식(탐색 지연 있음): 순차 1"};
    case MediaKind::Optical: return {1, "광학: 순차 1"};
    default: break;
  }
  // False when bus_type is empty, since an empty optional never equals a value.
  if (bus_type == bus_type_usb) return {1, "USB 연결 · 매체 판별 실패: 보수적으로 1"};
  return {1, "매체 판별 실패: 보수적으로 1"};
}

std::expected<VolumeInfo, std::string> probe_volume(std::string_view path, const ProbeSystem& sys) {
  // An empty path is rejected before the current folder is looked up.
  if (path.empty()) return std::unexpected("경로 해석 실패: cannot make an empty path absolute");
  std::string cwd;
  // The current folder is read only for a relative path; for an absolute one cwd stays empty.
  if (!path.starts_with('/')) {
    auto folder = platform::current_folder();
    if (!folder) return std::unexpected("경로 해석 실패: " + std::string(std::strerror(folder.error().err)));
    cwd = std::move(*folder);
  }
  std::string abs = absolute_path(path, cwd);

  auto mounts = platform::read_mount_table(sys.root);
  if (!mounts) return std::unexpected(with_code("볼륨 경로를 찾지 못함(오류 ", mounts.error().err));
  std::vector<std::string> roots;
  roots.reserve(mounts->size());
  for (const auto& m : *mounts) roots.push_back(root_of_mount_point(m.mount_point));
  auto at = volume_of_path(roots, abs);
  // ENOENT when no root holds the path.
  if (!at) return std::unexpected(with_code("볼륨 경로를 찾지 못함(오류 ", ENOENT));
  const platform::MountEntry& mount = (*mounts)[*at];

  VolumeInfo info;
  info.root = std::move(roots[*at]);
  info.fs_name = mount.fs_type;
  info.fs_flags = platform::fs_lacks_hard_links(mount.fs_type) ? 0 : fs_flag_hard_links;
  info.no_hardlinks = (info.fs_flags & fs_flag_hard_links) == 0;
  // The st_dev serial is a default: examine_device replaces it when a UUID is found. Network and
  // memory mounts keep it.
  info.serial = platform::st_dev_low32(DeviceNumber{mount.dev_major, mount.dev_minor});

  // Network and memory kinds never touch block devices.
  switch (platform::fs_kind(mount.fs_type)) {
    case FsKind::network:
      info.drive_type = DriveType::Remote;
      info.media = MediaKind::Network;
      break;
    case FsKind::memory:
      // No device to ask: memory has no seek penalty.
      info.drive_type = DriveType::RamDisk;
      info.seek_penalty = false;
      info.media = MediaKind::Ssd;
      break;
    case FsKind::pseudo:
    case FsKind::local: {
      std::optional<DeviceNumber> number;
      // A major of 0 names no block device, so the device is looked up from the mount source
      // instead.
      if (mount.dev_major != 0) number = DeviceNumber{mount.dev_major, mount.dev_minor};
      else number = platform::block_device_of_source(sys.root, mount.source);
      if (number) {
        examine_device(sys, mount, *number, info);
      } else {
        // Pooled types with no device still count as Fixed; any other type keeps Unknown.
        if (platform::fs_is_pooled(mount.fs_type)) info.drive_type = DriveType::Fixed;
        info.warnings.emplace_back("볼륨 장치 경로 없음");
      }
      break;
    }
  }

  // Runs after every branch, so it sees the final drive type, media and bus type.
  Degree d = choose_degree(info.drive_type, info.media, info.bus_type);
  info.degree = d.degree;
  info.policy = std::string(d.policy);
  return info;
}

std::expected<VolumeInfo, std::string> probe_volume(std::string_view path) {
  return probe_volume(path, live_system());
}

std::vector<std::string> list_drives(const ProbeSystem& sys) {
  auto mounts = platform::read_mount_table(sys.root);
  if (!mounts) return {};
  std::vector<std::string> out;
  std::vector<const platform::MountEntry*> listed;
  for (const auto& m : *mounts) {
    // Pseudo and memory mounts are never listed; local ones only with a device number, a /dev
    // source or a pooled type.
    FsKind kind = platform::fs_kind(m.fs_type);
    bool holds_data =
        kind == FsKind::network ||
        (kind == FsKind::local &&
         (m.dev_major != 0 || m.source.starts_with("/dev/") || platform::fs_is_pooled(m.fs_type)));
    if (!holds_data) continue;
    std::string root = root_of_mount_point(m.mount_point);
    bool repeated = false;
    for (const auto* l : listed) {
      // An entry repeats an earlier one when it has the same mount point, or the same device and
      // type with its fs_root inside the earlier one's. Example: /dev/sda1 at /data with fs_root
      // "/", then a bind at /mnt/x with fs_root "/photos": "/photos" lies within "/", so /mnt/x is
      // skipped. The first appearance wins.
      bool same_point = l->mount_point == m.mount_point;
      bool subtree = l->dev_major == m.dev_major && l->dev_minor == m.dev_minor &&
                     l->fs_type == m.fs_type && path_within(m.fs_root, root_of_mount_point(l->fs_root));
      if (same_point || subtree) {
        repeated = true;
        break;
      }
    }
    if (repeated) continue;
    // The pointer stays valid because *mounts is not modified while listing.
    listed.push_back(&m);
    out.push_back(std::move(root));
  }
  return out;
}

std::vector<std::string> list_drives() { return list_drives(live_system()); }

}  // namespace vorna::engine
