#include "platform/volume_ids.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace vorna::platform {
namespace {

// libblkid reads a superblock from any readable file, so an image made by
// mke2fs stands in for a device.
TEST(BlkidReader, ReadsUuidAndLabelOfAnImage) {
  char path[] = "/tmp/vorna-blkid-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string cmd = std::string("mke2fs -q -F -t ext2 -L vorna-test -U 0d5c9e1a-7b5e-4a55-9f7e-2d1c4b3a8f60 ") +
                    path + " 1024 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    ::unlink(path);
    GTEST_SKIP() << "mke2fs is not available";
  }
  auto ids = blkid_reader().read(path);
  ::unlink(path);
  ASSERT_TRUE(ids.has_value()) << ids.error().call << " " << ids.error().err;
  EXPECT_EQ(ids->uuid, "0d5c9e1a-7b5e-4a55-9f7e-2d1c4b3a8f60");
  EXPECT_EQ(ids->label, "vorna-test");
}

TEST(BlkidReader, FailsWithTheErrnoOfTheOpen) {
  auto ids = blkid_reader().read("/nonexistent/vorna-device");
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error().err, ENOENT);
}

}  // namespace
}  // namespace vorna::platform
