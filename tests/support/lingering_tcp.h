// tests/support/lingering_tcp.h: a descriptor whose close waits: a TCP
// connection over loopback whose client end holds unsent bytes (the server
// reads nothing) and a linger of 60 s. Closing the last reference to
// `client` the ordinary way waits out that minute.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/fd.h"

namespace vorna::testsupport {

struct LingeringTcp {
  platform::Fd listener, server, client;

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
      if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // more bytes are on their way, or nothing yet
    }
    return "open";
  }
};

}  // namespace vorna::testsupport
