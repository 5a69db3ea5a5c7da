// platform/volume_ids.h: a file system's UUID and label, read from its
// block device.
#pragma once

#include <expected>
#include <string>

#include "platform/fd.h"
#include "platform/fs_root.h"

namespace vorna::platform {

struct VolumeIds {
  std::string uuid;   // as libblkid prints it; empty when the file system has none
  std::string label;  // empty when it has none
};

// Reads the ids from a device node. An interface so that tests can answer
// for devices that exist only in a fixture tree.
class VolumeIdReader {
 public:
  virtual ~VolumeIdReader() = default;
  // Fails with the errno of the open or of the probe that failed.
  [[nodiscard]] virtual std::expected<VolumeIds, SysError> read(const std::string& node) const = 0;
};

// libblkid's low-level probe of the superblock. Needs read access to the
// node (root or the disk group); stateless, so one instance serves every
// thread.
[[nodiscard]] const VolumeIdReader& blkid_reader() noexcept;

// The ids udev publishes for `node` as links in <root>/dev/disk/by-uuid and
// by-label, which anyone may read. Empty texts where no link leads to node.
[[nodiscard]] VolumeIds ids_from_udev_links(const FsRoot& root, const std::string& node);

}  // namespace vorna::platform
