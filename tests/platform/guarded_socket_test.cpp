// A guarded stream's state after one exchange: whether the connection may
// carry the next, and that a second reader of a socket the first left
// peeking never waits on it again and again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "platform/fd_channel.h"
#include "platform/local_socket.h"
#include "platform/passed_fds.h"

namespace vorna::platform {
namespace {

using namespace std::chrono_literals;

// Sends `bytes`, the last one with a descriptor of /dev/null attached when
// asked, or as an out-of-band byte.
enum class Last { plain, descriptor, out_of_band };
void send_ending(const Fd& to, const std::string& bytes, Last last) {
  ASSERT_EQ(::send(to.get(), bytes.data(), bytes.size() - 1, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size() - 1));
  if (last == Last::out_of_band) {
    ASSERT_EQ(::send(to.get(), bytes.data() + bytes.size() - 1, 1, MSG_NOSIGNAL | MSG_OOB), 1);
    return;
  }
  iovec iov{const_cast<char*>(bytes.data() + bytes.size() - 1), 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (last == Last::descriptor) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int raw = null.get();
    std::memcpy(CMSG_DATA(c), &raw, sizeof raw);
  }
  ASSERT_EQ(::sendmsg(to.get(), &msg, MSG_NOSIGNAL), 1);
}

// Reads up to `want` bytes, waiting at most a second for each step.
std::string read_up_to(GuardedSocket& stream, size_t want) {
  std::string got;
  std::byte buf[64];
  while (got.size() < want) {
    const IoStep step = stream.read_some(std::span(buf).first(std::min(sizeof buf, want - got.size())));
    if (step.bytes == 0) break;
    if (step.bytes < 0) {
      if (step.err != EAGAIN) break;
      auto ready = stream.wait_ready(Ready::read, 1000ms);
      if (!ready || !*ready) break;
      continue;
    }
    got.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(step.bytes));
  }
  return got;
}

// One reply of ten bytes read whole, and what was sent with it or after.
TEST(GuardedSocketTest, AConnectionIsDrainedOnlyWhenItsPeerSentPlainBytesAndAllWereRead) {
  const struct {
    const char* name;
    Last last;
    std::string after;  // sent after the reply
    bool sent_more_than_bytes, drained;
  } rows[] = {
      {"plain reply", Last::plain, "", false, true},
      {"a byte after the reply", Last::plain, "x", false, false},
      {"a descriptor on the last byte", Last::descriptor, "", true, false},
      {"a descriptor, then more bytes", Last::descriptor, "next", true, false},
      {"an out-of-band last byte", Last::out_of_band, "", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto pair = make_stream_pair();
    ASSERT_TRUE(pair);
    ASSERT_TRUE(read_urgent_in_line(pair->first));
    GuardedSocket stream(pair->first);
    ASSERT_NO_FATAL_FAILURE(send_ending(pair->second, "0123456789", row.last));
    if (!row.after.empty()) {
      ASSERT_EQ(::send(pair->second.get(), row.after.data(), row.after.size(), 0),
                static_cast<ssize_t>(row.after.size()));
    }
    const std::string got = read_up_to(stream, 10);
    // Either the whole reply, or up to the out-of-band byte.
    EXPECT_EQ(got, row.last == Last::out_of_band ? "012345678" : "0123456789");
    EXPECT_EQ(stream.sent_more_than_bytes(), row.sent_more_than_bytes);
    EXPECT_EQ(stream.drained(), row.drained);
    close_connection(std::move(pair->first));
  }
}

// A second reader of a socket that the first left peeking, with nothing
// sent since: its read ends at once rather than reporting "nothing yet",
// which the socket, readable with the unread reply, would answer with a
// wake-up again and again.
TEST(GuardedSocketTest, AReaderOfASocketLeftPeekingEndsInsteadOfWaitingAgainAndAgain) {
  auto pair = make_stream_pair();
  ASSERT_TRUE(pair);
  ASSERT_TRUE(read_urgent_in_line(pair->first));
  {
    GuardedSocket first(pair->first);
    ASSERT_NO_FATAL_FAILURE(send_ending(pair->second, "0123456789", Last::descriptor));
    ASSERT_EQ(read_up_to(first, 10), "0123456789");
    ASSERT_TRUE(first.sent_more_than_bytes());
  }
  GuardedSocket second(pair->first);
  std::byte buf[16];
  int wake_ups = 0;
  IoStep step = second.read_some(buf);
  while (step.bytes < 0 && step.err == EAGAIN && wake_ups < 100) {
    auto ready = second.wait_ready(Ready::read, 1000ms);
    ASSERT_TRUE(ready);
    ++wake_ups;
    step = second.read_some(buf);
  }
  EXPECT_EQ(step.bytes, 0) << step.err;
  EXPECT_EQ(wake_ups, 0);
  EXPECT_TRUE(second.sent_more_than_bytes());
  EXPECT_FALSE(second.drained());
  close_connection(std::move(pair->first));
}

}  // namespace
}  // namespace vorna::platform
