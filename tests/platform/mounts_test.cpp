/*
 * Tests the reading of the kernel's mount table. decode_mount_field undoes backslash-octal escapes
 * in fields. parse_mountinfo reads lines, skipping malformed ones and any number of optional
 * fields before the "-" separator. fs_kind and fs_lacks_hard_links sort file system type names.
 */
#include "platform/mounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

namespace vorna::platform {
namespace {

TEST(DecodeMountField, OctalEscapes) {
  // A backslash is decoded only when three octal digits follow; otherwise the text is kept as it
  // is.
  const std::tuple<std::string_view, std::string_view> rows[] = {
      {"/media/u/My\\040Disk", "/media/u/My Disk"},
      {"/a\\011b\\012c", "/a\tb\nc"},
      {"/back\\134slash", "/back\\slash"},
      {"/\\303\\251t\\303\\251", "/\xC3\xA9t\xC3\xA9"},  // "été", bytes kept as they are
      {"/not\\08x", "/not\\08x"},                        // 8 is no octal digit
      {"/end\\04", "/end\\04"},                          // too short
      {"/plain", "/plain"},
  };
  for (const auto& [field, want] : rows) {
    SCOPED_TRACE(std::string(field));
    EXPECT_EQ(decode_mount_field(field), want);
  }
}

TEST(ParseMountinfo, ReadsFieldsAroundOptionalOnes) {
  // The first line has two optional fields before "-" and the others have none. The type and
  // source are read after the separator.
  auto mounts = parse_mountinfo(
      "27 1 8:1 / / rw,relatime shared:1 master:2 - ext4 /dev/sda1 rw\n"
      "malformed line\n"
      "32 27 8:2 /alice/my\\040share /srv/share rw - ext4 /dev/sda2 rw\n"
      "36 27 0:60 / /pool rw - fuse.mergerfs pool rw");
  // The malformed line is dropped, which leaves 3 of 4 lines.
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].dev_major, 8u);
  EXPECT_EQ(mounts[0].dev_minor, 1u);
  EXPECT_EQ(mounts[0].fs_type, "ext4");
  EXPECT_EQ(mounts[0].source, "/dev/sda1");
  EXPECT_EQ(mounts[1].fs_root, "/alice/my share");
  EXPECT_EQ(mounts[1].mount_point, "/srv/share");
  // "0:60" splits into major 0 and minor 60.
  EXPECT_EQ(mounts[2].dev_major, 0u);
  EXPECT_EQ(mounts[2].fs_type, "fuse.mergerfs");
}

TEST(FsKind, SortsTypes) {
  EXPECT_EQ(fs_kind("proc"), FsKind::pseudo);
  EXPECT_EQ(fs_kind("squashfs"), FsKind::pseudo);
  EXPECT_EQ(fs_kind("tmpfs"), FsKind::memory);
  EXPECT_EQ(fs_kind("nfs4"), FsKind::network);
  EXPECT_EQ(fs_kind("fuse.sshfs"), FsKind::network);
  EXPECT_EQ(fs_kind("ext4"), FsKind::local);
  EXPECT_TRUE(fs_lacks_hard_links("exfat"));
  EXPECT_FALSE(fs_lacks_hard_links("ntfs3"));
}

}  // namespace
}  // namespace vorna::platform
