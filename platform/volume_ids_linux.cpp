/*
 * Finds a block device's file-system UUID and label in two ways. BlkidReader probes the device's
 * superblock through libblkid and reports failures as a SysError carrying the errno and the name
 * of the failing call. ids_from_udev_links instead looks for the symlinks in the by-uuid and
 * by-label directories under root whose canonical target is the device. It reports no error and
 * leaves a field empty when no link matches. blkid_reader hands out one shared reader.
 */
#include "platform/volume_ids.h"

#include <blkid/blkid.h>
#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <memory>

namespace vorna::platform {
namespace {

namespace fs = std::filesystem;

struct ProbeFree {
  void operator()(blkid_probe p) const noexcept { blkid_free_probe(p); }
};

class BlkidReader final : public VolumeIdReader {
 public:
  std::expected<VolumeIds, SysError> read(const std::string& node) const override {
    // O_NONBLOCK keeps the open from waiting on the device, and O_NOCTTY keeps a terminal node
    // from becoming the controlling terminal.
    Fd fd(::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::unexpected(SysError{errno, "open"});
    // The unique_ptr frees the probe on every return path, including the early failure returns
    // below.
    std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeFree> probe(blkid_new_probe());
    if (!probe) return std::unexpected(SysError{ENOMEM, "blkid_new_probe"});
    // errno is cleared so that a failing call that leaves it untouched is reported as EIO rather
    // than with a stale value.
    errno = 0;
    if (blkid_probe_set_device(probe.get(), fd.get(), 0, 0) != 0) {
      return std::unexpected(SysError{errno != 0 ? errno : EIO, "blkid_probe_set_device"});
    }
    blkid_probe_enable_superblocks(probe.get(), 1);
    // Only the UUID and LABEL values are asked for.
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL);
    errno = 0;
    int rc = blkid_do_safeprobe(probe.get());
    if (rc < 0) return std::unexpected(SysError{errno != 0 ? errno : EIO, "blkid_do_safeprobe"});
    VolumeIds ids;
    if (rc == 0) {  // 1: no file system recognised, which is no failure
      const char* value = nullptr;
      // The looked-up string belongs to the probe, so it is copied into a std::string before the
      // probe is freed on return.
      if (blkid_probe_lookup_value(probe.get(), "UUID", &value, nullptr) == 0 && value) {
        ids.uuid = value;
      }
      if (blkid_probe_lookup_value(probe.get(), "LABEL", &value, nullptr) == 0 && value) {
        ids.label = value;
      }
    }
    return ids;
  }
};

// Returns the digit's value, 0 to 15, or -1 for a character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// udev writes unsafe bytes of link names as \xHH ("My\x20Data").
std::string decode_udev_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // An escape is decoded only when both digits are present and valid; otherwise the backslash is
    // copied as it stands. For example, "\x41" becomes 4*16+1 = 65, the byte 'A', and i skips the
    // three escape characters.
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
        hex_value(name[i + 2]) >= 0 && hex_value(name[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex_value(name[i + 2]) * 16 + hex_value(name[i + 3])));
      i += 3;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

// Returns the decoded file name of the first entry in dir whose canonical path equals target, or
// an empty string. An entry that cannot be resolved is skipped, and an error on the directory
// itself ends the scan. Directory order is unspecified, so if several links match, which one is
// returned is unspecified.
std::string link_to(const std::string& dir, const fs::path& target) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    fs::path resolved = fs::canonical(it->path(), ec2);
    if (!ec2 && resolved == target) return decode_udev_name(it->path().filename().string());
  }
  return {};
}

}  // namespace

// A function-local static is built once, on first call, and that initialisation is thread-safe.
const VolumeIdReader& blkid_reader() noexcept {
  static const BlkidReader reader;
  return reader;
}

// The node is resolved first, so links are compared with its real path. A node that cannot be
// resolved gives empty ids.
VolumeIds ids_from_udev_links(const FsRoot& root, const std::string& node) {
  std::error_code ec;
  fs::path target = fs::canonical(node, ec);
  if (ec) return {};
  return VolumeIds{link_to(root.path("/dev/disk/by-uuid"), target),
                   link_to(root.path("/dev/disk/by-label"), target)};
}

}  // namespace vorna::platform
