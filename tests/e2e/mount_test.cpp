// Mounts and mount places through the real server: a volume whose mount
// point is out of reach for a moment, and mounts inside a volume whose
// holder is renamed.
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/live_service.h"

// Named: the test files are built as one unit.
namespace mount_e2e {

using namespace vorna::e2e;

using MountE2E = ServiceE2E;

// A folder above the volume's mount point is closed to the server while a
// change comes inside: the server cannot look the root up, but the volume
// is still mounted. It waits, out of reach, and comes back by itself once
// the folder opens again, with the change, and no mount event to wake it.
TEST_F(MountE2E, AVolumeBehindAFolderClosedForAMomentComesBackByItself) {
  const std::string above = tmp_.path() + "/above";
  ASSERT_EQ(::mkdir(above.c_str(), 0755), 0);
  if (!images_.make("above/v", image_bytes_, server_uid) || !images_.mount("above/v")) {
    GTEST_SKIP() << "no loop device for a third image";
  }
  const std::string v = root("above/v");
  write_file(v + "before_close");
  start_server(mount_point("above/v"));
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(volume_until(v, [](const json& s) { return s["sync"] == "watching"; }, stall_guard)) << volume(v).dump();

  ASSERT_EQ(::chmod(above.c_str(), 0700), 0);
  write_file(v + "while_closed");
  EXPECT_TRUE(volume_until(v, [](const json& s) { return s["sync"] == "offline"; }, stall_guard)) << volume(v).dump();
  EXPECT_EQ(volume(v).value("watch_error", ""), "감시 루트에 접근할 수 없음") << volume(v).dump();
  EXPECT_TRUE(has("before_close")(search_names("before_close")));

  ASSERT_EQ(::chmod(above.c_str(), 0755), 0);
  // The sync loop tries an unreachable root again every 5 s.
  EXPECT_TRUE(search_until("while_closed", has("while_closed"), stall_guard)) << volume(v).dump() << server_->log();
  EXPECT_TRUE(volume_until(v, [](const json& s) { return s["sync"] == "watching"; }, stall_guard)) << volume(v).dump();
  write_file(v + "after_open");
  EXPECT_TRUE(search_until("after_open", has("after_open"), change_deadline_of(v) + 1s)) << server_->log();
}

// A folder holding a mount is renamed while mounted; the unmount at the
// new place uncovers the folder, whose contents come back and are followed.
TEST_F(MountE2E, AnUnmountBelowAFolderRenamedWhileMountedIsFollowed) {
  const std::string a = root("a");
  Mounts mounts;
  std::filesystem::create_directories(a + "p/m");
  write_file(a + "p/m/f_below");
  start_server(mount_point("a"));
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(has("f_below")(search_names("f_below")));
  const auto within = [&] { return change_deadline_of(a) + 1s; };

  ASSERT_TRUE(mounts.tmpfs(a + "p/m")) << std::strerror(errno);
  ASSERT_TRUE(search_until("f_below", lacks("f_below"), within())) << server_->log();

  std::filesystem::rename(a + "p", a + "q");
  mounts.moved(a + "p/m", a + "q/m");
  ASSERT_TRUE(search_until("q", has("q"), within())) << server_->log();
  // The server has seen the rename; the device thread reads the table
  // again within its settle time.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * quiet_ms) + 1s);

  ASSERT_TRUE(mounts.unmount(a + "q/m")) << std::strerror(errno);
  EXPECT_TRUE(search_until("f_below", has("f_below"), within())) << server_->log();
  EXPECT_TRUE(has("m")(search_names("m")));
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * quiet_ms));
  write_file(a + "q/m/g_later");
  EXPECT_TRUE(search_until("g_later", has("g_later"), within())) << server_->log();
}

// The same with the unmount right after the rename: before the server has
// read the mount table again, or applied the rename, or even seen it. The
// mount vanishes from the table under its old place, and its holder is
// found where it is now.
TEST_F(MountE2E, AnUnmountRightAfterARenameAboveItsMountPointIsFollowed) {
  const std::string a = root("a");
  Mounts mounts;
  const int delays_ms[] = {0, 50, 150};
  const auto name = [](const char* what, size_t i) { return std::string(what) + std::to_string(i); };
  for (size_t i = 0; i < std::size(delays_ms); ++i) {
    std::filesystem::create_directories(a + name("p", i) + "/m");
    write_file(a + name("p", i) + "/m/" + name("f_below_", i));
  }
  start_server(mount_point("a"));
  if (IsSkipped() || HasFatalFailure()) return;
  const auto within = [&] { return change_deadline_of(a) + 1s; };
  for (size_t i = 0; i < std::size(delays_ms); ++i) {
    ASSERT_TRUE(mounts.tmpfs(a + name("p", i) + "/m")) << std::strerror(errno);
  }
  for (size_t i = 0; i < std::size(delays_ms); ++i) {
    ASSERT_TRUE(search_until(name("f_below_", i), lacks(name("f_below_", i)), within())) << server_->log();
  }

  for (size_t i = 0; i < std::size(delays_ms); ++i) {
    SCOPED_TRACE(delays_ms[i]);
    const std::string p = a + name("p", i), q = a + name("q", i);
    std::filesystem::rename(p, q);
    mounts.moved(p + "/m", q + "/m");
    std::this_thread::sleep_for(std::chrono::milliseconds(delays_ms[i]));
    ASSERT_TRUE(mounts.unmount(q + "/m")) << std::strerror(errno);

    EXPECT_TRUE(search_until(name("f_below_", i), has(name("f_below_", i)), within())) << server_->log();
    EXPECT_TRUE(has(name("q", i))(search_names(name("q", i))));
    // The uncovered folder is watched.
    write_file(q + "/m/" + name("g_later_", i));
    EXPECT_TRUE(search_until(name("g_later_", i), has(name("g_later_", i)), within())) << server_->log();
  }
}

}  // namespace mount_e2e
