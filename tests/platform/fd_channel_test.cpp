/*
 * Tests handing a connection's descriptor across a channel pair: send_descriptor on one end and
 * receive_descriptor on the other, each bounded by a timeout. A receive gives an expected that
 * holds an optional: an empty optional means nothing usable came (a timeout or a skipped message),
 * and an error carries errno. The tests check that a handed descriptor is close-on-exec and keeps
 * its peer, that non-sockets are refused, and that a full channel makes sends time out.
 */
#include "platform/fd_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/local_socket.h"
#include "platform/proc_identity.h"

namespace vorna::platform {
namespace {

using namespace std::chrono_literals;

TEST(FdChannelTest, HandsAConnectionWhosePeerIsItsMaker) {
  auto channel = make_channel_pair();
  ASSERT_TRUE(channel);
  auto connection = make_stream_pair();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(send_descriptor(channel->first, connection->second, 1000ms));
  // Closing the sender's copy after the send shows that the received descriptor stands alone: the
  // write below still reaches connection->first.
  connection->second.reset();

  auto got = receive_descriptor(channel->second, 1000ms);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ(::fcntl((*got)->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  auto peer = peer_credentials(**got);
  ASSERT_TRUE(peer);
  // Both ends of the pair were made here, so the handed end's peer is this very process.
  EXPECT_EQ(peer->pid, current_pid());
  // The handed end is the other end of the pair.
  ASSERT_EQ(::write((*got)->get(), "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(connection->first.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');

  // Nothing more: a timeout; the sender's end closed: EPIPE.
  got = receive_descriptor(channel->second, 50ms);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  channel->first.reset();
  // Once the sending end is closed, the receive fails with EPIPE at once instead of timing out.
  got = receive_descriptor(channel->second, 1000ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().err, EPIPE);
}

TEST(FdChannelTest, RefusesWhatIsNotOneStreamSocket) {
  auto channel = make_channel_pair();
  ASSERT_TRUE(channel);
  // A file, and a message without a descriptor: both skipped, nothing kept.
  Fd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(send_descriptor(channel->first, file, 1000ms));
  ASSERT_EQ(::send(channel->first.get(), "z", 1, 0), 1);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto got = receive_descriptor(channel->second, 1000ms);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
  }
  // The inherited channel must be a sequenced-packet socket.
  auto stream = make_stream_pair();
  ASSERT_TRUE(stream);
  // A stream pair is a socket of the wrong type (EPROTOTYPE); /dev/null is no socket at all
  // (ENOTSOCK).
  EXPECT_EQ(adopt_inherited_channel(stream->first.get()).error().err, EPROTOTYPE);
  EXPECT_EQ(adopt_inherited_channel(file.get()).error().err, ENOTSOCK);
}

TEST(FdChannelTest, SendWaitsOnlyUntilItsTimeoutWhileNobodyTakes) {
  auto channel = make_channel_pair();
  ASSERT_TRUE(channel);
  auto connection = make_stream_pair();
  ASSERT_TRUE(connection);
  std::expected<void, SysError> sent;
  int handed = 0;
  // Sends the same descriptor up to 100,000 times with nobody receiving, until the channel is full
  // and a send fails after waiting its 200 ms.
  for (; handed < 100000; ++handed) {
    sent = send_descriptor(channel->first, connection->second, 200ms);
    if (!sent) break;
  }
  ASSERT_FALSE(sent);
  EXPECT_GT(handed, 0);
  EXPECT_EQ(sent.error().err, ETIMEDOUT);
  // The receiver gone: a failure at once, not a wait.
  channel->second.reset();
  // The timeout is 10 s, yet a closed receiver is expected to fail the send at once; either errno
  // is accepted.
  auto gone = send_descriptor(channel->first, connection->second, 10s);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().err == EPIPE || gone.error().err == ECONNRESET) << gone.error().err;
}

}  // namespace
}  // namespace vorna::platform
