// Runs the broker in the foreground for the service tests, as the service
// manager would run vorna-service, with what a test machine lacks given on
// the command line: the policy file, the socket, the worker program and the
// one seat session (there is no logind).
//   broker_harness <policy> <socket> <worker program> <seat uid> <first back-off ms> <later back-off ms>
//                  [--reply-deadline-ms <ms>] [--stop-before-exec] [--no-seat]
// With --stop-before-exec every launched child stops itself before its exec
// (as the owner could stop it) and a launch may take 1 s. With --no-seat
// nobody is logged in at the seat (a machine reached over SSH alone).
// After the broker has stopped (and its detached closes are done, or their
// count stopped falling for 200 ms), prints "fds <at start> <at end>".
#include <dirent.h>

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
  // Connections that still held unread bytes are closed on the closer
  // thread, which nothing waits for: give it a moment before counting,
  // while the count still falls. A descriptor really left open still
  // shows, and so does each dropping child that still runs (its pidfd).
  int after = open_fds();
  for (int i = 0, still = 0; i < 200 && after > before && still < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int now = open_fds();
    still = now < after ? 0 : still + 1;
    after = now;
  }
  std::printf("fds %d %d\n", before, after);
  return code;
}
