// platform/mounts.h: the mount table of this process and what each file
// system type is.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/fs_root.h"

namespace vorna::platform {

// One line of /proc/self/mountinfo, escapes decoded.
struct MountEntry {
  uint32_t dev_major = 0, dev_minor = 0;  // st_dev of the file system; major 0 for no block device
  std::string fs_root;       // the folder of the file system mounted here ("/" unless a bind mount)
  std::string mount_point;   // as the kernel shows it, no trailing '/' except for "/"
  std::string fs_type;       // with its subtype: "ext4", "fuse.sshfs"
  std::string source;        // "/dev/sda1", "server:/export", "tmpfs"
};

// Decodes the kernel's octal escapes ("\040" is a space, "\134" a
// backslash). A backslash not followed by three octal digits stays as it is.
[[nodiscard]] std::string decode_mount_field(std::string_view field);

// Parses mountinfo text, lines in the kernel's order (mounts made later come
// later). Malformed lines are skipped.
[[nodiscard]] std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Reads <root>/proc/self/mountinfo.
[[nodiscard]] std::expected<std::vector<MountEntry>, SysError> read_mount_table(const FsRoot& root);

// Whether `table` lists a mount at `path` (a mount point, trailing '/'
// ignored): the kernel still has a file system mounted there, whether or
// not this process may look it up.
[[nodiscard]] bool lists_mount_point(const std::vector<MountEntry>& table, std::string_view path);

enum class FsKind : uint8_t {
  pseudo,   // kernel and system file systems: no user data
  memory,   // tmpfs, ramfs: user data in memory, no device
  network,  // data on another machine
  local,    // anything else: usually on a block device
};

[[nodiscard]] FsKind fs_kind(std::string_view fs_type);

// True for file systems that cannot hold a second name of a file.
[[nodiscard]] bool fs_lacks_hard_links(std::string_view fs_type);

// True for types that hold data on a pool rather than one block device
// (zfs shows no device number in the mount table).
[[nodiscard]] bool fs_is_pooled(std::string_view fs_type);

}  // namespace vorna::platform
