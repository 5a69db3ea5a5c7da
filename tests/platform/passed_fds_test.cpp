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

// A descriptor that arrives with the bytes a server reads, or that lies
// unread in a connection it closes, never holds the reading or closing
// thread and stays in none of this process's slots; one that arrived is
// closed abortively.
TEST(PassedFdsTest, ArrivingDescriptorsAreClosedAwayFromTheReader) {
  const bool refusing = [] {
    auto pair = make_stream_pair();
    return pair && refuse_passed_descriptors(pair->first);
  }();
  for (const bool read_first : {true, false}) {
    SCOPED_TRACE(read_first ? "read" : "closed unread");
    auto pair = make_stream_pair();
    ASSERT_TRUE(pair);
    testsupport::LingeringTcp tcp = testsupport::LingeringTcp::make();
    const int fds_before = open_fds();
    // One byte with the client end attached; once our copy is dropped the
    // message holds the last reference.
    ASSERT_TRUE(send_descriptor(pair->second, tcp.client, 1000ms));
    tcp.client.reset();

    const auto started = std::chrono::steady_clock::now();
    if (read_first) {
      std::byte got[16];
      PolledSocket polled(pair->first);
      EXPECT_EQ(polled.read_some(got).bytes, 1);
    } else {
      close_connection(std::move(pair->first));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // One that arrived is reset; one inside a closed connection goes with
    // that connection, on the closer, as its linger says.
    EXPECT_EQ(tcp.client_end(), read_first ? "reset" : "end");
    // Our copy of the client end is gone, and so is the closed end; what
    // the message carried is in no slot of ours once the closer has had it.
    const int expected = fds_before - (read_first ? 1 : 2);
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
