// The real server out of descriptors while folders are made: once it has
// descriptors again, the folders are listed and watched, and what changes
// in them later reaches the answers.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/live_service.h"

namespace descriptor_shortage_e2e {

using namespace vorna::e2e;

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

// The soft descriptor limit of `pid`, from /proc; 0 when unreadable.
rlim_t soft_fd_limit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    return static_cast<rlim_t>(std::stoull(line.substr(std::string_view("Max open files").size())));
  }
  return 0;
}

// Sets the soft descriptor limit of `pid`, which runs as `uid`, as that
// user: this process may lack the right to change another user's limits.
bool set_soft_fd_limit(pid_t pid, uid_t uid, rlim_t soft) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    struct rlimit now {};
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &now) != 0) ::_exit(4);
    now.rlim_cur = soft;
    ::_exit(::prlimit(pid, RLIMIT_NOFILE, &now, nullptr) == 0 ? 0 : 5);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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
  struct Restore {  // whatever the test reached
    pid_t pid;
    rlim_t soft;
    ~Restore() { (void)set_soft_fd_limit(pid, server_uid, soft); }
  } restore{pid, old};

  const uint64_t updates = volume(a).value("updates", uint64_t{0});
  ASSERT_TRUE(set_soft_fd_limit(pid, server_uid, lowest_free_fd(pid)));
  std::filesystem::create_directories(a + "n1/deep");
  write_file(a + "n1/in_n1");
  write_file(a + "n1/deep/in_deep");
  // The server has taken the change in (and failed to read the new
  // folders) before it gets its descriptors back. A guard, not a figure.
  (void)volume_until(a, [&](const json& v) { return v.value("updates", uint64_t{0}) > updates; }, 10s);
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
