// The real server on a chain of folders with the longest names that another
// user made in a folder everyone may write to, before the server started:
// collected, watched, and followed at its bottom.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fd.h"
#include "tests/e2e/live_service.h"

namespace deep_chain_e2e {

using namespace vorna::e2e;

constexpr uid_t other_uid = 4242;  // neither root nor the server's
// Deep enough that a file or a folder made at the bottom queues more path
// bytes than the change queue's bound (its path twice, 4.6 MB): such a lone
// change is still applied as it is, without collecting the volume again.
constexpr int chain_depth = 9000;

// A volume big enough for the chain: a folder takes a block and an inode.
class DeepChainE2E : public ServiceE2E {
 protected:
  DeepChainE2E() { image_bytes_ = 96 << 20; }
};

// Makes `depth` folders named `name`, one in the other, below `top` as
// `uid`, and a file `bottom_file` in the last; false when that failed.
bool make_chain_as(uid_t uid, const std::string& top, const std::string& name, int depth,
                   const std::string& bottom_file) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
    int at = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && at >= 0; ++i) {  // longer than a path may be: by descriptors
      if (::mkdirat(at, name.c_str(), 0755) != 0) ::_exit(4);
      const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = next;
    }
    if (at < 0) ::_exit(5);
    const int f = ::openat(at, bottom_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ::_exit(f >= 0 ? 0 : 6);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The folder `depth` levels down the chain below `top`, opened by descriptors.
Fd open_down(const std::string& top, const std::string& name, int depth) {
  Fd at(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth && at.valid(); ++i) at = Fd(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return at;
}

// Files and folders made and removed at the bottom of the chain and one
// folder down reach the answers alike; nothing needs a rescan.
TEST_F(DeepChainE2E, AChainAnotherUserMadeIsWatchedDownToItsBottom) {
  const std::string a = root("a");
  const std::string shared = a + "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);  // as /tmp
  const std::string name(255, 'k');
  ASSERT_TRUE(make_chain_as(other_uid, shared, name, chain_depth, "chainbottom_before"));

  start_server(mount_point("a"));
  const auto deadline = [&] { return change_deadline_of(a) + 20s; };  // a guard, not a figure
  EXPECT_TRUE(search_until("chainbottom_before", has("chainbottom_before"), deadline())) << volume(a).dump();
  const uint64_t rescans = volume(a).value("rescans", uint64_t{0});

  const Fd near = open_down(shared, name, 1);
  const Fd bottom = open_down(shared, name, chain_depth);
  ASSERT_TRUE(near.valid() && bottom.valid());
  for (const auto& [at, tag] : {std::pair{near.get(), std::string("near")}, std::pair{bottom.get(), std::string("far")}}) {
    SCOPED_TRACE(tag);
    const std::string file = "chainfile_" + tag, dir = "chaindir_" + tag, inner = "chaininner_" + tag;
    ASSERT_TRUE(Fd(::openat(at, file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)).valid());
    EXPECT_TRUE(search_until(file, has(file), deadline())) << volume(a).dump();
    // A folder made there is watched: what is made in it later is seen too.
    ASSERT_EQ(::mkdirat(at, dir.c_str(), 0755), 0);
    EXPECT_TRUE(search_until(dir, has(dir), deadline())) << volume(a).dump();
    const Fd d(::openat(at, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(Fd(::openat(d.get(), inner.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)).valid());
    EXPECT_TRUE(search_until(inner, has(inner), deadline())) << volume(a).dump();
    ASSERT_EQ(::unlinkat(d.get(), inner.c_str(), 0), 0);
    ASSERT_EQ(::unlinkat(at, dir.c_str(), AT_REMOVEDIR), 0);
    EXPECT_TRUE(search_until(dir, lacks(dir), deadline())) << volume(a).dump();
    EXPECT_TRUE(search_until(inner, lacks(inner), deadline())) << volume(a).dump();
    ASSERT_EQ(::unlinkat(at, file.c_str(), 0), 0);
    EXPECT_TRUE(search_until(file, lacks(file), deadline())) << volume(a).dump();
  }
  EXPECT_EQ(volume(a).value("rescans", uint64_t{0}), rescans) << volume(a).dump();
  EXPECT_EQ(volume(a).value("sync", std::string()), "watching") << volume(a).dump();
}

}  // namespace deep_chain_e2e
