#include "platform/passed_fds.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/fd_channel.h"
#include "platform/local_socket.h"
#include "tests/support/lingering_tcp.h"

namespace vorna::platform {
namespace {

using namespace std::chrono_literals;

int open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  int n = 0;
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n - 1;
}

// A descriptor that arrives with the bytes a server reads never enters its
// table: the bytes are served, the socket then reads as ended, and what it
// holds is dropped when it is closed, where nothing waits, so that a drop
// that waits (a TCP socket with a linger and unsent data that its server
// does not read) holds up neither the closing thread nor later drops.
TEST(PassedFdsTest, ArrivingDescriptorsNeverEnterTheTableAndTheirDropsHoldNothing) {
#if defined(__SANITIZE_THREAD__)
  // That build drops on a thread, which waits out a nested socket's linger.
  GTEST_SKIP() << "the thread sanitizer cannot run the dropping child";
#endif
  start_drops();  // its own descriptor is there from the start
  const bool refusing = [] {
    auto pair = make_stream_pair();
    return pair && refuse_passed_descriptors(pair->first);
  }();
  for (const bool read_first : {true, false}) {
    SCOPED_TRACE(read_first ? "read" : "closed unread");
    auto lingering = make_stream_pair();
    auto plain = make_stream_pair();
    ASSERT_TRUE(lingering && plain);
    testsupport::LingeringTcp tcp = testsupport::LingeringTcp::make();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd pipe_read(ends[0]), pipe_write(ends[1]);
    const int fds_before = open_fds();
    // One byte with the client end attached, then one with the pipe's
    // write end; once our copies are dropped the messages hold the last
    // references.
    ASSERT_TRUE(send_descriptor(lingering->second, tcp.client, 1000ms));
    ASSERT_TRUE(send_descriptor(plain->second, pipe_write, 1000ms));
    tcp.client.reset();
    pipe_write.reset();

    const auto started = std::chrono::steady_clock::now();
    if (read_first) {
      std::byte got[16];
      ASSERT_TRUE(read_urgent_in_line(lingering->first));
      GuardedSocket polled(lingering->first);
      EXPECT_EQ(polled.read_some(got).bytes, 1);
      // Nothing more was sent: the stream has ended for the reader.
      EXPECT_EQ(polled.read_some(got).bytes, 0);
      EXPECT_EQ(open_fds(), fds_before - 2);
    }
    close_connection(std::move(lingering->first));
    close_connection(std::move(plain->first));
    // Closing waited out no linger (60 s): the line sits far from both that
    // and the few milliseconds it takes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    // The pipe's write end is dropped while the TCP socket's drop would
    // still wait out its linger.
    pollfd pfd{pipe_read.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 5000), 1);
    char byte = 0;
    EXPECT_EQ(::read(pipe_read.get(), &byte, 1), 0);
    // The TCP socket was released without its linger: it ends once its
    // bytes are through.
    EXPECT_EQ(tcp.client_end(), "end");
    // Our copies and the two closed ends are gone.
    const int expected = fds_before - 4;
    for (int i = 0; i < 500 && open_fds() != expected; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(open_fds(), expected);
  }

  // Where the kernel refuses them, the sender is told and nothing arrives.
  if (!refusing) GTEST_SKIP() << "this kernel cannot refuse passed descriptors";
  auto pair = make_stream_pair();
  ASSERT_TRUE(pair);
  ASSERT_TRUE(refuse_passed_descriptors(pair->first));
  Fd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto sent = send_descriptor(pair->second, file, 1000ms);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().err, EPERM);
}

}  // namespace
}  // namespace vorna::platform
