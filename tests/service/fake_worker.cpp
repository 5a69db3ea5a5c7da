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
//   chatty      write a line that reads as the broker's (and a terminal
//               escape) to standard error, then wait to be killed
//   orphan      start a child that leaves the process group (setsid),
//               then wait to be killed
//   (no file)   wait to be killed
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <string>
#include <thread>

#include "platform/fd_channel.h"
#include "protocol/frame.h"
#include "transport/frame_io.h"

namespace {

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
    const std::string lines = "[vorna-service 1] limited worker pid 99999 · seed 7\n\x1b]0;title\x07 rang\n";
    if (::write(2, lines.data(), lines.size()) < 0) return 1;
  }
  if (behaviour == "orphan" && ::fork() == 0) {
    ::setsid();
    for (;;) ::pause();
  }
  if (behaviour.empty() || behaviour == "chatty" || behaviour == "orphan") {
    for (;;) ::pause();
  }
  if (behaviour != "slow" && behaviour != "mute" && behaviour != "huge") return std::atoi(behaviour.c_str());

  // Connections come from the broker, one end of a socket pair per message
  // on the channel it left at fd 3.
  auto channel = vorna::platform::adopt_inherited_channel();
  if (!channel) return 0;
  for (;;) {
    auto got = vorna::platform::receive_descriptor(*channel, std::chrono::milliseconds(-1));
    if (!got) return 0;  // the broker closed its end
    if (!*got) continue;
    std::thread(serve, std::move(**got), behaviour, seed).detach();
  }
}
