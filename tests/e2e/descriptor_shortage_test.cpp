// The real server out of descriptors while folders are made: once it has
// descriptors again, the folders are listed and watched, and what changes
// in them later reaches the answers.
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/live_service.h"

namespace descriptor_shortage_e2e {

using namespace vorna::e2e;

TEST_F(ServiceE2E, FoldersMadeWhileOutOfDescriptorsAreWatchedOnceDescriptorsReturn) {
#ifdef __SANITIZE_ADDRESS__
  // That flavour's server checks virtual calls through a pipe of its own,
  // which it cannot make without a free descriptor, and stops there.
  GTEST_SKIP() << "the sanitizers' checks need descriptors";
#endif
  const std::string a = root("a");
  write_file(a + "before_shortage");
  start_server(mount_point("a"));
  ASSERT_TRUE(search_until("before_shortage", has("before_shortage"), change_deadline_of(a)));
  const pid_t pid = server_->pid();
  const rlim_t old = soft_fd_limit(pid);
  ASSERT_GT(old, 0u);
  const RestoreFdLimit restore{pid, server_uid, old};

  const uint64_t updates = volume(a).value("updates", uint64_t{0});
  ASSERT_TRUE(set_soft_fd_limit(pid, server_uid, lowest_free_fd(pid)));
  std::filesystem::create_directories(a + "n1/deep");
  write_file(a + "n1/in_n1");
  write_file(a + "n1/deep/in_deep");
  // The server has taken the change in (and failed to read the new
  // folders) before it gets its descriptors back: waited for, or the test
  // would go on without the shortage it is about.
  ASSERT_TRUE(volume_until(a, [&](const json& v) { return v.value("updates", uint64_t{0}) > updates; }, stall_guard))
      << volume(a).dump();
  ASSERT_TRUE(set_soft_fd_limit(pid, server_uid, old));

  const auto deadline = [&] { return change_deadline_of(a) + 10s; };
  EXPECT_TRUE(search_until("in_deep", has("in_deep"), deadline())) << volume(a).dump();
  EXPECT_TRUE(search_until("in_n1", has("in_n1"), deadline())) << volume(a).dump();
  // Both folders are watched now: what is made in them later is seen.
  write_file(a + "n1/later_in_n1");
  write_file(a + "n1/deep/later_in_deep");
  std::filesystem::create_directory(a + "n1/later_dir");
  EXPECT_TRUE(search_until("later_in_n1", has("later_in_n1"), deadline())) << volume(a).dump();
  EXPECT_TRUE(search_until("later_in_deep", has("later_in_deep"), deadline())) << volume(a).dump();
  EXPECT_TRUE(search_until("later_dir", has("later_dir"), deadline())) << volume(a).dump();
}

}  // namespace descriptor_shortage_e2e
