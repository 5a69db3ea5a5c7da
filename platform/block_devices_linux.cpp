/*
 * Answers block-device questions by reading sysfs under an FsRoot. find_block_device resolves
 * /sys/dev/block/M:m to the device's real folder, and device_at reads that folder's dev and uevent
 * files into a BlockDevice. whole_disks hands that device to collect_disks, which climbs from a
 * partition to its parent folder and descends through slave links, keeping leaf devices once each.
 * The read_ functions and implied_bus_type only look at sys_dir, so they need a BlockDevice built
 * from a resolved folder.
 */
#include "platform/block_devices.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>

namespace vorna::platform {
namespace {

namespace fs = std::filesystem;

// Caps how deep collect_disks follows slave links; a device reached at this depth is kept as a
// disk instead of being followed.
constexpr int max_slave_depth = 16;  // dm over md over dm... deeper is a loop in the tree

// Parses a dev file's "major:minor"; each number must fill its side exactly, so "8:1" gives {8,
// 1}, while "8:", ":1" and "8:1x" give none.
std::optional<DeviceNumber> parse_dev(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  DeviceNumber d;
  auto a = std::from_chars(text.data(), text.data() + colon, d.major);
  auto b = std::from_chars(text.data() + colon + 1, text.data() + text.size(), d.minor);
  if (a.ec != std::errc{} || a.ptr != text.data() + colon || b.ec != std::errc{} ||
      b.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return d;
}

// Matches the prefix followed by one or more digits and nothing else: "usb1" and "ata12" match,
// "usb" and "usbmon" do not.
bool starts_with_number(std::string_view comp, std::string_view prefix) {
  return comp.size() > prefix.size() && comp.starts_with(prefix) &&
         std::all_of(comp.begin() + static_cast<ptrdiff_t>(prefix.size()), comp.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Fills name and node of the device whose sysfs folder is `sys_dir`.
std::expected<BlockDevice, SysError> device_at(const std::string& sys_dir,
                                               const std::string& dev_dir) {
  auto dev = read_trimmed(sys_dir + "/dev");
  if (!dev) return std::unexpected(dev.error());
  auto number = parse_dev(*dev);
  if (!number) return std::unexpected(SysError{EINVAL, "read dev"});
  BlockDevice out;
  out.number = *number;
  out.sys_dir = sys_dir;
  out.name = fs::path(sys_dir).filename().string();
  std::string node_name = out.name;
  // The node is named by uevent's DEVNAME value when the first "DEVNAME=" in the text begins a
  // line. Otherwise, or when uevent cannot be read, the kernel name is used.
  if (auto uevent = read_file_to_end(sys_dir + "/uevent")) {
    std::string_view text = *uevent;
    size_t at = text.find("DEVNAME=");
    if (at != std::string_view::npos && (at == 0 || text[at - 1] == '\n')) {
      size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      // 8 is the length of "DEVNAME="; the value runs to the next line feed or the end of the
      // text.
      node_name = std::string(text.substr(at + 8, end - at - 8));
    }
  }
  out.node = dev_dir + "/" + node_name;
  return out;
}

std::expected<std::string, SysError> resolve(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  if (ec) return std::unexpected(SysError{ec.value(), "realpath"});
  return p.string();
}

void collect_disks(const std::string& dev_dir, const BlockDevice& device, int depth,
                   std::vector<BlockDevice>& out) {
  std::error_code ec;
  // A partition's folder sits inside its disk's folder, so the parent folder is the disk. depth
  // stays the same because no slave link was followed, and a parent that cannot be read adds
  // nothing.
  if (fs::exists(device.sys_dir + "/partition", ec)) {
    auto parent = device_at(fs::path(device.sys_dir).parent_path().string(), dev_dir);
    if (parent) collect_disks(dev_dir, *parent, depth, out);
    return;
  }
  std::vector<std::string> slaves;
  for (fs::directory_iterator it(device.sys_dir + "/slaves", ec), end; !ec && it != end;
       it.increment(ec)) {
    slaves.push_back(it->path().filename().string());
  }
  // A device with no slaves folder, or at the depth limit, is a leaf. Leaves are deduplicated by
  // device number, so two partitions of one disk under the same md array add that disk once.
  if (slaves.empty() || depth >= max_slave_depth) {
    bool seen = std::any_of(out.begin(), out.end(),
                            [&](const BlockDevice& d) { return d.number == device.number; });
    if (!seen) out.push_back(device);
    return;
  }
  // Sorted because directory iteration order is unspecified; this makes the output order
  // repeatable.
  std::sort(slaves.begin(), slaves.end());
  for (const auto& name : slaves) {
    auto dir = resolve(device.sys_dir + "/slaves/" + name);
    if (!dir) continue;
    auto slave = device_at(*dir, dev_dir);
    if (slave) collect_disks(dev_dir, *slave, depth + 1, out);
  }
}

}  // namespace

uint32_t st_dev_low32(DeviceNumber d) noexcept {
  // makedev packs major and minor into a dev_t; only its low 32 bits are kept.
  return static_cast<uint32_t>(::makedev(d.major, d.minor));
}

std::expected<BlockDevice, SysError> find_block_device(const FsRoot& root, DeviceNumber number) {
  auto dir = resolve(root.path("/sys/dev/block/" + std::to_string(number.major) + ":" +
                               std::to_string(number.minor)));
  if (!dir) return std::unexpected(dir.error());
  return device_at(*dir, root.path("/dev"));
}

std::optional<DeviceNumber> block_device_of_source(const FsRoot& root, std::string_view source) {
  if (!source.starts_with("/dev/")) return std::nullopt;
  std::string node = root.path(source);
  struct stat st;
  if (::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
    return DeviceNumber{::major(st.st_rdev), ::minor(st.st_rdev)};
  }
  // No node to ask (or a fixture tree): the kernel name under /sys/class/block.
  std::string name = fs::path(source).filename().string();
  if (name.empty()) return std::nullopt;
  auto dev = read_trimmed(root.path("/sys/class/block/" + name + "/dev"));
  if (!dev) return std::nullopt;
  return parse_dev(*dev);
}

std::vector<BlockDevice> whole_disks(const FsRoot& root, const BlockDevice& device) {
  std::vector<BlockDevice> out;
  collect_disks(root.path("/dev"), device, 0, out);
  return out;
}

std::optional<bool> read_rotational(const BlockDevice& device) {
  auto text = read_trimmed(device.sys_dir + "/queue/rotational");
  if (!text) return std::nullopt;
  if (*text == "1") return true;
  if (*text == "0") return false;
  return std::nullopt;
}

bool read_removable(const BlockDevice& device) {
  auto text = read_trimmed(device.sys_dir + "/removable");
  return text && *text == "1";
}

std::optional<uint32_t> implied_bus_type(const FsRoot& root, const BlockDevice& device) {
  std::string path = device.sys_dir;
  if (!root.dir.empty()) {
    // sys_dir is resolved, so the root is resolved the same way before its prefix is cut. The path
    // then begins with /sys, which the virtual/block test further down requires.
    auto base = resolve(root.dir);
    if (base && path.starts_with(*base)) path.erase(0, base->size());
  }
  std::vector<std::string_view> comps;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view comp = rest.substr(0, slash);
    if (!comp.empty()) comps.push_back(comp);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  auto any = [&](auto pred) { return std::any_of(comps.begin(), comps.end(), pred); };

  // Tests run in order and the first match wins: a path with both a usbN component and
  // hostN/target components gives 7, not 1.
  if (any([](std::string_view c) { return starts_with_number(c, "usb"); })) return 7;
  if (any([](std::string_view c) { return c == "nvme" || c.starts_with("nvme-subsys"); })) {
    return 17;
  }
  if (any([](std::string_view c) { return starts_with_number(c, "ata"); })) return 11;
  // An mmc path gives 13 only when device/type reads "MMC"; any other value, or an unreadable
  // file, gives 12.
  if (any([](std::string_view c) { return c == "mmc_host" || starts_with_number(c, "mmc"); })) {
    auto type = read_trimmed(device.sys_dir + "/device/type");
    return type && *type == "MMC" ? 13 : 12;
  }
  if (any([](std::string_view c) { return starts_with_number(c, "virtio"); })) return 14;
  if (any([](std::string_view c) { return starts_with_number(c, "session"); })) return 9;
  if (any([](std::string_view c) { return c.starts_with("end_device-"); })) return 10;
  if (any([](std::string_view c) { return starts_with_number(c, "host"); }) &&
      any([](std::string_view c) { return c.starts_with("target"); })) {
    return 1;
  }
  // dm- and md devices are recognised by living under virtual/block and by their kernel name, not
  // by any bus component.
  if (path.starts_with("/sys/devices/virtual/block/") &&
      (device.name.starts_with("dm-") || device.name.starts_with("md"))) {
    return 8;
  }
  return std::nullopt;
}

}  // namespace vorna::platform
