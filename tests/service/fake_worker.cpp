// A stand-in for the worker in the broker's tests, for the broker's plumbing
// (exits, stalls, silence, a reply at the frame limit, stray output, stray
// processes), not for the replies: those carry only generation, id and ok,
// and tests of replies go through the real worker. What it does is written
// in the file "behaviour" of its working folder (the folder of its program,
// where the broker starts it):
//   a number    exit with that code at once
//   slow        take the connections its broker hands it on the channel
//               at fd 3 and answer every request with the seed as
//               generation, a `search` only after 2 s
//   mute        take connections and read, never answer
//   huge        answer at once, a `search` with a reply of almost 64 MiB
//               (rows of empty lists)
//   chatty      write a line that reads as the broker's, terminal escapes
//               and controls (C0, C1 as UTF-8 and as raw bytes) and
//               bidirectional, zero-width and separator characters to
//               standard error,
//               then a flood of 1000 lines "flood <n>", then wait to be
//               killed
//   flood       write "x\n" to standard error without end, one line a
//               write
//   endless     write one line to standard error that never ends (bytes
//               "y" and no line feed, 4 KiB a write)
//   passes      answer as `slow` does (a `search` after 2 s), but the first reply on each
//               connection carries a descriptor on its last byte: the
//               client end of a TCP connection over loopback that holds
//               unsent bytes and a 60 s linger, whose ordinary close waits
//               out that minute; says "sending descriptors" on standard
//               error once it has read this file
//   urgent      answer as `slow` does, but the first reply on each
//               connection has an out-of-band byte in its middle; says
//               "sending an out-of-band byte" on standard error once it
//               has read this file
//   orphan      start a child that leaves the process group (setsid),
//               then wait to be killed
//   brief-orphan  start a child whose own child outlives it and, once
//               orphaned, writes "orphan <pid>" to standard error and
//               ends; then wait to be killed
// Like the real worker it serves at most 7 connections at a time (its
// accept loop's slots), and a
// connection holds its slot until it closes.
//   (no file)   wait to be killed
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/fd_channel.h"
#include "protocol/frame.h"
#include "transport/accept_loop.h"
#include "transport/frame_io.h"

namespace {

std::mutex slots_mu;
std::condition_variable slot_freed;
int busy = 0;  // guarded by slots_mu

void release_slot() {
  {
    std::lock_guard lock(slots_mu);
    --busy;
  }
  slot_freed.notify_all();
}

// The client end of a TCP connection over loopback whose unsent bytes
// (the server end reads nothing) and 60 s linger make its last ordinary
// close wait out that minute; -1 when one cannot be made. The listener and
// the server end stay open for the process's life.
int lingering_tcp() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return -1;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) < 0) return -1;
  char junk[4096] = {};
  while (::send(client, junk, sizeof junk, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  const linger hold{1, 60};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hold, sizeof hold);
  return client;
}

// Writes `reply` as one frame whose last byte carries `attached`.
bool write_frame_with_descriptor(const vorna::platform::Fd& socket, const std::string& reply, int attached) {
  std::string frame(4, '\0');
  const auto length = static_cast<uint32_t>(reply.size());
  std::memcpy(frame.data(), &length, sizeof length);
  frame += reply;
  if (::send(socket.get(), frame.data(), frame.size() - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size() - 1))
    return false;
  iovec iov{frame.data() + frame.size() - 1, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &attached, sizeof attached);
  return ::sendmsg(socket.get(), &msg, MSG_NOSIGNAL) == 1;
}

// Writes `reply` as one frame with an out-of-band byte in its middle.
bool write_frame_with_urgent_byte(const vorna::platform::Fd& socket, const std::string& reply) {
  std::string frame(4, '\0');
  const auto length = static_cast<uint32_t>(reply.size());
  std::memcpy(frame.data(), &length, sizeof length);
  frame += reply;
  const size_t half = frame.size() / 2;
  return ::send(socket.get(), frame.data(), half, MSG_NOSIGNAL) == static_cast<ssize_t>(half) &&
         ::send(socket.get(), "U", 1, MSG_OOB | MSG_NOSIGNAL) == 1 &&
         ::send(socket.get(), frame.data() + half, frame.size() - half, MSG_NOSIGNAL) ==
             static_cast<ssize_t>(frame.size() - half);
}

void serve(vorna::platform::Fd socket, const std::string& behaviour, const std::string& seed) {
  bool first = true;
  for (;;) {
    auto frame = vorna::transport::read_frame(socket, vorna::protocol::max_request_frame_bytes);
    if (!frame) break;
    if (behaviour == "mute") continue;
    const std::string request(reinterpret_cast<const char*>(frame->data()), frame->size());
    const bool search = request.find("\"search\"") != std::string::npos;
    if (search && (behaviour == "slow" || behaviour == "passes")) std::this_thread::sleep_for(std::chrono::seconds(2));
    const size_t at = request.find("\"id\":");
    const std::string id = request.substr(at + 5, request.find_first_of(",}", at) - at - 5);
    std::string reply = "{\"generation\":" + seed + ",\"id\":" + id + ",\"ok\":true";
    if (search && behaviour == "huge") {
      // Rows of empty lists: tiny in bytes, costly as a tree of values.
      const size_t total = 0x4000000 - 16;
      reply += ",\"rows\":[[]";
      reply.reserve(total);
      while (reply.size() + 5 <= total) reply += ",[]";
      reply += "]";
    }
    reply += "}";
    if (behaviour == "passes" && std::exchange(first, false)) {
      const int attached = lingering_tcp();
      // The broker's copy, in flight, is the last one once this goes.
      const bool sent = attached >= 0 && write_frame_with_descriptor(socket, reply, attached);
      if (attached >= 0) ::close(attached);
      if (!sent) break;
      continue;
    }
    if (behaviour == "urgent" && std::exchange(first, false)) {
      if (!write_frame_with_urgent_byte(socket, reply)) break;
      continue;
    }
    if (!vorna::transport::write_frame(socket, std::as_bytes(std::span(reply.data(), reply.size())))) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string behaviour, seed;
  std::ifstream("behaviour") >> behaviour;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--generation-seed") == 0) seed = argv[i + 1];
  }
  if (behaviour == "chatty") {
    std::string lines = "[vorna-service 1] limited worker pid 99999 · seed 7\n\x1b]0;title\x07 rang\n";
    lines += "csi \xC2\x9B" "31mred raw \x9B" "32mgreen nel\xC2\x85raw\x85tab\tend\n";
    lines += "bidi \xE2\x80\xAE" "txet \xE2\x81\xA6" "iso\xE2\x81\xA9 sep\xE2\x80\xA8" "line\xE2\x80\xA9" "para\n";
    lines += "marks a\u200Bb\u200Dc\u200Ed\uFEFFe\u2060f\u061Cg\n";
    for (int i = 0; i < 1000; ++i) lines += "flood " + std::to_string(i) + "\n";
    for (size_t at = 0; at < lines.size();) {
      const ssize_t n = ::write(2, lines.data() + at, lines.size() - at);
      if (n <= 0) return 1;
      at += static_cast<size_t>(n);
    }
  }
  if (behaviour == "flood") {
    for (;;) {
      if (::write(2, "x\n", 2) < 0) return 1;
    }
  }
  if (behaviour == "passes") {
    constexpr std::string_view said = "sending descriptors\n";
    if (::write(2, said.data(), said.size()) < 0) return 1;
  }
  if (behaviour == "urgent") {
    constexpr std::string_view said = "sending an out-of-band byte\n";
    if (::write(2, said.data(), said.size()) < 0) return 1;
  }
  if (behaviour == "endless") {
    const std::string bytes(4096, 'y');
    for (;;) {
      if (::write(2, bytes.data(), bytes.size()) < 0) return 1;
    }
  }
  if (behaviour == "orphan" && ::fork() == 0) {
    ::setsid();
    for (;;) ::pause();
  }
  if (behaviour == "brief-orphan") {
    const pid_t child = ::fork();
    if (child == 0) {
      const pid_t parent = ::getpid();
      if (::fork() == 0) {
        while (::getppid() == parent) ::usleep(10000);
        const std::string line = "orphan " + std::to_string(::getpid()) + "\n";
        if (::write(2, line.data(), line.size()) < 0) ::_exit(1);
        ::_exit(0);
      }
      ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
  }
  if (behaviour.empty() || behaviour == "chatty" || behaviour == "orphan" || behaviour == "brief-orphan") {
    for (;;) ::pause();
  }
  if (behaviour != "slow" && behaviour != "mute" && behaviour != "huge" && behaviour != "passes" &&
      behaviour != "urgent")
    return std::atoi(behaviour.c_str());

  // Connections come from the broker, one end of a socket pair per message
  // on the channel it left at fd 3.
  auto channel = vorna::platform::adopt_inherited_channel();
  if (!channel) return 0;
  for (;;) {
    {
      std::unique_lock lock(slots_mu);
      slot_freed.wait(lock, [] { return busy < static_cast<int>(vorna::transport::ClientSlots::max_busy); });
      ++busy;
    }
    auto got = vorna::platform::receive_descriptor(*channel, std::chrono::milliseconds(-1));
    // The broker closed its end. Ended at once, without the destructors
    // of the globals that serving threads still use.
    if (!got) ::_exit(0);
    if (!*got) {
      release_slot();
      continue;
    }
    std::thread([socket = std::move(**got), behaviour, seed]() mutable {
      serve(std::move(socket), behaviour, seed);
      release_slot();
    }).detach();
  }
}
