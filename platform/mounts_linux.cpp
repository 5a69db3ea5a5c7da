/*
 * Parses mountinfo text into entries line by line, decoding the kernel's octal escapes in each
 * text field, and sorts file system types into kinds by fixed lists. A line that does not split
 * into the expected fields, or whose device is not two decimal numbers, is skipped rather than
 * failing the parse. Type lookups are exact string matches, so an unlisted type counts as local.
 */
#include "platform/mounts.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace vorna::platform {
namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Splits at single spaces; mountinfo never has empty fields.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    // Runs of spaces give no empty fields, and a trailing space adds none.
    if (end > pos) out.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

bool parse_u32(std::string_view s, uint32_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Only a number spanning the whole part counts: "8a", an empty part or a value past 32 bits
  // fails.
  return ec == std::errc{} && p == s.data() + s.size();
}

template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

constexpr std::array<std::string_view, 27> pseudo_types = {
    "proc",      "sysfs",     "cgroup",    "cgroup2",  "devpts",   "devtmpfs",   "mqueue",
    "debugfs",   "tracefs",   "securityfs", "bpf",     "configfs", "fusectl",    "autofs",
    "squashfs",  "overlay",   "binfmt_misc", "hugetlbfs", "nsfs",  "pstore",     "efivarfs",
    "rpc_pipefs", "nfsd",     "selinuxfs", "fuse.lxcfs", "fuse.portal", "fuse.gvfsd-fuse"};

constexpr std::array<std::string_view, 2> memory_types = {"tmpfs", "ramfs"};

constexpr std::array<std::string_view, 18> network_types = {
    "nfs",         "nfs4",        "cifs",          "smb3",         "smbfs",       "9p",
    "virtiofs",    "ceph",        "glusterfs",     "afs",          "ncpfs",       "fuse.sshfs",
    "fuse.glusterfs", "fuse.ceph-fuse", "fuse.rclone", "fuse.s3fs", "fuse.davfs2", "fuse.gcsfuse"};

constexpr std::array<std::string_view, 6> no_hard_link_types = {"vfat", "msdos", "exfat",
                                                                "iso9660", "udf", "fuse.exfat"};

}  // namespace

std::string decode_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // All three digits must lie inside the field, so a backslash among its last three characters
    // is copied as it is; "\040" gives 4 * 8 = 32, a space.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      // The mask keeps "\777" (511) to one byte, 255.
      out.push_back(static_cast<char>(v & 0xFF));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;

    // id parent major:minor root mount-point options [optional...] - type source super-options
    auto f = split_fields(line);
    // With no optional fields the separator sits at index 6, so fewer than seven fields cannot
    // hold it.
    if (f.size() < 7) continue;
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // The separator must be followed by type and source; a line without it, or cut short after it,
    // is skipped.
    if (dash + 2 >= f.size()) continue;
    size_t colon = f[2].find(':');
    if (colon == std::string_view::npos) continue;
    MountEntry e;
    if (!parse_u32(f[2].substr(0, colon), e.dev_major) ||
        !parse_u32(f[2].substr(colon + 1), e.dev_minor)) {
      continue;
    }
    e.fs_root = decode_mount_field(f[3]);
    e.mount_point = decode_mount_field(f[4]);
    e.fs_type = decode_mount_field(f[dash + 1]);
    e.source = decode_mount_field(f[dash + 2]);
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<std::vector<MountEntry>, SysError> read_mount_table(const FsRoot& root) {
  auto text = read_file_to_end(root.path("/proc/self/mountinfo"));
  // Read errors come back as they are; parsing itself never fails.
  if (!text) return std::unexpected(text.error());
  return parse_mountinfo(*text);
}

bool lists_mount_point(const std::vector<MountEntry>& table, std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::any_of(table.begin(), table.end(), [&](const MountEntry& m) { return m.mount_point == path; });
}

FsKind fs_kind(std::string_view fs_type) {
  // Pseudo is checked first, then memory, then network.
  if (in(pseudo_types, fs_type)) return FsKind::pseudo;
  if (in(memory_types, fs_type)) return FsKind::memory;
  if (in(network_types, fs_type)) return FsKind::network;
  return FsKind::local;
}

bool fs_lacks_hard_links(std::string_view fs_type) { return in(no_hard_link_types, fs_type); }

// Only zfs, by exact name.
bool fs_is_pooled(std::string_view fs_type) { return fs_type == "zfs"; }

}  // namespace vorna::platform
