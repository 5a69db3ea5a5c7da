#include "platform/passed_fds.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/fd_channel.h"
#include "platform/local_socket.h"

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

// A TCP connection over loopback whose client end holds unsent bytes (the
// server reads nothing) and a linger of 60 s: closing the last reference
// to `client` the ordinary way waits out that minute.
struct LingeringTcp {
  Fd listener, server, client;

  static LingeringTcp make() {
    LingeringTcp t;
    t.listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    ::setsockopt(t.listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(t.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(t.listener.get(), 1), 0);
    EXPECT_EQ(::getsockname(t.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    t.client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::setsockopt(t.client.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    EXPECT_EQ(::connect(t.client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    t.server.reset(::accept4(t.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const std::array<char, 4096> junk{};
    while (::send(t.client.get(), junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    const linger hold{1, 60};
    EXPECT_EQ(::setsockopt(t.client.get(), SOL_SOCKET, SO_LINGER, &hold, sizeof hold), 0);
    return t;
  }

  // How the server end sees the client end go, reading what arrives:
  // "reset" (an abortive close), "end" (an orderly one, once the unsent
  // bytes are through) or "open" (not within 5 s).
  [[nodiscard]] std::string client_end() const {
    char buf[65536];
    for (int i = 0; i < 500; ++i) {
      const ssize_t n = ::recv(server.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == ECONNRESET) return "reset";
      if (n == 0) return "end";
      if (n < 0) std::this_thread::sleep_for(10ms);  // more bytes are on their way, or nothing yet
    }
    return "open";
  }
};

// Sends one byte with `fd` attached; the caller then drops its own copy,
// so the message holds the last reference.
bool send_with(const Fd& socket, const Fd& fd) { return send_descriptor(socket, fd, 1000ms).has_value(); }

// A descriptor that arrives with the bytes a server reads, or that lies
// unread in a connection it closes, never holds the reading or closing
// thread, is closed abortively, and stays in none of this process's slots.
TEST(PassedFdsTest, ArrivingDescriptorsAreClosedAwayFromTheReader) {
  const bool refusing = [] {
    auto pair = make_stream_pair();
    return pair && refuse_passed_descriptors(pair->first).value_or(false);
  }();
  for (const bool read_first : {true, false}) {
    SCOPED_TRACE(read_first ? "read" : "closed unread");
    auto pair = make_stream_pair();
    ASSERT_TRUE(pair);
    LingeringTcp tcp = LingeringTcp::make();
    const int fds_before = open_fds();
    ASSERT_TRUE(send_with(pair->second, tcp.client));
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
  ASSERT_EQ(refuse_passed_descriptors(pair->first), true);
  Fd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto sent = send_descriptor(pair->second, file, 1000ms);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().err, EPERM);
}

}  // namespace
}  // namespace vorna::platform
