// tests/service/broker_fixture.h: the broker as the service manager runs
// it, in the foreground of a test program (broker_harness), with a worker
// of the test's choice (the real one by default), and the helpers its tests
// share: requests as the owner or another user, the broker's log, its
// processor time, the wrapper that runs it as on Debian 12.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "tests/service/test_user.h"
#include "tests/support/fixture_tree.h"

namespace vorna::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits for a state the test can see; the default limit is a guard against
// a stall, far past what a busy machine under a sanitizer takes.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 120s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// One whole frame of `payload`.
std::string frame_of(std::string_view payload) {
  std::string frame(4, '\0');
  const uint32_t n = static_cast<uint32_t>(payload.size());
  std::memcpy(frame.data(), &n, 4);
  frame.append(payload);
  return frame;
}

// A stream socket connected to `socket_path`, its reads and writes given up
// after `limit` (a broker that never answers must not hold a test for
// good); -1 when it cannot connect.
int connect_within(const std::string& socket_path, timeval limit) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Sends `bytes` on `s` with `copies` copies of descriptor `fd` attached (at
// most the kernel's 253; none when 0), and `flags` besides MSG_NOSIGNAL;
// what sendmsg returns.
ssize_t send_with_descriptor(int s, std::string_view bytes, int fd, int copies = 1, int flags = 0) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 253)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (copies > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<size_t>(copies));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<size_t>(copies));
    for (int i = 0; i < copies; ++i) std::memcpy(CMSG_DATA(c) + i * sizeof(int), &fd, sizeof fd);
  }
  return ::sendmsg(s, &msg, flags | MSG_NOSIGNAL);
}

// Sends `bytes` on `s` with the descriptors `fds` attached, in that order;
// what sendmsg returns.
ssize_t send_with_descriptors(int s, std::string_view bytes, const std::vector<int>& fds) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 253)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  return ::sendmsg(s, &msg, MSG_NOSIGNAL);
}

// One request as `uid` (or as this root process when uid is 0): the reply's
// payload, or none when the broker closed the connection without one.
std::optional<std::string> request_as(uint32_t uid, uint32_t gid, const std::string& socket_path,
                                      std::string_view request, std::chrono::seconds give_up = 60s) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0))
      ::_exit(3);
    const int s = connect_within(socket_path, timeval{static_cast<time_t>(give_up.count()), 0});
    if (s < 0) ::_exit(4);
    const std::string frame = frame_of(request);
    if (::write(s, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) ::_exit(5);
    char buf[65536];
    ssize_t got;
    while ((got = ::read(s, buf, sizeof buf)) > 0) {
      if (::write(out[1], buf, static_cast<size_t>(got)) != got) ::_exit(6);
      // One whole frame is enough.
      break;
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string bytes;
  char buf[65536];
  ssize_t got;
  while ((got = ::read(out[0], buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (bytes.size() < 4) return std::nullopt;
  return bytes.substr(4);
}

// Drops this (forked) process to `uid`, as the owner's processes run.
bool become(uint32_t uid, uint32_t gid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// CPU time this far of process `pid` (all its threads), from /proc.
std::chrono::milliseconds cpu_time_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis: utime and stime are the
  // 12th and 13th of them.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i == 12) utime = std::stoull(field);
    if (i == 13) stime = std::stoull(field);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
}

// The wrapper that runs the broker as on Debian 12: a kernel that cannot
// refuse passed descriptors, and systemd's soft descriptor limit of 1,024
// (where the hard limit allows it).
std::vector<std::string> as_on_debian_12() {
  return {"/bin/sh", "-c", "ulimit -Sn 1024 2>/dev/null; exec \"$@\"", "sh", VORNA_WITHOUT_FD_REFUSAL};
}

class BrokerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    user_ = testing::TestUser::create(why);
    if (!user_) GTEST_SKIP() << why;
    ASSERT_TRUE(testing::install_protected_copy(VORNA_TEST_WORKER_BUILT, VORNA_TEST_WORKER, why)) << why;
    fs::create_directory(dir_ / "run");
    ASSERT_EQ(::chmod((dir_ / "run").c_str(), 0755), 0);
    policy_ = dir_ / "state" / "index-boundary.json";
    socket_ = (dir_ / "run" / "vornafile-engine.sock").string();

    notify_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string notify_path = (dir_ / "notify.sock").string();
    std::strncpy(addr.sun_path, notify_path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(notify_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const timeval tv{0, 100000};
    ::setsockopt(notify_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    notify_path_ = notify_path;
  }
  void TearDown() override {
    if (harness_ > 0) {
      ::kill(harness_, SIGKILL);
      ::waitpid(harness_, nullptr, 0);
    }
    if (!service_cgroup_.empty()) {
      // The worker's cgroup first (left by a broker that was killed), then
      // the service's, once their processes are gone.
      for (int i = 0; i < 200; ++i) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(service_cgroup_, ec))
          if (entry.is_directory(ec)) ::rmdir(entry.path().c_str());
        if (::rmdir(service_cgroup_.c_str()) == 0 || errno == ENOENT) break;
        std::this_thread::sleep_for(10ms);
      }
    }
  }

  // A cgroup folder of the test's own below this process's, as systemd
  // makes one for a unit with Delegate=yes: root's, mode 0755. Empty path
  // where no cgroup2 file system is mounted.
  fs::path make_service_cgroup() {
    std::string mount, line;
    std::ifstream mounts("/proc/self/mounts");
    while (std::getline(mounts, line)) {
      std::istringstream fields(line);
      std::string source, point, type;
      fields >> source >> point >> type;
      if (type == "cgroup2") {
        mount = point;
        break;
      }
    }
    std::string own;
    std::ifstream cgroups("/proc/self/cgroup");
    while (std::getline(cgroups, line))
      if (line.rfind("0::", 0) == 0) own = line.substr(3);
    if (mount.empty() || own.empty()) return {};
    const fs::path dir = fs::path(mount + own) / ("vorna-service-test-" + std::to_string(::getpid()));
    if (::mkdir(dir.c_str(), 0755) != 0) return {};
    service_cgroup_ = dir;
    return dir;
  }

  // `wrap`: a command line that runs the harness (given after it).
  // `output`: the prefix of the names of the files that get its standard
  // output and error.
  void start_harness(const std::vector<std::string>& extra = {}, const std::string& worker = VORNA_TEST_WORKER,
                     const std::vector<std::string>& wrap = {}, const std::string& output = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / (output + "stdout")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / (output + "stderr")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string uid = std::to_string(user_->uid());
    std::vector<std::string> args = {VORNA_BROKER_HARNESS, policy_.string(), socket_, worker, uid,
                                     "300", "600"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.begin(), wrap.begin(), wrap.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string notify_env = "NOTIFY_SOCKET=" + notify_path_;
    std::vector<char*> envp = {notify_env.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&harness_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // Every service manager report received so far, joined.
  std::string notifications() {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(notify_.get(), buf, sizeof buf, 0)) > 0) reports_.append(buf, static_cast<size_t>(n)).push_back('\n');
    return reports_;
  }

  // (pid, seed) of every "limited worker pid N · seed S" line of the broker
  // so far.
  // Asks as the owner until a request is served (a worker is up and
  // answers); `last` gets the reply.
  void wait_served(std::optional<std::string>* last = nullptr) {
    std::optional<std::string> reply;
    ASSERT_TRUE(wait_until([&] {
      reply = request_as(user_->uid(), user_->gid(), socket_, R"({"id":5,"type":"generation"})");
      return reply && reply->find("\"ok\":true") != std::string::npos;
    }, 60s)) << (reply ? *reply : "no reply") << read_file(dir_ / "stderr");
    if (last != nullptr) *last = std::move(reply);
  }

  // The workers' processes, for telling the broker's other children apart.
  std::set<pid_t> worker_pids() {
    std::set<pid_t> out;
    for (const auto& [pid, seed] : workers()) out.insert(static_cast<pid_t>(pid));
    return out;
  }

  std::vector<std::pair<uint32_t, uint64_t>> workers() {
    std::vector<std::pair<uint32_t, uint64_t>> out;
    const std::string log = read_file(dir_ / "stderr");
    const std::string_view marker = "limited worker pid ";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
      // Only the broker's own: right after the line's time stamp.
      const size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
      if (log.compare(line, 15, "[vorna-service ") != 0 || log.find("] ", line) + 2 != at) continue;
      unsigned pid = 0;
      unsigned long long seed = 0;
      if (std::sscanf(log.c_str() + at + marker.size(), "%u · seed %llu", &pid, &seed) == 2)
        out.emplace_back(pid, seed);
    }
    return out;
  }

  // The harness's exit code, or none when it is still running after `limit`.
  std::optional<int> wait_harness_for(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(harness_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    harness_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int wait_harness() {
    int status = 0;
    EXPECT_EQ(::waitpid(harness_, &status, 0), harness_);
    harness_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The harness's exit code once it has ended within `limit`; none while it
  // still runs (TearDown kills it).
  std::optional<int> harness_ended_within(std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(harness_, &status, WNOHANG) == harness_; }, limit);
    if (!ended) return std::nullopt;
    harness_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool owner_has_stopped_process() {
    for (const auto& [pid, state] : user_->processes())
      if (state == 'T') return true;
    return false;
  }

  std::unique_ptr<testing::TestUser> user_;
  testsupport::TempDir tmp_;  // mode 0755, for the worker's user
  const fs::path dir_ = tmp_.path();
  fs::path policy_;
  fs::path service_cgroup_;  // made by make_service_cgroup, removed at the end
  std::string socket_, notify_path_, reports_;
  platform::Fd notify_;
  pid_t harness_ = -1;
};

}  // namespace
}  // namespace vorna::service
