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
//   orphan      start a child that leaves the process group (setsid),
//               then wait to be killed
//   brief-orphan  start a child whose own child outlives it and, once
//               orphaned, writes "orphan <pid>" to standard error and
//               ends; then wait to be killed
// Like the real worker it serves at most 7 connections at a time (its
// accept loop's slots), and a
// connection holds its slot until it closes.
//   (no file)   wait to be killed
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
#include <thread>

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

void serve(vorna::platform::Fd socket, const std::string& behaviour, const std::string& seed) {
  for (;;) {
    auto frame = vorna::transport::read_frame(socket, vorna::protocol::max_request_frame_bytes);
    if (!frame) break;
    if (behaviour == "mute") continue;
    const std::string request(reinterpret_cast<const char*>(frame->data()), frame->size());
    const bool search = request.find("\"search\"") != std::string::npos;
    if (search && behaviour == "slow") std::this_thread::sleep_for(std::chrono::seconds(2));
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
  if (behaviour != "slow" && behaviour != "mute" && behaviour != "huge") return std::atoi(behaviour.c_str());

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
    if (!got) return 0;  // the broker closed its end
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
