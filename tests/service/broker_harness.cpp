// Runs the broker in the foreground for the service tests, as the service
// manager would run vorna-service, with what a test machine lacks given on
// the command line: the policy file, the socket, the worker program and the
// one seat session (there is no logind).
//   broker_harness <policy> <socket> <worker program> <seat uid> <first back-off ms> <later back-off ms>
//                  [--reply-deadline-ms <ms>] [--stop-before-exec] [--no-seat]
// With --stop-before-exec every launched child stops itself before its exec
// (as the owner could stop it) and a launch may take 1 s. With --no-seat
// nobody is logged in at the seat (a machine reached over SSH alone).
// After the broker has stopped, and each of its dropping children has ended
// (its pidfd closed as it is reaped) or waits where it may wait for good,
// prints "fds <at start> <at end>".
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/passed_fds.h"
#include "service/broker/broker.h"

namespace {

class OneSeat final : public vorna::platform::SessionSource {
 public:
  explicit OneSeat(std::optional<uint32_t> uid) : uid_(uid) {}
  std::expected<std::vector<vorna::platform::SeatSession>, vorna::platform::SysError> active_seat_sessions(
      std::optional<uint32_t>) override {
    if (!uid_) return std::vector<vorna::platform::SeatSession>{};
    return std::vector<vorna::platform::SeatSession>{{"seat-test", *uid_}};
  }

 private:
  std::optional<uint32_t> uid_;
};

int open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  int n = 0;
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n - 1;  // the listing's own fd
}

// What `path` holds; empty where it cannot be read (a kernel stack without
// CAP_SYS_ADMIN, in the unit's sandbox).
std::string read_all(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// How many pidfds this process holds: one for each dropping child, closed
// as it is reaped.
int pidfds_open() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir)) {
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    n += ::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target) == "anon_inode:[pidfd]";
  }
  ::closedir(dir);
  return n;
}

// Whether the dropping children have settled: each of this process's
// dropping children (they bear the dropping thread's name) has been reaped
// and its pidfd closed, or waits uninterruptibly or in a FUSE call, where
// a drop may wait for good.
bool dropping_children_settled() {
  int running = 0, waiting = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  while (dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string list = read_all(std::string("/proc/self/task/") + task->d_name + "/children");
    const char* at = list.c_str();
    char* next = nullptr;
    for (long child; (child = std::strtol(at, &next, 10)) > 0; at = next) {
      const std::string proc = "/proc/" + std::to_string(child);
      const std::string stat = read_all(proc + "/stat");
      const size_t end = stat.rfind(") ");
      const char state = end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
      if (state == 0 || read_all(proc + "/comm") != "vorna-dropper\n") continue;
      if (state == 'D' || read_all(proc + "/stack").find(" fuse_") != std::string::npos) {
        ++waiting;
      } else {
        ++running;
      }
    }
  }
  ::closedir(tasks);
  return running == 0 && pidfds_open() <= waiting;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) return 2;
  vorna::service::BrokerOptions options;
  options.policy_path = argv[1];
  options.socket_path = argv[2];
  std::optional<uint32_t> seat = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  options.timings.first_backoff = std::chrono::milliseconds(std::strtoul(argv[5], nullptr, 10));
  options.timings.later_backoff = std::chrono::milliseconds(std::strtoul(argv[6], nullptr, 10));
  for (int i = 7; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--reply-deadline-ms" && i + 1 < argc) {
      options.timings.reply_deadline = std::chrono::milliseconds(std::strtoul(argv[++i], nullptr, 10));
    } else if (option == "--stop-before-exec") {
      options.timings.stop_launches_before_exec = true;
      options.timings.launch_deadline = std::chrono::milliseconds(1000);
    } else if (option == "--no-seat") {
      seat.reset();
    } else {
      return 2;
    }
  }
  options.sessions = std::make_shared<OneSeat>(seat);
  // The drops' thread keeps one descriptor of its own for the process's
  // life: counted before.
  vorna::platform::start_drops();
  const int before = open_fds();
  const int code = vorna::service::run_broker(options, argv[3]);
  // The dropping children end on their own once the stop has handed them
  // what waited: counted once each has ended and been reaped (its pidfd
  // closed), or waits where it may wait for good, whose pidfd still shows.
  // So does a descriptor really left open, once 4 s have passed.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (!dropping_children_settled() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int after = open_fds();
  std::printf("fds %d %d\n", before, after);
  return code;
}
