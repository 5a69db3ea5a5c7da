// The drops when their thread cannot start: each case runs in a process of
// its own (a death test re-runs this program), whose drops have not
// started yet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <algorithm>
#include <vector>
#include <thread>

#include "platform/passed_fds.h"

namespace vorna::platform {
namespace {

using namespace std::chrono_literals;

// What stops the thread: no descriptor for its wake-up, or no task for it.
enum class Shortage { descriptors, tasks };

// Checked in the test's own process; an exit code names the check that
// failed, and stderr holds the log.
[[noreturn]] void drop_while_short_of(Shortage shortage) {
  auto fail = [](int code, const char* what) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::_Exit(code);
  };
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail(10, "socketpair");
  // A byte left unread: its socket goes to a dropping child.
  if (::write(pair[1], "x", 1) != 1) fail(11, "write");
  const int dropped = pair[0];
  rlimit saved{};
  const int which = shortage == Shortage::descriptors ? RLIMIT_NOFILE : RLIMIT_NPROC;
  if (::getrlimit(which, &saved) != 0) fail(12, "getrlimit");
  std::vector<int> fillers;
  if (shortage == Shortage::descriptors) {
    // Every slot below a limit that the drops would not raise taken: no
    // descriptor more.
    rlimit full = saved;
    full.rlim_cur = std::min<rlim_t>(saved.rlim_max, 65536);
    if (full.rlim_cur < 8192 || ::setrlimit(RLIMIT_NOFILE, &full) != 0) fail(14, "setrlimit");
    for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
    if (errno != EMFILE) fail(13, "fill");
  } else {
    // Root starts threads past any task limit: as another user, none.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) fail(15, "setresuid");
    const rlimit none{0, saved.rlim_max};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) fail(16, "setrlimit");
  }
  close_connection(Fd(dropped));
  // Backed up, and said so (the log line is matched by the test), and
  // still so when asked again: the start is tried again and fails again.
  if (!drops_backed_up()) fail(20, "not backed up while no thread can start");
  if (!drops_backed_up()) fail(21, "not backed up at the second look");
  // Kept open, unread: closed on no thread of this process.
  if (::fcntl(dropped, F_GETFD) < 0) fail(22, "closed without a thread");
  for (const int fd : fillers) ::close(fd);
  if (shortage == Shortage::tasks && ::setrlimit(which, &saved) != 0) fail(23, "restore");
  // The thread starts at the next look, and the socket is dropped.
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (drops_backed_up() || ::fcntl(dropped, F_GETFD) >= 0) {
    if (std::chrono::steady_clock::now() > end) fail(24, "never dropped once the thread could start");
    std::this_thread::sleep_for(10ms);
  }
  std::_Exit(0);
}

TEST(DropperStartTest, ADropWhoseThreadCannotStartIsBackedUpSaidAndDroppedOnceItCan) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* said = "closed connections cannot be dropped: no dropping thread";
  EXPECT_EXIT(drop_while_short_of(Shortage::descriptors), ::testing::ExitedWithCode(0), said) << "no descriptor";
  if (::geteuid() != 0) GTEST_SKIP() << "a task limit binds root alone through another user";
  EXPECT_EXIT(drop_while_short_of(Shortage::tasks), ::testing::ExitedWithCode(0), said) << "no task";
}

}  // namespace
}  // namespace vorna::platform
