/*
 * Tests LocalListener, the Unix socket server. It holds its socket path and a path+".lock" file
 * only while alive, refuses a second server with EADDRINUSE, and replaces only a stale socket. It
 * also creates the socket with mode 0600, reports peer credentials on accept, and admits one extra
 * uid through an ACL. raw_bound_socket fakes another server, or one that died, by binding without
 * the lock. connect_as forks a child that drops to another uid and tries to connect.
 */
#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>
#include <fstream>

#include "platform/socket_client.h"
#include "tests/support/fixture_tree.h"

namespace vorna::platform {
namespace {

using namespace std::chrono_literals;

// This value is used as the child's gid, and also as the one uid granted. nobody_uid + 1 stands
// for a uid never granted.
constexpr uint32_t nobody_uid = 65534;

// A socket bound at `path` without the listener's lock, listening or not:
// another server, or one that ended without removing its file.
Fd raw_bound_socket(const std::string& path, bool listening) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zero-initialised, so the copied path stays NUL-terminated inside sun_path.
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Binding creates the socket file. Without listen, connects to it are refused, which is how a
  // stale socket looks.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  if (listening) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  return fd;
}

// Connects from a child process dropped to `uid`; returns the child's
// errno of connect (0 when it connected).
int connect_as(uint32_t uid, const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    // The gid is dropped before the uid, since a non-root uid can no longer change its gid. Exit
    // code 200 marks a failed drop, apart from the errno values the tests compare.
    if (::setresgid(nobody_uid, nobody_uid, nobody_uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(200);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::_exit(rc == 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The result is -1 when the child did not exit normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LocalListener, OwnsItsPathOnlyWhileAlive) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/s.sock";
  {
    auto listener = LocalListener::listen(path);
    ASSERT_TRUE(listener) << std::strerror(listener.error().err);
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second server at the same path is refused while the first lives.
    auto second = LocalListener::listen(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().err, EADDRINUSE);
    // The refused server must leave the first server's socket and lock file in place.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << "the refused server removed the first one's socket";
    EXPECT_EQ(::lstat((path + ".lock").c_str(), &st), 0) << "the refused server removed the first one's lock";

    auto client = connect_unix_socket(path);
    ASSERT_TRUE(client);
    // The client connected first, so a connection is pending and its peer credentials are this
    // process's own.
    auto accepted = listener->accept_client(-1ms);
    ASSERT_TRUE(accepted && *accepted);
    EXPECT_EQ((*accepted)->peer.pid, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ((*accepted)->peer.uid, ::geteuid());
    EXPECT_EQ((*accepted)->peer.gid, ::getegid());

    // With nothing queued, a short timeout succeeds but holds no client, which keeps it distinct
    // from an error.
    auto idle = listener->accept_client(10ms);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(*idle);
  }
  struct stat st{};
  EXPECT_NE(::lstat(path.c_str(), &st), 0) << "socket file left behind";
  EXPECT_NE(::lstat((path + ".lock").c_str(), &st), 0) << "lock file left behind";
  EXPECT_TRUE(LocalListener::listen(path)) << "the path is free again";
}

// Servers that come and go while others try the same path: at every moment
// at most one holds it, and none leaves its lock file behind.
TEST(LocalListener, TheLockFileGoesWithItsServerAndNeverAdmitsTwo) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/s.sock";
  // holders counts listeners alive at once, most keeps the highest count seen, and taken counts
  // successful listens.
  std::atomic<int> holders{0}, most{0}, taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto listener = LocalListener::listen(path);
        if (!listener) continue;
        const int now = ++holders;
        int seen = most.load();
        // The loop raises most to now unless another thread stored a value at least as high. On
        // failure, compare_exchange_weak reloads seen.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++taken;
        // holders falls before the listener is destroyed at the end of the body, so a count above
        // one can only mean two listeners alive at once.
        --holders;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(taken.load(), 0);
  struct stat st{};
  EXPECT_NE(::lstat((path + ".lock").c_str(), &st), 0);
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
}

TEST(LocalListener, ReplacesOnlyAStaleSocketOfOurs) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    int setup;  // 0 stale socket, 1 live socket without the lock, 2 regular file, 3 link to a stale socket
    int want_err;
  };
  const Case cases[] = {
      {"stale socket", 0, 0},
      {"live socket", 1, EADDRINUSE},
      {"regular file", 2, EEXIST},
      {"link", 3, EEXIST},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/s" + std::to_string(n++) + ".sock";
    Fd keep;
    // keep holds the descriptor through the check, so the live case stays listening and the stale
    // case stays bound but refuses connects.
    if (c.setup == 0 || c.setup == 1) keep = raw_bound_socket(path, c.setup == 1);
    if (c.setup == 2) std::ofstream(path) << "data";
    if (c.setup == 3) {
      keep = raw_bound_socket(path + ".target", false);
      // lstat sees a link here, so listen refuses with EEXIST even though the target is a stale
      // socket.
      ASSERT_EQ(::symlink((path + ".target").c_str(), path.c_str()), 0);
    }
    auto listener = LocalListener::listen(path);
    if (c.want_err == 0) {
      ASSERT_TRUE(listener) << std::strerror(listener.error().err);
      EXPECT_TRUE(connect_unix_socket(path));
    } else {
      ASSERT_FALSE(listener);
      EXPECT_EQ(listener.error().err, c.want_err);
      struct stat st{};
      // Every refusal must leave whatever was at the path in place.
      EXPECT_EQ(::lstat(path.c_str(), &st), 0) << "what lay there was removed";
    }
  }
}

TEST(LocalListener, AclAdmitsOneExtraUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/s.sock";
  auto listener = LocalListener::listen(path);
  ASSERT_TRUE(listener);
  // With mode 0600 and no ACL entry, another uid gets EACCES.
  EXPECT_EQ(connect_as(nobody_uid, path), EACCES);
  // The ACL tells whom the socket admits besides its owner.
  using Users = std::vector<uint32_t>;
  // socket_acl_users lists the user entries the socket admits besides its owner.
  EXPECT_EQ(socket_acl_users(path), Users{});

  auto granted = listener->set_extra_uid(nobody_uid);
  ASSERT_TRUE(granted) << std::strerror(granted.error().err);
  EXPECT_EQ(connect_as(nobody_uid, path), 0);
  // Only the granted uid gets in.
  EXPECT_EQ(connect_as(nobody_uid + 1, path), EACCES);
  EXPECT_EQ(socket_acl_users(path), Users{nobody_uid});

  // nullopt removes the entry, and access returns to the owner only.
  ASSERT_TRUE(listener->set_extra_uid(std::nullopt));
  EXPECT_EQ(connect_as(nobody_uid, path), EACCES);
  EXPECT_EQ(socket_acl_users(path), Users{});

  // Given at creation, the entry is there before the first connect.
  const std::string other = dir.path() + "/t.sock";
  auto with_acl = LocalListener::listen(other, {.mode = 0600, .extra_uid = nobody_uid});
  ASSERT_TRUE(with_acl);
  EXPECT_EQ(connect_as(nobody_uid, other), 0);
}

}  // namespace
}  // namespace vorna::platform
