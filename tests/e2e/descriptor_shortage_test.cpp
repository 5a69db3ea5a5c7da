// The real server out of descriptors while folders are made: once it has
// descriptors again, the folders are listed and watched, and what changes
// in them later reaches the answers.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/live_service.h"

namespace {

using namespace vorna::e2e;

const auto has = [](std::string name) {
  return [name](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
};

// The lowest descriptor number `pid` does not use: with its limit there,
// every open of the process fails with EMFILE.
rlim_t lowest_free_fd(pid_t pid) {
  std::vector<long> used;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    used.push_back(std::stol(e.path().filename().string()));
  }
  std::sort(used.begin(), used.end());
  long free = 0;
  for (long fd : used) {
    if (fd == free) ++free;
    else if (fd > free) break;
  }
  return static_cast<rlim_t>(free);
}

TEST_F(ServiceE2E, FoldersMadeWhileOutOfDescriptorsAreWatchedOnceDescriptorsReturn) {
  const std::string a = root("a");
  write_file(a + "before_shortage");
  start_server(mount_point("a"));
  ASSERT_TRUE(search_until("before_shortage", has("before_shortage"), change_deadline_of(a)));
  const pid_t pid = server_->pid();
  struct rlimit old {};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  struct Restore {  // whatever the test reached
    pid_t pid;
    struct rlimit limit;
    ~Restore() { (void)::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr); }
  } restore{pid, old};

  const uint64_t updates = volume(a).value("updates", uint64_t{0});
  struct rlimit low = old;
  low.rlim_cur = lowest_free_fd(pid);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);
  std::filesystem::create_directories(a + "n1/deep");
  write_file(a + "n1/in_n1");
  write_file(a + "n1/deep/in_deep");
  // The server has taken the change in (and failed to read the new
  // folders) before it gets its descriptors back. A guard, not a figure.
  (void)volume_until(a, [&](const json& v) { return v.value("updates", uint64_t{0}) > updates; }, 10s);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);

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

}  // namespace
