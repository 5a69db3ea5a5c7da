// platform/block_devices.h: block devices as sysfs shows them: which whole
// disks lie under a volume's device, whether they spin, how they attach.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/fs_root.h"

namespace vorna::platform {

struct DeviceNumber {
  uint32_t major = 0, minor = 0;
  friend bool operator==(const DeviceNumber&, const DeviceNumber&) = default;
};

// The number a disk is known by in the I/O budget.
[[nodiscard]] constexpr uint32_t disk_number(DeviceNumber d) noexcept {
  return d.major << 20 | d.minor;
}

// The low 32 bits of the st_dev that stat reports for a file system with
// this device number.
[[nodiscard]] uint32_t st_dev_low32(DeviceNumber d) noexcept;

struct BlockDevice {
  DeviceNumber number;
  std::string name;     // kernel name: "sda1", "dm-0", "nvme0n1"
  std::string node;     // its device node, under the root: "<root>/dev/sda1"
  std::string sys_dir;  // its sysfs folder with every link resolved, under the root
};

// The block device numbered `number`, from <root>/sys/dev/block/M:m.
[[nodiscard]] std::expected<BlockDevice, SysError> find_block_device(const FsRoot& root,
                                                                     DeviceNumber number);

// The device number a mount source names ("/dev/mapper/vg-data"), for file
// systems whose mount-table entry carries no block device number (btrfs).
// None when the source is no block device.
[[nodiscard]] std::optional<DeviceNumber> block_device_of_source(const FsRoot& root,
                                                                 std::string_view source);

// The whole disks under `device`: a partition gives its disk; a device with
// slaves (device-mapper, md) gives its slaves' disks, recursively; any other
// device is a disk of its own. Each disk once, in order of first appearance
// (slaves in name order). Slaves that cannot be read are left out.
[[nodiscard]] std::vector<BlockDevice> whole_disks(const FsRoot& root,
                                                   const BlockDevice& device);

// queue/rotational: true for a spinning disk; none when it cannot be read
// (partitions have no queue of their own).
[[nodiscard]] std::optional<bool> read_rotational(const BlockDevice& device);

// The `removable` attribute is 1.
[[nodiscard]] bool read_removable(const BlockDevice& device);

// The Windows STORAGE_BUS_TYPE value that the device's place in the sysfs
// device tree implies (usb 7, nvme 17, ata 11, scsi 1, sas 10, sd 12, mmc 13,
// virtio 14, iscsi 9, dm and md 8); none when the path implies none.
[[nodiscard]] std::optional<uint32_t> implied_bus_type(const FsRoot& root,
                                                       const BlockDevice& device);

}  // namespace vorna::platform
