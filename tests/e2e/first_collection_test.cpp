// Changes that come while the real server's first collection is still
// running: a change in a folder already read when the watch limit runs out,
// mounts made and removed inside the volume, and a file system mounted over
// the root of a volume still queued. The collection is held at a gate: a
// FUSE mount in the volume's root that answers nothing, so that the
// collection's look at it waits until the test closes the connection.
#include <dirent.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/live_service.h"

// Named: the test files are built as one unit.
namespace first_collection_e2e {

using namespace vorna::e2e;

// A FUSE mount whose server (this test) answers only the handshake: every
// look at its root waits until `open` closes the connection, after which
// it fails at once. `held_by` tells which thread of a process waits there.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() {
    open();
    if (!path_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
  }

  // "" when mounted at `path` (an empty folder) and the handshake is done.
  std::string mount(const std::string& path) {
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return std::string("/dev/fuse: ") + std::strerror(errno);
    const std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("vorna-gate", path.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return std::string("mounting fuse: ") + std::strerror(errno);
    }
    path_ = path;
    std::vector<char> buf(1 << 17);
    const ssize_t got = ::read(fd_, buf.data(), buf.size());
    if (got < static_cast<ssize_t>(sizeof(fuse_in_header) + sizeof(fuse_init_in))) return "no handshake";
    fuse_in_header in;
    std::memcpy(&in, buf.data(), sizeof in);
    if (in.opcode != FUSE_INIT) return "no handshake";
    struct {
      fuse_out_header h;
      fuse_init_out init;
    } out{};
    out.h.len = sizeof out;
    out.h.unique = in.unique;
    out.init.major = FUSE_KERNEL_VERSION;
    out.init.minor = FUSE_KERNEL_MINOR_VERSION;
    out.init.max_write = 4096;
    if (::write(fd_, &out, sizeof out) != static_cast<ssize_t>(sizeof out)) return "handshake refused";
    return "";
  }

  // Waits for a request from a thread of `pid` for which `hold(thread
  // name, thread id)` is true, and leaves it waiting; every other request fails at
  // once. True when one came within `within`.
  template <class Hold>
  bool held_by(pid_t pid, Hold hold, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    std::vector<char> buf(1 << 17);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t got = ::read(fd_, buf.data(), buf.size());
      if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) continue;
      fuse_in_header in;
      std::memcpy(&in, buf.data(), sizeof in);
      std::ifstream comm("/proc/" + std::to_string(pid) + "/task/" + std::to_string(in.pid) + "/comm");
      std::string name;
      if (std::getline(comm, name) && hold(name, static_cast<pid_t>(in.pid))) return true;
      if (in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET) continue;  // no reply
      fuse_out_header out{};
      out.len = sizeof out;
      out.error = -EIO;
      out.unique = in.unique;
      (void)::write(fd_, &out, sizeof out);
    }
    return false;
  }

  // Whatever waits at the gate goes on (its look fails).
  void open() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

class FirstCollectionE2E : public ServiceE2E {
 protected:
  // Starts the server on `volumes` with the gate mounted at "gate" in the
  // root of image `held` and returns once its collection waits there;
  // finish_start lets it go on.
  // `gate` is the gate's folder relative to that root (made when it is
  // "gate" itself).
  void start_held(const std::string& volumes, const std::string& held, uint64_t watch_limit = 0,
                  const std::string& gate = "gate") {
    const std::string gate_folder = root(held) + gate;
    if (gate == "gate") {
      ASSERT_EQ(::mkdir(gate_folder.c_str(), 0755), 0);
    }
    if (const std::string why = gate_.mount(gate_folder); !why.empty()) GTEST_SKIP() << why;
    launch_server(volumes, watch_limit);
    if (IsSkipped()) return;
    // Held by the collection of `held` (a look by the main thread while it
    // picks the volumes, or by the device thread, fails at the gate).
    const std::string first = root(held);
    const auto collecting = [&](const std::string& thread, pid_t tid) {
      if (thread == "vorna-device" || tid == server_->pid()) return false;
      if (!client_.valid()) client_ = connect_as(socket_, server_uid);
      return client_.valid() && volume(first).value("state", "") == "indexing";
    };
    ASSERT_TRUE(gate_.held_by(server_->pid(), collecting, startup_deadline)) << server_->log();
    ASSERT_FALSE(server_->wait_log("시작 수집 완료", 0ms)) << server_->log();
  }

  void finish_start() {
    gate_.open();
    ASSERT_TRUE(server_->wait_log("시작 수집 완료", startup_deadline)) << server_->log();
    client_ = connect_as(socket_, server_uid);
    ASSERT_TRUE(client_.valid());
  }

  Gate gate_;
};

// The watch limit runs out during the first collection (more folders than
// watches); a file made meanwhile in the root, whose listing is done, is
// reported by the root's watch only. It reaches the index, and the volume
// is left unwatched with the warning that names the limit.
TEST_F(FirstCollectionE2E, AChangeQueuedWhenTheWatchLimitRunsOutIsIndexed) {
  const std::string a = root("a");
  constexpr int folders = 6;
  for (int i = 0; i < folders; ++i) {
    const std::string sub = a + "s" + std::to_string(i);
    std::filesystem::create_directory(sub);
    write_file(sub + "/early" + std::to_string(i));
  }
  start_held(mount_point("a"), "a", 4);
  if (IsSkipped() || HasFatalFailure()) return;
  write_file(a + "during_collection");
  finish_start();
  if (HasFatalFailure()) return;

  EXPECT_TRUE(volume_until(a, [](const json& v) { return v["sync"] == "unwatched"; }, stall_guard))
      << volume(a).dump() << server_->log();
  const std::string why = volume(a).value("watch_error", "");
  EXPECT_NE(why.find("user.max_inotify_watches(현재 4, 이 프로세스의 사용자 네임스페이스)"), std::string::npos) << why;
  EXPECT_TRUE(server_->wait_log(why, stall_guard)) << server_->log();
  EXPECT_TRUE(search_until("during_collection", has("during_collection"), change_deadline_of(a)))
      << volume(a).dump() << server_->log();
  for (int i = 0; i < folders; ++i) {
    const std::string name = "early" + std::to_string(i);
    EXPECT_TRUE(has(name)(search_names(name))) << name;
  }
}

// The server is out of descriptors while its first collection reads the
// folders below the root, and gets them back once the collection has
// ended: every folder it could not read then is listed, and watched.
TEST_F(FirstCollectionE2E, FoldersTheFirstCollectionCouldNotOpenAreListedAndWatchedLater) {
#ifdef __SANITIZE_ADDRESS__
  // That flavour's server checks virtual calls through a pipe of its own,
  // which it cannot make without a free descriptor, and stops there.
  GTEST_SKIP() << "the sanitizers' checks need descriptors";
#endif
  const std::string a = root("a");
  constexpr int folders = 3;
  for (int i = 0; i < folders; ++i) {
    const std::string sub = a + "s" + std::to_string(i);
    std::filesystem::create_directories(sub + "/deep");
    write_file(sub + "/early" + std::to_string(i));
    write_file(sub + "/deep/deep_early" + std::to_string(i));
  }
  start_held(mount_point("a"), "a");
  if (IsSkipped() || HasFatalFailure()) return;
  const pid_t pid = server_->pid();
  const rlim_t old = soft_fd_limit(pid);
  ASSERT_GT(old, 0u);
  const RestoreFdLimit restore{pid, server_uid, old};
  // Every folder the collection opens from here on fails for want of a
  // descriptor.
  ASSERT_TRUE(set_soft_fd_limit(pid, server_uid, lowest_free_fd(pid)));
  gate_.open();
  ASSERT_TRUE(server_->wait_log("시작 수집 완료", startup_deadline)) << server_->log();
  ASSERT_TRUE(set_soft_fd_limit(pid, server_uid, old));
  client_ = connect_as(socket_, server_uid);
  ASSERT_TRUE(client_.valid());

  // Tried again 1 s after the sync thread starts, then 2 s, 4 s... while
  // it fails: a guard against a stall, not a figure.
  const auto within = [&] { return change_deadline_of(a) + 20s; };
  for (int i = 0; i < folders; ++i) {
    for (const std::string& name : {"early" + std::to_string(i), "deep_early" + std::to_string(i)}) {
      EXPECT_TRUE(search_until(name, has(name), within())) << name << "\n" << volume(a).dump();
    }
  }
  // Watched now: what is made in them later is seen.
  write_file(a + "s0/later_s0");
  write_file(a + "s1/deep/later_deep");
  EXPECT_TRUE(search_until("later_s0", has("later_s0"), within())) << volume(a).dump();
  EXPECT_TRUE(search_until("later_deep", has("later_deep"), within())) << volume(a).dump();
  // Read now, none of them counts as a folder whose read failed; the gate
  // does, whose every look fails since its connection closed.
  EXPECT_TRUE(volume_until(a, [](const json& v) { return v.value("error_dirs", -1) == 1; }, within()))
      << volume(a).dump();
}

// The names of the entries of folder `path` in the order a listing of it
// returns them.
std::vector<std::string> listing_order(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return names;
}

// Folders move from one folder, listed but its folders not read yet, into
// another one read already, while the first collection runs (held at a
// gate in the first folder it reads below the first): once it ends, each is
// found where it is now with all it holds, and followed there.
TEST_F(FirstCollectionE2E, FoldersMovedWhileTheFirstCollectionRunsAreFoundWhereTheyAre) {
  const std::string a = root("a");
  // The collection reads the first folder a listing returns first, and
  // that folder's tree before the next one: the one listed first is the
  // destination, read whole before the source is listed.
  std::filesystem::create_directory(a + "p");
  std::filesystem::create_directory(a + "q");
  std::vector<std::string> top = listing_order(a);
  std::erase(top, "lost+found");  // refused to the server: read at once
  ASSERT_EQ(top.size(), 2u);
  const std::string to = a + top[0] + "/", from = a + top[1] + "/";
  constexpr int moved = 4;
  for (int i = 0; i < moved + 1; ++i) {
    const std::string m = from + "m" + std::to_string(i);
    std::filesystem::create_directories(m + "/inner");
    write_file(m + "/moved_file" + std::to_string(i));
    write_file(m + "/inner/moved_inner" + std::to_string(i));
  }
  // The source's folder listed first is read first: it holds the gate, and
  // the others wait while the test moves them.
  const std::string held = listing_order(from)[0];
  std::filesystem::create_directory(from + held + "/gate");
  start_held(mount_point("a"), "a", 0, top[1] + "/" + held + "/gate");
  if (IsSkipped() || HasFatalFailure()) return;
  std::vector<int> moved_numbers;
  for (int i = 0; i < moved + 1; ++i) {
    const std::string name = "m" + std::to_string(i);
    if (name == held) continue;
    ASSERT_EQ(::rename((from + name).c_str(), (to + name).c_str()), 0) << std::strerror(errno);
    moved_numbers.push_back(i);
  }
  finish_start();
  if (HasFatalFailure()) return;

  const auto within = [&] { return change_deadline_of(a) + 5s; };
  for (const int i : moved_numbers) {
    for (const std::string& name : {"moved_file" + std::to_string(i), "moved_inner" + std::to_string(i)}) {
      EXPECT_TRUE(search_until(name, has(name), within())) << name << "\n" << volume(a).dump();
    }
  }
  // Followed where they are now.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * quiet_ms));
  for (const int i : moved_numbers) write_file(to + "m" + std::to_string(i) + "/inner/later" + std::to_string(i));
  for (const int i : moved_numbers) {
    const std::string name = "later" + std::to_string(i);
    EXPECT_TRUE(search_until(name, has(name), within())) << name << "\n" << volume(a).dump();
  }
}

// The disk below a mounted image shown as one without a seek penalty, so
// that a collection of it reads folders on several threads; set back on
// destruction.
class SolidState {
 public:
  explicit SolidState(const std::string& mounted) {
    struct stat st {};
    if (::stat(mounted.c_str(), &st) != 0) return;
    path_ = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
            "/queue/rotational";
    std::ifstream(path_) >> old_;
    std::ofstream(path_) << "0";
  }
  ~SolidState() {
    if (!old_.empty()) std::ofstream(path_) << old_;
  }

 private:
  std::string path_, old_;
};

class FirstCollectionMovesE2E : public FirstCollectionE2E {
 protected:
  FirstCollectionMovesE2E() { image_bytes_ = 64 << 20; }
};

// Folders move back and forth between two folders, on another thread, the
// whole time the first collection reads the volume on several threads:
// once it ends, every folder is found where it is, with all it holds.
TEST_F(FirstCollectionMovesE2E, FoldersMovedBetweenTwoFoldersDuringTheFirstCollectionAreFoundWhereTheyAre) {
  const std::string a = root("a");
  const SolidState parallel(mount_point("a"));
  constexpr int folders = 120, subs = 3, files = 2;
  std::filesystem::create_directory(a + "left");
  std::filesystem::create_directory(a + "right");
  for (int i = 0; i < folders; ++i) {
    const std::string f = a + "left/f" + std::to_string(i);
    for (int s = 0; s < subs; ++s) {
      const std::string sub = f + "/s" + std::to_string(s);
      std::filesystem::create_directories(sub + "/t");
      for (int k = 0; k < files; ++k) write_file(sub + "/mvleaf" + std::to_string(k));
      write_file(sub + "/t/mvleaf_t");
    }
  }
  launch_server(mount_point("a"));
  if (IsSkipped()) return;
  std::vector<bool> on_right(folders, false);
  unsigned seed = 7;
  int moves = 0;
  while (!server_->wait_log("시작 수집 완료", 0ms)) {
    for (int n = 0; n < 50; ++n, ++moves) {
      seed = seed * 1103515245 + 12345;
      const int i = static_cast<int>((seed >> 8) % folders);
      const std::string name = "f" + std::to_string(i);
      const std::string from = a + (on_right[i] ? "right/" : "left/") + name;
      const std::string to = a + (on_right[i] ? "left/" : "right/") + name;
      ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << std::strerror(errno);
      on_right[i] = !on_right[i];
    }
    ASSERT_TRUE(server_->running()) << server_->log();
  }
  client_ = connect_as(socket_, server_uid);
  ASSERT_TRUE(client_.valid());

  const auto total = [&](const std::string& q) {
    return ask({{"id", 3}, {"type", "search"}, {"query", q}, {"limit", 0}}).value("total", uint64_t{0});
  };
  const uint64_t want = uint64_t{folders} * subs * (files + 1);
  // The moves queued during the collection are applied once it ends.
  ASSERT_TRUE(settle(a)) << volume(a).dump();
  EXPECT_EQ(total("mvleaf"), want) << moves << " moves\n" << volume(a).dump();
  // Followed where they are now.
  for (int i = 0; i < folders; i += 17) {
    write_file(a + (on_right[i] ? "right/f" : "left/f") + std::to_string(i) + "/s1/t/mvlater" + std::to_string(i));
  }
  for (int i = 0; i < folders; i += 17) {
    const std::string name = "mvlater" + std::to_string(i);
    EXPECT_TRUE(search_until(name, has(name), change_deadline_of(a) + 5s)) << name << "\n" << volume(a).dump();
  }
}

// A folder is covered by a mount and another uncovered while the first
// collection runs (before or after the collection looked at them, as the
// listing's order falls): once it ends, the index shows what a collection
// would see now, and the uncovered folder is watched.
TEST_F(FirstCollectionE2E, MountsMadeAndRemovedInsideAVolumeDuringItsCollectionAreFollowed) {
  const std::string a = root("a");
  Mounts mounts;
  make_held_and_cov(a, mounts);
  if (HasFatalFailure()) return;
  start_held(mount_point("a"), "a");
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(mounts.tmpfs(a + "cov")) << std::strerror(errno);
  ASSERT_TRUE(mounts.unmount(a + "held")) << std::strerror(errno);
  finish_start();
  if (HasFatalFailure()) return;

  // The mount table settles before the device thread reads it.
  const auto within = [&] { return change_deadline_of(a) + 2s; };
  EXPECT_TRUE(search_until("cov", lacks("cov"), within())) << volume(a).dump() << server_->log();
  EXPECT_TRUE(search_names("c_").empty());
  for (const char* name : {"x_held", "y_held"}) {
    EXPECT_TRUE(search_until(name, has(name), within())) << name << "\n" << server_->log();
  }
  EXPECT_TRUE(lacks("t_tmpfs")(search_names("t_tmpfs")));
  EXPECT_TRUE(volume_until(a, [](const json& v) { return v["sync"] == "watching"; }, stall_guard)) << volume(a).dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * quiet_ms));
  write_file(a + "held/s/z_later");
  EXPECT_TRUE(search_until("z_later", has("z_later"), within())) << server_->log();
}

// A file system is mounted over the root of the second volume while the
// collection of image `held` waits at its gate: the second volume shows the
// new medium, and changes on it are followed.
class RootReplacedE2E : public FirstCollectionE2E {
 protected:
  void mount_over_second_root_while(const std::string& held) {
    if (!mount_image("b")) GTEST_SKIP() << "no loop device for a second image";
    const std::string b = root("b");
    Mounts mounts;
    write_file(b + "b_old");
    start_held(mount_point("a") + "," + mount_point("b"), held);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(mounts.tmpfs(mount_point("b"))) << std::strerror(errno);
    write_file(b + "b_over");
    finish_start();
    if (HasFatalFailure()) return;

    const auto within = [&] { return change_deadline_of(b) + 5s; };
    EXPECT_TRUE(search_until("b_over", has("b_over"), within()))
        << ask({{"id", 4}, {"type", "status"}}).dump() << server_->log();
    EXPECT_TRUE(search_until("b_old", lacks("b_old"), within())) << ask({{"id", 4}, {"type", "status"}}).dump();
    EXPECT_TRUE(volume_until(b, [](const json& v) { return v["sync"] == "watching"; }, stall_guard)) << volume(b).dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * quiet_ms));
    write_file(b + "b_later");
    EXPECT_TRUE(search_until("b_later", has("b_later"), within())) << server_->log();
  }
};

TEST_F(RootReplacedE2E, AMountOverTheRootOfAQueuedVolumeIsFollowed) { mount_over_second_root_while("a"); }

TEST_F(RootReplacedE2E, AMountOverTheRootOfAVolumeInItsCollectionIsFollowed) { mount_over_second_root_while("b"); }

}  // namespace first_collection_e2e
