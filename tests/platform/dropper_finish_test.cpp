// The stop's hand-over of the drops that wait: each case runs in a process
// of its own (a death test re-runs this program), since the stop changes
// the drops for the rest of the process.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "platform/passed_fds.h"

namespace vorna::platform {
namespace {

using namespace std::chrono_literals;

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sends `signal` to each of this process's dropping children (they bear
// the dropping thread's name).
void signal_dropping_children(int signal) {
  DIR* tasks = ::opendir("/proc/self/task");
  while (dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
    for (pid_t child; list >> child;)
      if (read_all("/proc/" + std::to_string(child) + "/comm") == "vorna-dropper\n") ::kill(child, signal);
  }
  ::closedir(tasks);
}

// How many of `inodes` this process's table still holds.
size_t still_open(const std::set<ino_t>& inodes) {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir)) {
    struct stat st{};
    if (e->d_name[0] != '.' && ::fstatat(dirfd(dir), e->d_name, &st, 0) == 0) n += inodes.count(st.st_ino);
  }
  ::closedir(dir);
  return n;
}

// How a stop's hand-over ends.
enum class Ending {
  handed_over,  // every drop handed over
  stalled,      // given up on after the stall, drops left
  capped,       // cut off at the limit while it went on, drops left
};

// `drops` connections, each closed with a byte unread, wait while no child
// can start (another user's task limit of none); then the limit is lifted
// and the stop hands them over, while the dropping children are stopped
// for `paused` at a time and let run for 5 ms between. A child held up
// for less than the stall goes on: the stop waits for it, through as many
// pauses as it takes, and returns with every drop handed over, or at its
// limit with some handed over and the rest still waiting. One held up for
// longer is given up on after the stall: the stop returns long before its
// limit, with drops still waiting.
[[noreturn]] void stop_while_children_are_held_up(int drops, std::chrono::milliseconds paused,
                                                  std::chrono::milliseconds stall,
                                                  std::chrono::milliseconds limit, Ending ending) {
  auto fail = [](int code, const char* what) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::_Exit(code);
  };
  start_drops();
  std::atomic<bool> going{false}, stopping{false};
  // Once the stop begins, each child is stopped as soon as it is seen, for
  // `paused`, then all run for a few milliseconds. Started before the task
  // limit, which would refuse it.
  std::thread holding_up([&] {
    while (!going.load() && !stopping.load()) std::this_thread::sleep_for(1ms);
    while (!stopping.load()) {
      const auto until = std::chrono::steady_clock::now() + paused;
      while (!stopping.load() && std::chrono::steady_clock::now() < until) {
        signal_dropping_children(SIGSTOP);
        std::this_thread::sleep_for(1ms);
      }
      signal_dropping_children(SIGCONT);
      std::this_thread::sleep_for(5ms);
    }
    signal_dropping_children(SIGCONT);
  });
  rlimit saved{};
  if (::getrlimit(RLIMIT_NPROC, &saved) != 0) fail(10, "getrlimit");
  if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) fail(11, "setresuid");
  const rlimit none{0, saved.rlim_max};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) fail(12, "setrlimit");
  std::set<ino_t> dropped;
  for (int i = 0; i < drops; ++i) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail(13, "socketpair");
    if (::write(pair[1], "x", 1) != 1) fail(14, "write");
    ::close(pair[1]);
    struct stat st{};
    if (::fstat(pair[0], &st) != 0) fail(15, "fstat");
    dropped.insert(st.st_ino);
    close_connection(Fd(pair[0]));
  }
  // Backed up once the dropping thread has tried a child and failed.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!drops_backed_up()) {
    if (std::chrono::steady_clock::now() > end) fail(20, "not backed up while no child can start");
    std::this_thread::sleep_for(10ms);
  }
  if (still_open(dropped) != dropped.size()) fail(21, "dropped while no child can start");

  if (::setrlimit(RLIMIT_NPROC, &saved) != 0) fail(22, "restore");
  going.store(true);
  const auto started = std::chrono::steady_clock::now();
  finish_drops(stall, limit);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const size_t left = still_open(dropped);
  stopping.store(true);
  holding_up.join();
  std::fprintf(stderr, "left: %zu of %d, after %lld ms\n", left, drops, static_cast<long long>(took.count()));
  switch (ending) {
    case Ending::handed_over:
      if (left != 0) fail(30, "drops left in the table while the hand-over went on");
      break;
    case Ending::stalled:
      if (left == 0) fail(31, "every drop handed over by a child held up past the stall");
      // The guard is the limit's: a stop that waits on a child that takes
      // no step waits a stall or so, never its whole limit.
      if (took > 30s) fail(32, "held by a child that took no step");
      break;
    case Ending::capped:
      // Cut off while it went on: drops still in the table, and the stop
      // back at its limit, long before the stall (one that waited on past
      // the limit would hand every drop over, or wait out a stall at the
      // end). How many were handed over first is the machine's business: a
      // busy one may give the stop's child no time before the limit.
      if (left == 0) fail(33, "every drop handed over: the stop waited past its limit");
      if (took >= stall) fail(34, "the stop waited a stall past its limit");
      break;
  }
  std::_Exit(0);
}

TEST(DropperFinishTest, TheStopWaitsForAHandOverThatGoesOnAndNotForOneThatStops) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer cannot run the dropping child";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "a task limit binds root alone through another user";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 1,000 drops are more than the stop's child takes in hand in the few
  // milliseconds it runs between pauses of 300 ms: the hand-over spans
  // several pauses (ten or more, 3 s here), each far shorter than the
  // stall (a busy machine may give the child no time in a window or two).
  EXPECT_EXIT(stop_while_children_are_held_up(1000, 300ms, 3s, 60s, Ending::handed_over),
              ::testing::ExitedWithCode(0), "left: 0 of 1000,")
      << "a hand-over held up now and then";
  // Held up for 10 s at a time: past the stall of 500 ms, the stop gives up.
  // The stop's child runs free until it is first seen, which on a busy
  // machine may take a few hundred milliseconds: 4,000 drops are more than
  // it takes in that time (600 were not, under the address sanitizer).
  EXPECT_EXIT(stop_while_children_are_held_up(4000, 10s, 500ms, 60s, Ending::stalled),
              ::testing::ExitedWithCode(0), "left: ")
      << "a hand-over that stopped";
  // Held up for 300 ms at a time, each step far within the stall of 20 s,
  // with 4,000 drops, several times what the child takes in the few
  // milliseconds it runs in each of the four or so windows a limit of 1 s
  // leaves it (300-600 on a quiet or a busy machine): the stop returns at
  // its limit with drops still waiting.
  EXPECT_EXIT(stop_while_children_are_held_up(4000, 300ms, 20s, 1s, Ending::capped),
              ::testing::ExitedWithCode(0), "left: ")
      << "a hand-over that goes on past the limit";
}

}  // namespace
}  // namespace vorna::platform
