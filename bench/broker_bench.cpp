// bench/broker_bench.cpp: the cost of the broker. Requests per second and
// p99 latency of 64 clients through the broker (and its worker) against the
// development console server, both serving the same index (every drive of
// this machine, collected as the same user); then the time from killing the
// worker to a new worker whose first collection is done, as the broker's
// clients see it.
//
//   broker_bench [--seconds S]     (root: it makes a user and runs the broker)
// Needs the build's broker_harness and the test copy of vorna-service.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/test_user.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The number of client threads in measure, each holding its own connection.
constexpr int clients = 64;

// strncpy keeps one byte for the terminator, so a path longer than sun_path minus one is cut
// short; on a failed connect the socket is closed and -1 returned.
int connect_to(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// read and write may move fewer bytes than asked, so this loops until all n are done; a zero
// return (end of stream) or an error gives false.
bool full(int fd, char* p, size_t n, bool reading) {
  while (n > 0) {
    const ssize_t r = reading ? ::read(fd, p, n) : ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One request and its reply on a connection; empty on failure.
std::string exchange(int fd, const std::string& request) {
  // A frame is a 4-byte length in host byte order followed by the body: a 26-byte request goes out
  // as 30 bytes, and the reply is read back with the same framing.
  std::string frame(4, '\0');
  const uint32_t n = static_cast<uint32_t>(request.size());
  std::memcpy(frame.data(), &n, 4);
  frame += request;
  if (!full(fd, frame.data(), frame.size(), false)) return {};
  uint32_t len = 0;
  if (!full(fd, reinterpret_cast<char*>(&len), 4, true)) return {};
  std::string reply(len, '\0');
  if (!full(fd, reply.data(), len, true)) return {};
  return reply;
}

struct Figures {
  double rps = 0, p50_us = 0, p99_us = 0;
  uint64_t failed = 0;
};

// Runs in a child that is already the owner: 64 connections, each sending
// `request` back to back for `seconds`.
Figures measure(const std::string& socket, const std::string& request, double seconds) {
  // One latency vector per thread, indexed by i, so threads append without locking; they are
  // merged only after every thread has joined.
  std::vector<std::vector<double>> lat(clients);
  std::atomic<uint64_t> failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      int fd = connect_to(socket);
      while (!stop.load()) {
        // Each failed connect counts as one failure and is retried after 1 ms, so a socket that
        // stays down keeps raising the failed count.
        if (fd < 0) {
          failed.fetch_add(1);
          std::this_thread::sleep_for(1ms);
          fd = connect_to(socket);
          continue;
        }
        const auto t = Clock::now();
        const std::string reply = exchange(fd, request);
        // A reply counts only if it contains "ok":true; otherwise the connection is closed and
        // reopened on the next pass.
        if (reply.empty() || reply.find("\"ok\":true") == std::string::npos) {
          failed.fetch_add(1);
          ::close(fd);
          fd = -1;
          continue;
        }
        lat[static_cast<size_t>(i)].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      }
      if (fd >= 0) ::close(fd);
    });
  }
  // Threads see stop only between exchanges, so each finishes the exchange it is in before
  // joining.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.failed = failed.load();
  if (all.empty()) return f;
  // Requests per second counts only successful exchanges, divided by the nominal run time rather
  // than the measured one.
  f.rps = static_cast<double>(all.size()) / seconds;
  f.p50_us = all[all.size() / 2];
  // The p99 index is size*99/100, clamped to the last element: 1000 samples give index 990, a
  // single sample gives index 0.
  f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

// Runs `fn` in a child process as `user`; returns what it wrote.
template <class Fn>
std::string as_user(const vorna::service::testing::TestUser& user, Fn fn) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // Supplementary groups and the group ids are dropped before the user id, since after setresuid
    // the child no longer has the right to change them; a failure exits with 3 and the parent
    // reads empty text.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid(), user.gid(), user.gid()) != 0 ||
        ::setresuid(user.uid(), user.uid(), user.uid()) != 0)
      ::_exit(3);
    const std::string text = fn();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // The parent reads until end of stream, which comes once the child exits and its write end
  // closes, then reaps it.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return text;
}

pid_t spawn(std::vector<std::string> args, const std::string& log, std::optional<uint32_t> uid = std::nullopt,
            uint32_t gid = 0) {
  // The child sends its stdout and stderr to `log`, runs with an empty environment, and execve
  // does not search PATH, so argv[0] must be a full path; 127 is the exit status when exec fails.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // The identity is changed only when a uid is given; the broker is spawned without one and
    // keeps this process's identity.
    if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(*uid, *uid, *uid) != 0))
      ::_exit(3);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  return pid;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until a status reply says the first collection is over; returns
// the entries then indexed, or -1 after `limit`.
long long wait_ready(const vorna::service::testing::TestUser& user, const std::string& socket,
                     std::chrono::seconds limit) {
  // Polling runs inside as_user so every connection is made as the test user; the count comes back
  // as decimal text, and empty text parses to 0.
  const std::string text = as_user(user, [&] {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      const int fd = connect_to(socket);
      if (fd >= 0) {
        const std::string reply = exchange(fd, R"({"id":1,"type":"status"})");
        ::close(fd);
        static const std::regex entries(R"("entries_total":(\d+))");
        std::smatch m;
        // Ready means indexing is false and entries_total is a non-zero number; a reply with
        // "entries_total":0 keeps the poll going.
        if (reply.find("\"indexing\":false") != std::string::npos && std::regex_search(reply, m, entries) &&
            m[1].str() != "0")
          return m[1].str();
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::string("-1");
  });
  return std::atoll(text.c_str());
}

void report(const char* name, const Figures& f) {
  std::printf("  %-34s %9.0f req/s  p50 %7.0f us  p99 %7.0f us  failed %llu\n", name, f.rps, f.p50_us, f.p99_us,
              static_cast<unsigned long long>(f.failed));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  // Only --seconds followed by a value is read; any other argument is ignored.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[++i]);
  std::string why;
  auto user = vorna::service::testing::TestUser::create(why);
  if (!user) {
    std::fprintf(stderr, "broker_bench: %s\n", why.c_str());
    return 1;
  }
  if (!vorna::service::testing::install_protected_copy(VORNA_TEST_WORKER_BUILT, VORNA_TEST_WORKER, why)) {
    std::fprintf(stderr, "broker_bench: %s\n", why.c_str());
    return 1;
  }
  char tmpl[] = "/tmp/vorna-broker-bench-XXXXXX";
  // mkdtemp makes the folder readable by its owner alone; the chmod calls open it and its run
  // folder for other users to pass through, such as the test user.
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  ::chmod(tmpl, 0755);
  fs::create_directory(dir / "run");
  ::chmod((dir / "run").c_str(), 0755);
  const std::string broker_socket = (dir / "run" / "vornafile-engine.sock").string();
  // The name ends in "bench", the same suffix the console server is given with --pipe-suffix
  // below.
  const std::string console_socket = "/tmp/vornafile-" + std::to_string(user->uid()) + "/vornafile-engine-bench.sock";

  const pid_t broker = spawn({VORNA_BROKER_HARNESS, (dir / "state" / "p.json").string(), broker_socket,
                              VORNA_TEST_WORKER, std::to_string(user->uid()), "0", "0"},
                             (dir / "broker.log").string());
  const pid_t console = spawn({VORNA_TEST_WORKER, "--console", "--pipe-suffix", "bench"}, (dir / "console.log").string(),
                              user->uid(), user->gid());
  // Each wait allows up to 600 s for a first collection and prints -1 if it does not finish.
  const long long broker_entries = wait_ready(*user, broker_socket, 600s);
  const long long console_entries = wait_ready(*user, console_socket, 600s);
  std::printf("broker_bench: %d clients, %.0f s per run; index of every drive: %lld entries (broker's worker), %lld "
              "(console server)\n",
              clients, seconds, broker_entries, console_entries);

  const struct {
    const char* name;
    std::string request;
  } kinds[] = {
      {"generation", R"({"id":2,"type":"generation"})"},
      {"search \"lib\", 100 rows", R"({"id":3,"type":"search","query":"lib","limit":100})"},
  };
  for (const auto& kind : kinds) {
    // For each request kind the console server is measured first and the broker second, one after
    // the other, so the runs never overlap.
    for (const auto& [target, socket] : {std::pair{"console server (baseline)", console_socket},
                                         std::pair{"broker", broker_socket}}) {
      const std::string out = as_user(*user, [&] {
        const Figures f = measure(socket, kind.request, seconds);
        char line[256];
        std::snprintf(line, sizeof line, "%f %f %f %llu", f.rps, f.p50_us, f.p99_us,
                      static_cast<unsigned long long>(f.failed));
        return std::string(line);
      });
      Figures f;
      unsigned long long failed = 0;
      // The child's figures come back as text; if they cannot be parsed, the fields keep their
      // zero defaults.
      std::sscanf(out.c_str(), "%lf %lf %lf %llu", &f.rps, &f.p50_us, &f.p99_us, &failed);
      f.failed = failed;
      const std::string name = std::string(kind.name) + " · " + target;
      report(name.c_str(), f);
    }
  }

  // Worker replacement: kill the worker, time until a new one has collected.
  static const std::regex line(R"(limited worker pid (\d+))");
  const std::string log = read_file((dir / "broker.log").string());
  std::smatch m;
  std::string last_pid;
  // The whole broker log is scanned and the last match kept, so the pid is that of the most
  // recently started worker.
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    last_pid = (*it)[1];
  if (!last_pid.empty()) {
    const auto t = Clock::now();
    ::kill(std::stoi(last_pid), SIGKILL);
    // The clock started before the kill, so this 50 ms pause is part of the reported time.
    std::this_thread::sleep_for(50ms);
    const long long entries = wait_ready(*user, broker_socket, 600s);
    std::printf("  worker killed -> new worker ready: %.0f ms (%lld entries, no back-off)\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t).count(), entries);
  }

  ::kill(console, SIGKILL);
  ::waitpid(console, nullptr, 0);
  ::kill(broker, SIGTERM);
  ::waitpid(broker, nullptr, 0);
  // The console and broker were both reaped before the temporary folder is removed.
  fs::remove_all(dir);
  return 0;
}
