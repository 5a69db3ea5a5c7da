// The real server on a chain of folders with the longest names that another
// user made in a folder everyone may write to, before the server started:
// collected, watched, and followed at its bottom.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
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

  // The volume goes back to watching once the batch that a search already
  // shows is applied in full: waited for, as the server reports it.
  bool watching(const std::string& mount) {
    return volume_until(mount, [](const json& v) { return v.value("sync", std::string()) == "watching"; }, stall_guard);
  }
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

// Makes `shared` open to everyone, as /tmp is, and `chains` chains in it,
// c0, c1, ..., each owned by `uid` with `depth` folders named `name` and a
// file `bottom` followed by its number in its last; false when that failed.
bool make_shared_chains_as(uid_t uid, const std::string& shared, int chains, const std::string& name, int depth,
                           const std::string& bottom) {
  if (::mkdir(shared.c_str(), 0777) != 0 || ::chmod(shared.c_str(), 01777) != 0) return false;
  for (int c = 0; c < chains; ++c) {
    const std::string top = shared + "/c" + std::to_string(c);
    if (::mkdir(top.c_str(), 0777) != 0 || ::chown(top.c_str(), uid, uid) != 0 ||
        !make_chain_as(uid, top, name, depth, bottom + std::to_string(c)))
      return false;
  }
  return true;
}

// Runs rm -rf on `path` as `uid`; true when it succeeded.
bool remove_as(uid_t uid, const std::string& path) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
    ::execl("/bin/rm", "rm", "-rf", "--", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(4);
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
  EXPECT_TRUE(watching(a)) << volume(a).dump();
}

// Nine files made at the bottoms of five chains 1,900 deep within one quiet
// period: together their paths are more than the change queue's bound,
// even once folded into their five folders. They are applied folder by
// folder; the volume is not collected again.
TEST_F(DeepChainE2E, NineChangesBelowDeepChainsAreAppliedWithoutARescan) {
  constexpr int chains = 5, depth = 1900, files = 9;
  const std::string a = root("a");
  const std::string shared = a + "shared";
  ASSERT_TRUE(make_shared_chains_as(other_uid, shared, chains, std::string(255, 'n'), depth, "ninebottom_"));
  start_server(mount_point("a"));
  const auto deadline = [&] { return change_deadline_of(a) + 20s; };  // a guard, not a figure
  ASSERT_TRUE(search_until("ninebottom_4", has("ninebottom_4"), deadline())) << volume(a).dump();
  const uint64_t rescans = volume(a).value("rescans", uint64_t{0});

  std::vector<Fd> bottoms;
  for (int c = 0; c < chains; ++c) {
    bottoms.push_back(open_down(shared + "/c" + std::to_string(c), std::string(255, 'n'), depth));
    ASSERT_TRUE(bottoms.back().valid());
  }
  for (int i = 0; i < files; ++i) {
    const std::string file = "ninefile_" + std::to_string(i);
    ASSERT_TRUE(Fd(::openat(bottoms[i % chains].get(), file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)).valid());
  }
  for (int i = 0; i < files; ++i) {
    const std::string file = "ninefile_" + std::to_string(i);
    EXPECT_TRUE(search_until(file, has(file), deadline())) << volume(a).dump();
  }
  EXPECT_EQ(volume(a).value("rescans", uint64_t{0}), rescans) << volume(a).dump();
  EXPECT_TRUE(watching(a)) << volume(a).dump();
}

// 800 files made, then half of them removed, in distinct folders at every
// fifth level of four chains 1,000 deep, each burst within one quiet
// period: their paths hold more than 200 MB, and folded into their 800
// folders still 100 MB. The queue holds each folder once; the changes are
// applied folder by folder, the volume is never collected again, and the
// index holds exactly the files on disk.
TEST_F(DeepChainE2E, ChangesSpreadOverDeepChainsAreAppliedWithoutARescan) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int depth = 400;  // the sanitizers' server lists a folder many times slower
#else
  constexpr int depth = 1000;
#endif
  constexpr int chains = 4, every = 5;
  const std::string a = root("a");
  const std::string shared = a + "shared";
  const std::string name(255, 'p');
  ASSERT_TRUE(make_shared_chains_as(other_uid, shared, chains, name, depth, "spreadbottom_"));
  start_server(mount_point("a"));
  const auto deadline = [&] { return change_deadline_of(a) + 30s; };  // a guard, not a figure
  ASSERT_TRUE(search_until("spreadbottom_3", has("spreadbottom_3"), deadline())) << volume(a).dump();
  const uint64_t rescans = volume(a).value("rescans", uint64_t{0});

  const auto file_at = [](int c, int level) { return "spreadfile_" + std::to_string(c) + "_" + std::to_string(level) + "z"; };
  // Down each chain by descriptors, a file every fifth level; the second
  // walk removes those at every tenth.
  const auto walk = [&](bool make) {
    int made = 0;
    for (int c = 0; c < chains; ++c) {
      Fd at(::open((shared + "/c" + std::to_string(c)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      for (int level = 1; level <= depth && at.valid(); ++level) {
        at = Fd(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (level % every != 0) continue;
        const std::string file = file_at(c, level);
        if (make) {
          made += Fd(::openat(at.get(), file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)).valid();
        } else if (level % (2 * every) == 0) {
          made += ::unlinkat(at.get(), file.c_str(), 0) == 0;
        }
      }
    }
    return made;
  };
  const auto listed = [&] {
    const json r = ask({{"id", 3}, {"type", "search"}, {"query", "spreadfile_"}, {"limit", 0}});
    return r.value("total", uint64_t{0});
  };
  const auto settles_at = [&](uint64_t want) {
    const auto end = std::chrono::steady_clock::now() + deadline();
    while (listed() != want && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(25ms);
    return listed() == want;
  };
  const int files = chains * depth / every;
  ASSERT_EQ(walk(true), files);
  EXPECT_TRUE(settles_at(files)) << listed() << " of " << files << "\n" << volume(a).dump();
  ASSERT_EQ(walk(false), files / 2);
  EXPECT_TRUE(settles_at(files / 2)) << listed() << " of " << files / 2 << "\n" << volume(a).dump();
  // Those left are the ones on disk, and the chains are whole.
  for (const std::string& file : {file_at(0, 5), file_at(3, depth - 5), file_at(2, 105)}) {
    EXPECT_TRUE(search_until(file, has(file), 0s)) << file;
  }
  for (const std::string& file : {file_at(0, 10), file_at(3, depth), file_at(1, 200)}) {
    EXPECT_TRUE(search_until(file, lacks(file), 0s)) << file;
  }
  const json folders = ask({{"id", 4}, {"type", "search"}, {"query", name.substr(0, 64)}, {"limit", 0}});
  EXPECT_EQ(folders.value("total", uint64_t{0}), uint64_t{chains} * depth);
  EXPECT_EQ(volume(a).value("rescans", uint64_t{0}), rescans) << volume(a).dump();
  EXPECT_TRUE(watching(a)) << volume(a).dump();
}

// The kernel's bound on queued change records (fs.inotify.max_queued_events).
int queued_records_limit() {
  int limit = 16384;
  if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(f, "%d", &limit) != 1) limit = 16384;
    std::fclose(f);
  }
  return limit;
}

// The chain's owner removes it (rm -r, deepest first) while the server
// watches it: the index lets go of every folder of it, without collecting
// the volume again, and the watch goes on. A removed folder queues three
// records (its parent's, its own removal, its watch's end), four counted
// for room: the chain is no deeper than the kernel's queue holds even when
// the server reads nothing until the removal is done, as on a busy machine
// it may not. Past that the queue overflows, and a collection is then the
// right answer.
TEST_F(DeepChainE2E, AChainRemovedWhileWatchedLeavesTheIndex) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const int depth = std::min(2500, (queued_records_limit() - 256) / 4);  // the sanitizers' server runs several times slower
#else
  const int depth = std::min(chain_depth, (queued_records_limit() - 256) / 4);
#endif
  ASSERT_GT(depth, 1000) << "fs.inotify.max_queued_events is too small for a deep chain";
  const std::string a = root("a");
  const std::string shared = a + "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);  // as /tmp
  write_file(shared + "/chainrm_beside");
  const std::string top = shared + "/chainrm_top";
  ASSERT_EQ(::mkdir(top.c_str(), 0777), 0);
  ASSERT_EQ(::chown(top.c_str(), other_uid, other_uid), 0);
  const std::string name(255, 'r');
  ASSERT_TRUE(make_chain_as(other_uid, top, name, depth, "chainrm_bottom"));

  start_server(mount_point("a"));
  const auto deadline = [&] { return change_deadline_of(a) + 20s; };  // a guard, not a figure
  ASSERT_TRUE(search_until("chainrm_bottom", has("chainrm_bottom"), deadline())) << volume(a).dump();
  // Counted without rows: a row's path is as long as the chain.
  const auto chain_folders = [&] {
    const json r = ask({{"id", 3}, {"type", "search"}, {"query", name.substr(0, 64)}, {"limit", 0}});
    return r.value("total", uint64_t{0});
  };
  ASSERT_EQ(chain_folders(), static_cast<uint64_t>(depth));
  const uint64_t rescans = volume(a).value("rescans", uint64_t{0});

  ASSERT_TRUE(remove_as(other_uid, top));
  EXPECT_TRUE(search_until("chainrm_top", lacks("chainrm_top"), deadline())) << volume(a).dump();
  EXPECT_TRUE(search_until("chainrm_bottom", lacks("chainrm_bottom"), deadline())) << volume(a).dump();
  EXPECT_EQ(chain_folders(), 0u);
  EXPECT_TRUE(search_until("chainrm_beside", has("chainrm_beside"), deadline())) << volume(a).dump();
  EXPECT_EQ(volume(a).value("rescans", uint64_t{0}), rescans) << volume(a).dump();

  // Still watched: a file made where the chain was is found.
  write_file(shared + "/chainrm_after");
  EXPECT_TRUE(search_until("chainrm_after", has("chainrm_after"), deadline())) << volume(a).dump();
  EXPECT_TRUE(watching(a)) << volume(a).dump();
}

}  // namespace deep_chain_e2e
