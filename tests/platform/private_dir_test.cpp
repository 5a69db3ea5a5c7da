#include "platform/private_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/user_sid.h"
#include "tests/support/fixture_tree.h"

namespace vorna::platform {
namespace {

class PrivateDir : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  const std::string root_ = tmp_.path();
};

TEST_F(PrivateDir, CreatesChecksAndRefusesUnsafeDirectories) {
  const uint32_t uid = ::geteuid();
  const std::string dir = root_ + "/mine";
  ASSERT_TRUE(ensure_private_dir(dir, uid));
  struct stat st{};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing one of ours is tightened and kept.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(ensure_private_dir(dir, uid));
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link in its place is refused, even to a directory of ours.
  const std::string link = root_ + "/link";
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  EXPECT_FALSE(ensure_private_dir(link, uid));

  const std::string file = root_ + "/file";
  ASSERT_TRUE(Fd(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)));
  EXPECT_EQ(ensure_private_dir(file, uid).error().err, ENOTDIR);

  // Someone else's directory is refused.
  EXPECT_EQ(ensure_private_dir(dir, uid + 1).error().err, EPERM);
}

TEST(CurrentUserSid, IsTheEffectiveUidInDecimal) {
  auto sid = current_user_sid();
  ASSERT_TRUE(sid);
  EXPECT_EQ(*sid, std::to_string(::geteuid()));
}

}  // namespace
}  // namespace vorna::platform
