// A stand-in for the worker in the broker's tests. What it does is written
// in the file "behaviour" of its working folder (the folder of its program,
// where the broker starts it):
//   a number    exit with that code at once
//   slow        listen on its private socket and answer every request
//               with the seed as generation, a `search` only after 2 s
//   mute        listen and read, never answer
//   chatty      write a line that reads as the broker's (and a terminal
//               escape) to standard error, then wait to be killed
//   orphan      start a child that leaves the process group (setsid),
//               then wait to be killed
//   (no file)   wait to be killed
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

bool full(int fd, char* p, size_t n, bool reading) {
  while (n > 0) {
    const ssize_t r = reading ? ::read(fd, p, n) : ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void serve(int fd, const std::string& behaviour, const std::string& seed) {
  for (;;) {
    uint32_t len = 0;
    if (!full(fd, reinterpret_cast<char*>(&len), 4, true)) break;
    std::string request(len, '\0');
    if (!full(fd, request.data(), len, true)) break;
    if (behaviour == "mute") continue;
    if (request.find("\"search\"") != std::string::npos) std::this_thread::sleep_for(std::chrono::seconds(2));
    const size_t at = request.find("\"id\":");
    const std::string id = request.substr(at + 5, request.find_first_of(",}", at) - at - 5);
    const std::string reply = "{\"generation\":" + seed + ",\"id\":" + id + ",\"ok\":true}";
    const uint32_t n = static_cast<uint32_t>(reply.size());
    std::string frame(reinterpret_cast<const char*>(&n), 4);
    frame += reply;
    if (!full(fd, frame.data(), frame.size(), false)) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string behaviour, suffix, seed;
  std::ifstream("behaviour") >> behaviour;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--pipe-suffix") == 0) suffix = argv[i + 1];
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
  if (behaviour != "slow" && behaviour != "mute") return std::atoi(behaviour.c_str());

  // Where the broker looks for a worker without XDG_RUNTIME_DIR.
  const std::string dir = "/tmp/vornafile-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  const std::string path = dir + "/vornafile-engine-" + suffix + ".sock";
  ::unlink(path.c_str());
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 8) != 0) return 1;
  for (;;) {
    const int c = ::accept(s, nullptr, nullptr);
    if (c >= 0) std::thread(serve, c, behaviour, seed).detach();
  }
}
