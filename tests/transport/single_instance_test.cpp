/*
 * Tests suffix checks and path placement in instance_paths, then the handshake between
 * claim_instance, notify_first_instance and take_activation_requests on one lock and socket pair.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <filesystem>


#include "tests/support/runtime_dir.h"
#include "transport/socket_place.h"

namespace vorna::platform {
namespace {

using transport::instance_paths;

class SingleInstanceTest : public ::testing::Test {
 protected:
  testsupport::RuntimeDir runtime_;
  const std::string dir_ = runtime_.path();
};

TEST_F(SingleInstanceTest, SuffixIsCheckedBeforeAnyPath) {
  // The last rejected suffix is 33 characters long; each bad suffix fails with EINVAL.
  for (const char* bad : {"../x", "a/b", "a b", "x\n", "123456789012345678901234567890123"}) {
    SCOPED_TRACE(bad);
    auto paths = instance_paths(bad);
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error().err, EINVAL);
  }
  auto plain = instance_paths("");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->lock, dir_ + "/vornafile/app.lock");
  auto dev = instance_paths("dev_1");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->socket, dir_ + "/vornafile/app-dev_1.sock");
}

TEST_F(SingleInstanceTest, SecondClaimAsksTheFirst) {
  auto paths = instance_paths("t");
  ASSERT_TRUE(paths);
  auto first = claim_instance(*paths);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->role, InstanceRole::first);
  // A fresh listener holds no pending activation.
  EXPECT_FALSE(take_activation_requests(first->hold->listener));

  auto second = claim_instance(*paths);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->role, InstanceRole::second);
  ASSERT_TRUE(notify_first_instance(*paths, false));
  EXPECT_FALSE(take_activation_requests(first->hold->listener));  // a tray start asks for nothing
  ASSERT_TRUE(notify_first_instance(*paths, true));
  EXPECT_TRUE(take_activation_requests(first->hold->listener));

  // Other suffixes run side by side.
  auto other = instance_paths("u");
  ASSERT_TRUE(other);
  // A different suffix has its own lock, so it is first even while "t" is held.
  auto third = claim_instance(*other);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->role, InstanceRole::first);

  // Once the first is gone, its files are too, and the next start is first
  // again.
  first.value().hold.reset();
  EXPECT_FALSE(std::filesystem::exists(paths->lock));
  EXPECT_FALSE(std::filesystem::exists(paths->socket));
  auto again = claim_instance(*paths);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->role, InstanceRole::first);
}

}  // namespace
}  // namespace vorna::platform
