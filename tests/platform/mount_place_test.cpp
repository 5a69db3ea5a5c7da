#include "platform/mount_place.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace vorna::platform {
namespace {

// /proc is a mount of its own: its root is a mount's root, a folder inside
// it is not, and both are on the same mount.
TEST(MountPlaceTest, TellsAMountsRootFromAFolderInside) {
  const auto root = mount_place("/proc");
  const auto inside = mount_place("/proc/self");  // a link, followed
  ASSERT_TRUE(root.has_value());
  ASSERT_TRUE(inside.has_value());
  if (!root->mount_root) GTEST_SKIP() << "the kernel does not say which folders are mount roots";
  EXPECT_EQ(root->mount_root, true);
  EXPECT_EQ(inside->mount_root, false);
  EXPECT_EQ(root->device, inside->device);
  EXPECT_EQ(root->mount_id, inside->mount_id);

  const Fd dir(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  const auto by_fd = mount_place(dir.get());
  ASSERT_TRUE(by_fd.has_value());
  EXPECT_EQ(by_fd->mount_root, true);
  EXPECT_EQ(by_fd->mount_id, root->mount_id);

  const auto missing = mount_place("/nonexistent-vorna-folder");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().err, ENOENT);
}

}  // namespace
}  // namespace vorna::platform
