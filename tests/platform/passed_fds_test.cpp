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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// Sends `bytes` on `s` with `fds` attached (none when empty); whether
// all of it went.
bool send_message(int s, std::string_view bytes, const std::vector<int>& fds) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 253)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  return ::sendmsg(s, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// A dropped connection's queue holds a Unix socket whose own queue holds,
// behind what the layout puts before it, a TCP socket with unsent bytes
// and a 60 s linger and a pipe's write end: every message of the nested
// socket is read, whatever its length and whatever control messages come
// with it, so that both are taken in hand by the dropping child and none
// is left to the kernel's release of an unread queue (which would release
// the TCP socket in the child with its linger, and the pipe behind it a
// minute later). So the pipe's reader sees its end at once, and the TCP
// socket ends in order once its bytes are through.
TEST(PassedFdsTest, EveryMessageOfANestedSocketIsTakenInHandWhateverItsLayout) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer cannot run the dropping child";
#endif
  start_drops();
  enum Layout { empty_packet_first, credentials, security_labels, beyond_one_message };
  const struct {
    const char* name;
    int type;
    Layout layout;
  } rows[] = {
      {"seqpacket, an empty packet first", SOCK_SEQPACKET, empty_packet_first},
      {"datagram, an empty datagram first", SOCK_DGRAM, empty_packet_first},
      {"stream, credentials asked for", SOCK_STREAM, credentials},
      {"seqpacket, credentials asked for", SOCK_SEQPACKET, credentials},
      {"datagram, credentials asked for", SOCK_DGRAM, credentials},
      {"stream, security labels asked for", SOCK_STREAM, security_labels},
      {"seqpacket, security labels asked for", SOCK_SEQPACKET, security_labels},
      {"datagram, security labels asked for", SOCK_DGRAM, security_labels},
      {"stream, 506 descriptors before", SOCK_STREAM, beyond_one_message},
      {"seqpacket, 506 descriptors and empty packets before", SOCK_SEQPACKET, beyond_one_message},
      {"datagram, 506 descriptors and empty datagrams before", SOCK_DGRAM, beyond_one_message},
  };
  Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(null);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::LingeringTcp tcp = testsupport::LingeringTcp::make();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd pipe_read(ends[0]), pipe_write(ends[1]);
    int nest[2];
    ASSERT_EQ(::socketpair(AF_UNIX, row.type | SOCK_CLOEXEC, 0, nest), 0);
    Fd holder(nest[0]), peer(nest[1]);
    const int one = 1;
    if (row.layout == credentials) {
      ASSERT_EQ(::setsockopt(holder.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one), 0);
    }
    if (row.layout == security_labels) {
      ASSERT_EQ(::setsockopt(holder.get(), SOL_SOCKET, SO_PASSSEC, &one, sizeof one), 0);
    }
    const bool packets = row.type != SOCK_STREAM;
    const std::vector<int> waiting = {tcp.client.get(), pipe_write.get()};
    switch (row.layout) {
      case empty_packet_first:
        ASSERT_TRUE(send_message(peer.get(), "", {}));
        ASSERT_TRUE(send_message(peer.get(), "x", waiting));
        break;
      case credentials:
      case security_labels: {
        // One message of SCM_MAX_FD descriptors, the two last: the kernel
        // puts the credentials (or the label) before them.
        std::vector<int> fds(251, null.get());
        fds.insert(fds.end(), waiting.begin(), waiting.end());
        ASSERT_TRUE(send_message(peer.get(), "x", fds));
        break;
      }
      case beyond_one_message:
        for (int i = 0; i < 2; ++i) {
          ASSERT_TRUE(send_message(peer.get(), "x", std::vector<int>(253, null.get())));
          if (packets) {
            ASSERT_TRUE(send_message(peer.get(), "", {}));
          }
        }
        ASSERT_TRUE(send_message(peer.get(), "x", {tcp.client.get()}));
        if (packets) {
          ASSERT_TRUE(send_message(peer.get(), "", {}));
        }
        ASSERT_TRUE(send_message(peer.get(), "x", {pipe_write.get()}));
        break;
    }
    tcp.client.reset();
    pipe_write.reset();
    peer.reset();
    // The nested socket goes with a connection that is closed unread.
    auto connection = make_stream_pair();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(send_descriptor(connection->second, holder, 1000ms));
    holder.reset();
    close_connection(std::move(connection->first));
    pollfd pfd{pipe_read.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 20000), 1);
    char byte = 0;
    EXPECT_EQ(::read(pipe_read.get(), &byte, 1), 0);
    EXPECT_EQ(tcp.client_end(), "end");
  }
}

}  // namespace
}  // namespace vorna::platform
