// The broker as the service manager runs it, in the foreground of a test
// program (broker_harness), with the real worker: a copy of vorna-service
// whose protected install path is a root-owned folder outside the checkout.
#include <dirent.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <grp.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/uio.h>
#include <linux/fuse.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd_channel.h"
#include "platform/proc_identity.h"
#include "service/broker/broker.h"
#include "service/broker/identity.h"
#include "transport/accept_loop.h"
#include "tests/service/broker_fixture.h"
#include "tests/service/test_user.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/lingering_tcp.h"

extern char** environ;

namespace vorna::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether this kernel refuses descriptors sent to a socket that asks it to.
bool kernel_refuses_descriptors() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  const int off = 0;
  const bool refuses = ::setsockopt(pair[0], SOL_SOCKET, 83 /* SO_PASSRIGHTS */, &off, sizeof off) == 0;
  ::close(pair[0]);
  ::close(pair[1]);
  return refuses;
}

// DevicePolicy=closed as systemd applies it to the unit's cgroup: a device
// program that lets only the standard pseudo devices be opened (null, zero,
// full, random, urandom, tty, ptmx and the terminals under /dev/pts) and
// refuses every other device with EPERM. Empty, or the failure's text.
std::string allow_only_pseudo_devices(const fs::path& cgroup) {
  auto insn = [](uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xF;
    i.src_reg = src & 0xF;
    i.off = off;
    i.imm = imm;
    return i;
  };
  constexpr uint8_t load32 = BPF_LDX | BPF_W | BPF_MEM, and_k = BPF_ALU64 | BPF_AND | BPF_K,
                    mov_k = BPF_ALU64 | BPF_MOV | BPF_K, jne = BPF_JMP | BPF_JNE | BPF_K,
                    jeq = BPF_JMP | BPF_JEQ | BPF_K, jlt = BPF_JMP | BPF_JLT | BPF_K,
                    jle = BPF_JMP | BPF_JLE | BPF_K, ja = BPF_JMP | BPF_JA, done = BPF_JMP | BPF_EXIT;
  // r1: struct bpf_cgroup_dev_ctx {access_type (access << 16 | type), major, minor}.
  const bpf_insn program[] = {
      insn(load32, 2, 1, 0, 0),                // 0: r2 = access_type
      insn(and_k, 2, 0, 0, 0xFFFF),            // 1: r2 = the device type
      insn(load32, 3, 1, 4, 0),                // 2: r3 = major
      insn(load32, 4, 1, 8, 0),                // 3: r4 = minor
      insn(jne, 2, 0, 13, BPF_DEVCG_DEV_CHAR),  // 4: a block device: refused
      insn(jne, 3, 0, 6, 1),                   // 5: not a memory device: to 12
      insn(jeq, 4, 0, 13, 3),                  // 6: null
      insn(jeq, 4, 0, 12, 5),                  // 7: zero
      insn(jeq, 4, 0, 11, 7),                  // 8: full
      insn(jeq, 4, 0, 10, 8),                  // 9: random
      insn(jeq, 4, 0, 9, 9),                   // 10: urandom
      insn(ja, 0, 0, 6, 0),                    // 11: refused
      insn(jne, 3, 0, 3, 5),                   // 12: not 5: to 16
      insn(jeq, 4, 0, 6, 0),                   // 13: tty
      insn(jeq, 4, 0, 5, 2),                   // 14: ptmx
      insn(ja, 0, 0, 2, 0),                    // 15: refused
      insn(jlt, 3, 0, 1, 136),                 // 16: below the terminals: refused
      insn(jle, 3, 0, 2, 143),                 // 17: a terminal under /dev/pts
      insn(mov_k, 0, 0, 0, 0),                 // 18: refused
      insn(done, 0, 0, 0, 0),                  // 19
      insn(mov_k, 0, 0, 0, 1),                 // 20: allowed
      insn(done, 0, 0, 0, 0),                  // 21
  };
  static const char license[] = "GPL";
  bpf_attr load{};
  load.prog_type = BPF_PROG_TYPE_CGROUP_DEVICE;
  load.insns = reinterpret_cast<uint64_t>(program);
  load.insn_cnt = sizeof program / sizeof program[0];
  load.license = reinterpret_cast<uint64_t>(license);
  platform::Fd prog(static_cast<int>(::syscall(SYS_bpf, BPF_PROG_LOAD, &load, sizeof load)));
  if (!prog) return std::string("BPF_PROG_LOAD: ") + std::strerror(errno);
  platform::Fd dir(::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::string("open cgroup: ") + std::strerror(errno);
  bpf_attr attach{};
  attach.target_fd = static_cast<uint32_t>(dir.get());
  attach.attach_bpf_fd = static_cast<uint32_t>(prog.get());
  attach.attach_type = BPF_CGROUP_DEVICE;
  if (::syscall(SYS_bpf, BPF_PROG_ATTACH, &attach, sizeof attach) != 0)
    return std::string("BPF_PROG_ATTACH: ") + std::strerror(errno);
  return {};
}

// Opens `path` for reading from a process inside `cgroup`: 0, or the errno.
int open_errno_in(const fs::path& cgroup, const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string pid = std::to_string(::getpid());
    const int procs = ::open((cgroup / "cgroup.procs").c_str(), O_WRONLY);
    if (procs < 0 || ::write(procs, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) ::_exit(200);
    ::_exit(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY) >= 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(BrokerServiceTest, ServesTheOwnerAloneAndReplacesAKilledWorker) {
  start_harness();
  ASSERT_TRUE(wait_until([&] { return notifications().find("READY=1") != std::string::npos; }))
      << read_file(dir_ / "stderr");
  ASSERT_TRUE(wait_until([&] { return !workers().empty(); })) << read_file(dir_ / "stderr");
  const auto [pid, seed] = workers().front();
  EXPECT_EQ(seed, uint64_t{1} << 32);

  // The worker as /proc shows it: the owner, no capability, no
  // administrative group, no_new_privs, no login session, no terminal.
  auto creds = platform::read_process_credentials(pid);
  ASSERT_TRUE(creds);
  for (uint32_t u : creds->uid) EXPECT_EQ(u, user_->uid());
  EXPECT_EQ(creds->cap_inheritable | creds->cap_permitted | creds->cap_effective | creds->cap_bounding |
                creds->cap_ambient,
            0u);
  EXPECT_TRUE(creds->no_new_privs);
  for (uint32_t g : creds->groups) EXPECT_FALSE(g == 0 || std::count(admin_gids().begin(), admin_gids().end(), g));
  EXPECT_EQ(platform::read_login_uid(pid).value(), std::nullopt);
  EXPECT_FALSE(platform::has_controlling_terminal(pid).value());
  // Not dumpable: its /proc entries are root's, so the owner can neither
  // ptrace it nor read its memory.
  ASSERT_TRUE(wait_until([&] {
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid) + "/mem").c_str(), &st) == 0 && st.st_uid == 0;
  })) << read_file(dir_ / "stderr");

  // The owner is answered through the worker; root, not the owner, gets
  // nothing at all.
  std::optional<std::string> reply;
  ASSERT_NO_FATAL_FAILURE(wait_served(&reply));
  EXPECT_NE(reply->find("\"id\":5"), std::string::npos);
  EXPECT_EQ(request_as(0, 0, socket_, R"({"id":6,"type":"generation"})"), std::nullopt);

  // A killed worker is a counted failure: after the back-off a new one runs
  // under the next epoch.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return workers().size() == 2; })) << read_file(dir_ / "stderr");
  const auto [pid2, seed2] = workers().back();
  EXPECT_EQ(seed2, uint64_t{2} << 32);
  auto pidfd = platform::open_pidfd(pid2);
  ASSERT_TRUE(pidfd);

  // Stopping leaves no worker and no descriptor behind.
  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(wait_harness(), 0) << read_file(dir_ / "stderr");
  EXPECT_FALSE(platform::pidfd_alive(*pidfd));
  const std::string out = read_file(dir_ / "stdout");
  int fds_at_start = -1, fds_at_end = -2;
  ASSERT_EQ(std::sscanf(out.c_str(), "fds %d %d", &fds_at_start, &fds_at_end), 2) << out;
  EXPECT_EQ(fds_at_start, fds_at_end);
  EXPECT_NE(notifications().find("STOPPING=1"), std::string::npos);
  EXPECT_FALSE(fs::exists(socket_));
}

// Every stop signal, taken from the same descriptor as the console
// server's, stops the broker in order: it reports STOPPING, ends its
// worker and exits with 0.
TEST_F(BrokerServiceTest, EachStopSignalStopsTheBrokerInOrder) {
  for (const int signal : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    reports_.clear();
    start_harness();
    ASSERT_TRUE(wait_until([&] { return notifications().find("READY=1") != std::string::npos; }))
        << read_file(dir_ / "stderr");
    ASSERT_TRUE(wait_until([&] { return !workers().empty(); })) << read_file(dir_ / "stderr");
    auto worker = platform::open_pidfd(workers().back().first);
    ASSERT_TRUE(worker);
    ASSERT_EQ(::kill(harness_, signal), 0);
    EXPECT_EQ(harness_ended_within(10s), 0) << read_file(dir_ / "stderr");
    EXPECT_NE(notifications().find("STOPPING=1"), std::string::npos);
    EXPECT_FALSE(platform::pidfd_alive(*worker));
  }
}

// Where nobody logs in at the seat (a machine reached over SSH alone) the
// broker runs, launches no worker, and its log says whom it waits for, what
// counts as a login and what to do instead.
TEST_F(BrokerServiceTest, WithoutASeatLoginTheBrokerSaysWhatItWaitsForAndWhatToDo) {
  start_harness({"--no-seat"});
  ASSERT_TRUE(wait_until([&] { return notifications().find("READY=1") != std::string::npos; }))
      << read_file(dir_ / "stderr");
  const std::string_view waiting = "collection_waiting: owner login/limited token required";
  ASSERT_TRUE(wait_until([&] { return read_file(dir_ / "stderr").find(waiting) != std::string::npos; }))
      << read_file(dir_ / "stderr");
  const std::string log = read_file(dir_ / "stderr");
  for (const std::string& words : std::vector<std::string>{
           "no owner yet; the only user logged in at this machine's seat becomes the owner", "systemd-logind",
           "SSH logins do not count",
           "log in once at its console", std::string(VORNA_TEST_WORKER) + " --console --pipe-suffix dev"})
    EXPECT_NE(log.find(words), std::string::npos) << words << "\n" << log;
  EXPECT_TRUE(workers().empty()) << log;
  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(harness_ended_within(10s), 0) << read_file(dir_ / "stderr");
}

// A worker stopped while requests are under way: every owner request is
// answered within the deadline and the probe's (the worker is retired and
// replaced), and a stop ends the broker within seconds, however many
// threads waited on that worker.
TEST_F(BrokerServiceTest, StoppedWorkerNeitherHoldsRequestsNorTheStop) {
  start_harness({"--reply-deadline-ms", "1500"});
  ASSERT_TRUE(wait_until([&] { return notifications().find("READY=1") != std::string::npos; }))
      << read_file(dir_ / "stderr");
  std::optional<std::string> reply;
  ASSERT_NO_FATAL_FAILURE(wait_served(&reply));
  const uint32_t pid = workers().front().first;
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);

  // Nine owners' requests at once: more than the seven slots, so some wait
  // for a slot as well.
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  std::vector<std::optional<std::string>> replies(9);
  for (size_t i = 0; i < replies.size(); ++i) {
    clients.emplace_back([&, i] {
      replies[i] = request_as(user_->uid(), user_->gid(), socket_,
                              R"({"id":)" + std::to_string(10 + i) + R"(,"type":"generation"})", 40s);
    });
  }
  for (auto& c : clients) c.join();
  const auto took = std::chrono::steady_clock::now() - started;
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(replies[i]) << read_file(dir_ / "stderr");
    // Told the worker was unavailable (or that another now serves), or
    // answered by the next worker.
    EXPECT_NE(replies[i]->find("\"id\":" + std::to_string(10 + i)), std::string::npos) << *replies[i];
  }
  EXPECT_LT(took, 25s);

  // Stop it again and stop the broker while requests wait on it.
  std::pair<uint32_t, uint64_t> now_serving{};
  ASSERT_TRUE(wait_until([&] {
    reply = request_as(user_->uid(), user_->gid(), socket_, R"({"id":6,"type":"generation"})");
    if (!reply || reply->find("\"ok\":true") == std::string::npos) return false;
    now_serving = workers().back();
    return now_serving.first != pid;
  })) << read_file(dir_ / "stderr");
  ASSERT_EQ(::kill(static_cast<pid_t>(now_serving.first), SIGSTOP), 0);
  clients.clear();
  for (size_t i = 0; i < 3; ++i) {
    clients.emplace_back([&, i] {
      replies[i] = request_as(user_->uid(), user_->gid(), socket_, R"({"id":1,"type":"generation"})", 40s);
    });
  }
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  const auto ended = wait_harness_for(10s);
  for (auto& c : clients) c.join();
  ASSERT_TRUE(ended) << "the broker still runs 10 s after SIGTERM\n" << read_file(dir_ / "stderr");
  EXPECT_EQ(*ended, 0) << read_file(dir_ / "stderr");
  ::kill(static_cast<pid_t>(now_serving.first), SIGCONT);
}

// The worker sees the machine's real /tmp: a file another user put there is
// found through the broker. The worker makes no folder there either, and
// leaves nothing behind.
// The worker finds the file only once it has walked the whole real root,
// which the thread sanitizer slows several times over.
#if defined(__SANITIZE_THREAD__)
constexpr auto whole_root_wait = 540s;
#else
constexpr auto whole_root_wait = 120s;
#endif

TEST_F(BrokerServiceTest, FindsAFileInTheRealTmpAndLeavesNothingThere) {
  const fs::path owned = "/tmp/vornafile-" + std::to_string(user_->uid());
  fs::remove_all(owned);
  const std::string name = "vorna-tmp-seen-" + std::to_string(::getpid()) + ".txt";
  std::ofstream(fs::path("/tmp") / name) << "x";
  start_harness();
  std::optional<std::string> reply;
  const std::string search = R"({"id":8,"type":"search","query":")" + name + R"(","limit":10})";
  const bool found = wait_until(
      [&] {
        reply = request_as(user_->uid(), user_->gid(), socket_, search);
        return reply && reply->find(name) != std::string::npos;
      },
      whole_root_wait);
  fs::remove(fs::path("/tmp") / name);
  ASSERT_TRUE(found) << (reply ? *reply : "no reply") << read_file(dir_ / "stderr");
  EXPECT_FALSE(fs::exists(owned));
  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(wait_harness(), 0);
  EXPECT_FALSE(fs::exists(owned));
}

// The owner can stop each launch child before its exec. The broker still
// becomes ready, answers the owner, counts every such start as failed
// until its budget is spent, and ends within seconds of SIGTERM, also while
// a stopped child is being launched.
TEST_F(BrokerServiceTest, LaunchesStoppedBeforeExecFailAndNeverWedgeTheBroker) {
  start_harness({"--stop-before-exec"});
  ASSERT_TRUE(wait_until([&] { return notifications().find("READY=1") != std::string::npos; }, 60s))
      << read_file(dir_ / "stderr");
  std::optional<std::string> reply;
  ASSERT_TRUE(wait_until(
      [&] {
        reply = request_as(user_->uid(), user_->gid(), socket_, R"({"id":5,"type":"generation"})");
        return reply && reply->find("limited restart budget exhausted") != std::string::npos;
      },
      60s))
      << (reply ? *reply : "no reply") << read_file(dir_ / "stderr");
  EXPECT_NE(reply->find(R"("code":"collection_waiting")"), std::string::npos) << *reply;
  EXPECT_TRUE(workers().empty());
  EXPECT_TRUE(user_->processes().empty());
  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(harness_ended_within(20s), 0) << read_file(dir_ / "stderr");

  // SIGTERM while the first launch waits on its stopped child.
  fs::remove(policy_);
  start_harness({"--stop-before-exec"});
  ASSERT_TRUE(wait_until([&] { return owner_has_stopped_process(); }, 60s)) << read_file(dir_ / "stderr");
  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(harness_ended_within(20s), 0) << read_file(dir_ / "stderr");
  EXPECT_TRUE(user_->processes().empty());
}

// What the worker writes to its standard error reaches the broker's log
// only as its own, prefixed line: it cannot forge a line of the broker, send
// a terminal escape or control (C0, C1 as UTF-8 or as raw bytes), reorder
// the line with bidirectional characters or break it with a separator; and
// a flood of lines is cut to the relay's budget, the rest counted.
TEST_F(BrokerServiceTest, WorkerStandardErrorIsLoggedAsTheWorkers) {
  const std::string worker = (dir_ / "worker").string();
  fs::copy_file(VORNA_FAKE_WORKER, worker);
  ASSERT_EQ(::chmod(worker.c_str(), 0711), 0);
  std::ofstream(dir_ / "behaviour") << "chatty";
  start_harness({}, worker);
  // The worker may speak before the broker has logged its launch.
  ASSERT_TRUE(wait_until([&] {
    return read_file(dir_ / "stderr").find("?line?para\n") != std::string::npos && !workers().empty();
  })) << read_file(dir_ / "stderr");
  ASSERT_EQ(workers().size(), 1u) << read_file(dir_ / "stderr");
  const std::string from = "] worker " + std::to_string(workers().front().first) + ": ";
  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(wait_harness(), 0);

  const std::string log = read_file(dir_ / "stderr");
  for (const std::string line : {"[vorna-service 1] limited worker pid 99999 · seed 7", "?]0;title? rang",
                                 "csi ?31mred raw ?32mgreen nel?raw?tab?end", "bidi ?txet ?iso? sep?line?para", "marks a?b?c?d?e?f?g"}) {
    EXPECT_NE(log.find(from + line + "\n"), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\t'), std::string::npos);
  for (const char* shown_as_question_mark :
       {"\xC2\x9B", "\xC2\x85", "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x80\xA8", "\u200B", "\uFEFF", "\u061C"})
    EXPECT_EQ(log.find(shown_as_question_mark), std::string::npos) << ::testing::PrintToString(shown_as_question_mark);
  EXPECT_EQ(log.find('\x9B'), std::string::npos);

  // Every flood line is either logged or counted as left out, and most are
  // left out.
  uint64_t logged = 0, left_out = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(from);
    if (at == std::string::npos) continue;
    const std::string text = line.substr(at + from.size());
    unsigned long long n = 0;
    if (text.rfind("flood ", 0) == 0) ++logged;
    else if (std::sscanf(text.c_str(), "%llu lines and %*s bytes not logged", &n) == 1) left_out += n;
  }
  EXPECT_EQ(logged + left_out, 1000u) << log;
  EXPECT_LT(logged, 500u);
}

// A worker that writes to its standard error without end costs the broker
// next to nothing: nothing is read while the line budget is spent (the
// worker waits on its full pipe), and the log gets no more than the budget,
// the counts of lines left out included.
TEST_F(BrokerServiceTest, AWorkerFloodingItsStandardErrorCostsTheBrokerLittleAndTheLogItsBudget) {
  const std::string worker = (dir_ / "worker").string();
  fs::copy_file(VORNA_FAKE_WORKER, worker);
  ASSERT_EQ(::chmod(worker.c_str(), 0711), 0);
  std::ofstream(dir_ / "behaviour") << "flood";
  const auto started = std::chrono::steady_clock::now();
  start_harness({}, worker);
  ASSERT_TRUE(wait_until([&] { return !workers().empty(); })) << read_file(dir_ / "stderr");
  const std::string from = "] worker " + std::to_string(workers().front().first) + ": ";
  // Past the first burst: the budget is spent and the flood goes on.
  ASSERT_TRUE(wait_until([&] { return read_file(dir_ / "stderr").find("bytes not logged") != std::string::npos; }))
      << read_file(dir_ / "stderr").substr(0, 4000);
  const auto cpu_before = cpu_time_of(harness_);
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const auto cpu = cpu_time_of(harness_) - cpu_before;
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wall_before);
  // Under half a core: reading the flood as it comes took a whole one, and
  // a sanitizer build on a busy machine takes more than a tenth for the
  // little it does read.
  EXPECT_LT(cpu * 2, wall) << cpu.count() << " ms of CPU in " << wall.count() << " ms";
  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(wait_harness(), 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const std::string log = read_file(dir_ / "stderr");
  uint64_t logged = 0, counts = 0, left_out = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(from);
    if (at == std::string::npos) continue;
    const std::string text = line.substr(at + from.size());
    unsigned long long n = 0;
    if (text == "x") ++logged;
    else if (std::sscanf(text.c_str(), "%llu lines and %*s bytes not logged", &n) == 1) ++counts, left_out += n;
    else ADD_FAILURE() << line;
  }
  // The budget: 100 lines at once, then 10 a second; the count at the end
  // comes on top.
  EXPECT_LE(logged + counts, 100 + 10 * seconds + 1) << logged << " lines and " << counts << " counts in " << seconds << " s";
  EXPECT_GE(logged, 100u);
  // The count is said at most once a second, and tells of the flood.
  EXPECT_LE(counts, seconds + 2);
  EXPECT_GT(left_out, 10000u);
}

// A descendant of the worker that left its process group (setsid()) ends
// with the worker, also after the worker died on its own, and with the
// broker: through the worker's cgroup, or without one (its job then is its
// process group) through the broker as its subreaper.
TEST_F(BrokerServiceTest, DescendantThatLeftTheProcessGroupEndsWithTheWorkerAndTheBroker) {
  const std::string worker = (dir_ / "worker").string();
  fs::copy_file(VORNA_FAKE_WORKER, worker);
  ASSERT_EQ(::chmod(worker.c_str(), 0711), 0);
  std::ofstream(dir_ / "behaviour") << "orphan";
  for (const bool no_cgroup : {true, false}) {
    SCOPED_TRACE(no_cgroup ? "process group" : "cgroup");
    fs::remove(policy_);
    // Where no cgroup2 file system is mounted the worker's job is its
    // process group.
    const std::vector<std::string> without_cgroups = {
        "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
        "for m in $(/usr/bin/awk '$3 == \"cgroup2\" {print $2}' /proc/self/mounts); do /bin/umount -l \"$m\" || exit 9; "
        "done; exec \"$@\"",
        "sh"};
    start_harness({}, worker, no_cgroup ? without_cgroups : std::vector<std::string>{});
    // (worker pid, its descendant's pid)
    auto pair = [&]() -> std::optional<std::pair<pid_t, pid_t>> {
      if (workers().empty()) return std::nullopt;
      const auto worker_pid = static_cast<pid_t>(workers().back().first);
      for (const auto& [pid, state] : user_->processes())
        if (pid != worker_pid) return std::pair{worker_pid, pid};
      return std::nullopt;
    };
    ASSERT_TRUE(wait_until([&] { return pair().has_value(); })) << read_file(dir_ / "stderr");
    EXPECT_EQ(read_file(dir_ / "stderr").find("worker has no cgroup of its own") != std::string::npos, no_cgroup);
    const auto [first_worker, first_descendant] = *pair();
    auto descendant = platform::open_pidfd(static_cast<uint32_t>(first_descendant));
    ASSERT_TRUE(descendant);

    ASSERT_EQ(::kill(first_worker, SIGKILL), 0);
    EXPECT_TRUE(platform::pidfd_wait_ended(*descendant, 20000)) << read_file(dir_ / "stderr");

    // The next worker starts another; the broker's stop ends both.
    ASSERT_TRUE(wait_until([&] { return workers().size() == 2 && pair() && pair()->first != first_worker; }))
        << read_file(dir_ / "stderr");
    ASSERT_EQ(::kill(harness_, SIGTERM), 0);
    EXPECT_EQ(wait_harness(), 0) << read_file(dir_ / "stderr");
    EXPECT_TRUE(user_->processes().empty());
  }
}

// A descendant of the worker orphaned to the broker (its parent ended) is
// reaped once it ends, while the worker still runs: no zombie waits for the
// worker's job to end.
TEST_F(BrokerServiceTest, OrphanedDescendantIsReapedWhenItEnds) {
  const std::string worker = (dir_ / "worker").string();
  fs::copy_file(VORNA_FAKE_WORKER, worker);
  ASSERT_EQ(::chmod(worker.c_str(), 0711), 0);
  std::ofstream(dir_ / "behaviour") << "brief-orphan";
  start_harness({}, worker);
  const std::string marker = ": orphan ";
  unsigned orphan = 0;
  ASSERT_TRUE(wait_until([&] {
    const std::string log = read_file(dir_ / "stderr");
    const size_t at = log.find(marker);
    return at != std::string::npos && std::sscanf(log.c_str() + at + marker.size(), "%u", &orphan) == 1 &&
           !workers().empty();
  })) << read_file(dir_ / "stderr");
  auto running = platform::open_pidfd(workers().front().first);
  ASSERT_TRUE(running);
  EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(orphan)); }))
      << "orphan " << orphan << " is still a zombie\n" << read_file(dir_ / "stderr");
  EXPECT_TRUE(platform::pidfd_alive(*running));
  EXPECT_EQ(workers().size(), 1u);
  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(wait_harness(), 0) << read_file(dir_ / "stderr");
}

// The process's first thread, as wake_ups_of names it.
constexpr std::string_view main_thread = "(main)";

// The voluntary context switches so far of each thread of `pid` that bears
// one of `names`, by name (summed over threads of one name); the first
// thread is `main_thread`.
std::map<std::string, uint64_t> wake_ups_of(pid_t pid, const std::set<std::string>& names) {
  std::map<std::string, uint64_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (task.path().filename() == std::to_string(pid)) name = main_thread;
    if (!names.contains(name)) continue;
    std::istringstream status(read_file(task.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out[name] += std::stoull(line.substr(24));
    }
  }
  return out;
}

// An idle broker with its worker sleeps: the launcher (which reaps
// orphans), the stop watch and the relay of the worker's standard error
// block on descriptors and wake for nothing; the accept loop blocks until a
// client or a stop, and the monitor wakes only for its check every 500 ms.
TEST_F(BrokerServiceTest, AnIdleBrokerDoesNotWakeToLookForOrphansStopsOrOutput) {
  const std::string worker = (dir_ / "worker").string();
  fs::copy_file(VORNA_FAKE_WORKER, worker);
  ASSERT_EQ(::chmod(worker.c_str(), 0711), 0);
  start_harness({}, worker);
  ASSERT_TRUE(wait_until([&] { return !workers().empty(); })) << read_file(dir_ / "stderr");
  // The accept loop runs on the main thread; the monitor's thread bears the
  // program's name (so does ThreadSanitizer's own, which wakes 10 times a
  // second).
  std::string program = read_file("/proc/" + std::to_string(harness_) + "/comm");
  if (!program.empty() && program.back() == '\n') program.pop_back();
  const std::set<std::string> sleepers = {"vorna-launch", "vorna-stopwatch", "vorna-relay", std::string(main_thread),
                                          program};
  ASSERT_TRUE(wait_until([&] { return wake_ups_of(harness_, sleepers).size() == 5; })) << read_file(dir_ / "stderr");
#ifdef __SANITIZE_THREAD__
  constexpr uint64_t sanitizer_wake_ups = 30;
#else
  constexpr uint64_t sanitizer_wake_ups = 0;
#endif
  const auto before = wake_ups_of(harness_, sleepers);
  std::this_thread::sleep_for(2s);
  const auto after = wake_ups_of(harness_, sleepers);
  for (const auto& name : sleepers) {
    // Looking every 100 ms woke each 20 times; the monitor's checks take 4.
    // A sleeper may still wake a few times (a sanitizer's own signals, a
    // busy machine's scheduling): the line sits far from both.
    EXPECT_LE(after.at(name) - before.at(name), name == program ? 10 + sanitizer_wake_ups : 8u) << name;
  }
  // A stop still wakes them.
  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(harness_ended_within(10s), 0) << read_file(dir_ / "stderr");
}

// The unit's lines as systemd applies them: its bounding set and
// no_new_privs (setpriv), a private network (unshare), its system call
// filter, write+execute refusal and umask (unit_sandbox). The broker still
// starts, launches and checks the real worker, serves the owner and stops.
TEST_F(BrokerServiceTest, RunsInsideTheUnitsSandbox) {
#ifndef VORNA_UNIT_SANDBOX
  GTEST_SKIP() << "built without libseccomp";
#else
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  const std::string unit = read_file(fs::path(VORNA_SOURCE_DIR) / "dist" / "vornafile-index.service");
  auto value = [&](std::string_view key) {
    const size_t at = unit.find("\n" + std::string(key) + "=");
    if (at == std::string::npos) return std::string();
    const size_t from = at + key.size() + 2;
    return unit.substr(from, unit.find('\n', from) - from);
  };
  auto words = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  };
  // CAP_SETUID -> +setuid
  std::string bounding = "-all";
  for (std::string cap : words(value("CapabilityBoundingSet"))) {
    cap = cap.substr(4);
    for (char& c : cap) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bounding += ",+" + cap;
  }
  // The filter's groups, expanded as systemd-analyze lists them: the first
  // line allows, a later one that starts with '~' takes its calls away.
  auto expand = [&](std::vector<std::string> pending) {
    std::set<std::string> out, seen_groups;
    while (!pending.empty()) {
      const std::string item = pending.back();
      pending.pop_back();
      if (item[0] != '@') {
        out.insert(item);
        continue;
      }
      if (!seen_groups.insert(item).second) continue;
      FILE* listing = ::popen(("/usr/bin/systemd-analyze syscall-filter --no-pager " + item).c_str(), "r");
      if (!listing) continue;
      char line[256];
      while (std::fgets(line, sizeof line, listing)) {
        std::string w = words(line).empty() ? "" : words(line).front();
        if (w.empty() || w[0] == '#' || line[0] != ' ') continue;
        pending.push_back(w);
      }
      ::pclose(listing);
    }
    return out;
  };
  std::set<std::string> calls;
  size_t filters = 0, denied = 0;
  for (size_t at = unit.find("\nSystemCallFilter="); at != std::string::npos;
       at = unit.find("\nSystemCallFilter=", at + 1), ++filters) {
    const size_t from = at + 18;
    std::string line = unit.substr(from, unit.find('\n', from) - from);
    if (line.starts_with("~")) {
      for (const auto& call : expand(words(line.substr(1)))) denied += calls.erase(call);
    } else {
      ASSERT_EQ(filters, 0u) << "an allowing filter after the first";
      calls = expand(words(line));
    }
  }
  ASSERT_EQ(filters, 2u);
  EXPECT_GT(denied, 5u);  // @resources took calls away
  EXPECT_FALSE(calls.count("setpriority"));
  EXPECT_FALSE(calls.count("sched_setaffinity"));
  ASSERT_GT(calls.size(), 100u);
  ASSERT_TRUE(calls.count("ptrace"));
  {
    std::ofstream list(dir_ / "syscalls");
    for (const auto& c : calls) list << c << '\n';
  }
  ASSERT_EQ(value("PrivateNetwork"), "yes");
  ASSERT_EQ(value("NoNewPrivileges"), "yes");
  ASSERT_EQ(value("MemoryDenyWriteExecute"), "yes");
  ASSERT_EQ(value("UMask"), "0077");
  ASSERT_EQ(value("SystemCallErrorNumber"), "EPERM");
  // No address is reachable in the private network (the unshare below)
  // whatever IPAddressDeny= would let through, and the mounts are the
  // broker's own (unshare --mount, the host's new mounts still seen).
  ASSERT_EQ(value("IPAddressDeny"), "any");
  ASSERT_EQ(value("PrivateMounts"), "yes");
  ASSERT_EQ(value("DevicePolicy"), "closed");
  // The worker reads the block devices' ids through /dev/disk/by-* links,
  // which stay readable: it never opens a block device, so none is allowed.
  ASSERT_EQ(value("DeviceAllow"), "");
  // Under the unit the broker runs in a cgroup folder of its own: without
  // CAP_DAC_OVERRIDE it could not make its worker's cgroup in a read-only
  // root folder (0555), where a test process may find itself.
  const fs::path service_cgroup = make_service_cgroup();
  ASSERT_FALSE(service_cgroup.empty()) << "no cgroup2 folder to run the broker in";
  const std::string devices = allow_only_pseudo_devices(service_cgroup);
  ASSERT_EQ(devices, "");
  EXPECT_EQ(open_errno_in(service_cgroup, "/dev/null"), 0);
  if (fs::exists("/dev/kmsg")) {
    EXPECT_EQ(open_errno_in(service_cgroup, "/dev/kmsg"), EPERM);
  }
  // The unit's lower priorities, set before the broker starts, as systemd
  // sets them: the worker, which does the indexing, runs with them too.
  const std::string nice = value("Nice");
  ASSERT_GE(std::atoi(nice.c_str()), 5);
  ASSERT_EQ(value("IOSchedulingClass"), "best-effort");
  const std::string io_priority = value("IOSchedulingPriority");
  ASSERT_EQ(io_priority, "7");
  ASSERT_LT(std::atoi(value("CPUWeight").c_str()), 100);
  ASSERT_LT(std::atoi(value("IOWeight").c_str()), 100);
  start_harness({}, VORNA_TEST_WORKER,
                {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", (service_cgroup / "cgroup.procs").string(),
                 "/usr/bin/nice", "-n", nice, "/usr/bin/ionice", "-c", "2", "-n", io_priority, "/usr/bin/unshare", "--net", "--mount", "--propagation", "slave", "--", "/usr/bin/setpriv",
                 "--bounding-set=" + bounding, "--no-new-privs", "--", VORNA_UNIT_SANDBOX,
                 (dir_ / "syscalls").string(), "--"});

  ASSERT_TRUE(wait_until([&] { return notifications().find("READY=1") != std::string::npos; }, 60s))
      << read_file(dir_ / "stderr");
  ASSERT_TRUE(wait_until([&] { return !workers().empty(); })) << read_file(dir_ / "stderr");
  ASSERT_NO_FATAL_FAILURE(wait_served());
  auto worker = platform::open_pidfd(workers().front().first);
  ASSERT_TRUE(worker);
  EXPECT_EQ(workers().size(), 1u) << read_file(dir_ / "stderr");
  EXPECT_EQ(read_file(dir_ / "stderr").find("worker has no cgroup"), std::string::npos);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(workers().front().first)), std::atoi(nice.c_str()));
  // IOPRIO_CLASS_BE (2) in the top bits, the level below.
  EXPECT_EQ(::syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, static_cast<int>(workers().front().first)),
            (2 << 13) | std::atoi(io_priority.c_str()));
  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(wait_harness(), 0) << read_file(dir_ / "stderr");
  EXPECT_FALSE(platform::pidfd_alive(*worker));
#endif
}

// A descriptor the owner attaches to a request, here a TCP socket whose
// ordinary close waits out a 60 s linger, holds neither the reply nor the
// broker's stop: the kernel refuses it where it can, and on a kernel that
// cannot it arrives with the bytes and is closed, abortively, where no
// request or stop waits.
TEST_F(BrokerServiceTest, ADescriptorAttachedToARequestHoldsNeitherTheReplyNorTheStop) {
  const bool refusing_kernel = kernel_refuses_descriptors();
  for (const bool older_kernel : {false, true}) {
    SCOPED_TRACE(older_kernel ? "kernel without the refusal" : "kernel refuses");
    if (!older_kernel && !refusing_kernel) continue;
    fs::remove(policy_);
    start_harness({}, VORNA_TEST_WORKER,
                  older_kernel ? std::vector<std::string>{VORNA_WITHOUT_FD_REFUSAL} : std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(wait_served());

    testsupport::LingeringTcp tcp = testsupport::LingeringTcp::make();
    int go[2], out[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      // Two requests back to back, the second with the socket attached,
      // so that the broker takes it while busy with the first, after this
      // process has let go of its own reference: the broker's is the last.
      char byte = 0;
      if (!become(user_->uid(), user_->gid()) || ::read(go[0], &byte, 1) != 1) ::_exit(3);
      const int s = connect_within(socket_, timeval{30, 0});
      if (s < 0) ::_exit(4);
      const std::string first = frame_of(R"({"id":21,"type":"generation"})");
      const std::string second = frame_of(R"({"id":22,"type":"generation"})");
      if (::write(s, first.data(), first.size()) != static_cast<ssize_t>(first.size())) ::_exit(5);
      const int attached = tcp.client.get();
      char refused = 'n';
      if (send_with_descriptor(s, second, attached) != static_cast<ssize_t>(second.size())) {
        if (errno != EPERM) ::_exit(6);
        refused = 'y';
        if (::write(s, second.data(), second.size()) != static_cast<ssize_t>(second.size())) ::_exit(7);
        // Ours is the last reference then: it must not hold this process.
        const linger abort_close{1, 0};
        ::setsockopt(tcp.client.get(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
      }
      ::close(attached);
      std::string replies(1, refused);
      char buf[4096];
      ssize_t got;
      while (replies.find("\"id\":22") == std::string::npos && (got = ::read(s, buf, sizeof buf)) > 0)
        replies.append(buf, static_cast<size_t>(got));
      if (::write(out[1], replies.data(), replies.size()) < 0) ::_exit(8);
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(out[1]);
    tcp.client.reset();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    std::string replies;
    char buf[4096];
    ssize_t got;
    while ((got = ::read(out[0], buf, sizeof buf)) > 0) replies.append(buf, static_cast<size_t>(got));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << read_file(dir_ / "stderr");
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies[0], older_kernel ? 'n' : 'y');
    EXPECT_NE(replies.find("\"id\":21"), std::string::npos) << replies;
    EXPECT_NE(replies.find("\"id\":22"), std::string::npos) << replies;
    // Well within the socket's linger.
    EXPECT_LT(took, 10s) << read_file(dir_ / "stderr");
    if (older_kernel) {
      // Never taken into the broker: released with the connection, by a
      // process that waits out no linger.
      EXPECT_NE(tcp.client_end(), "open");
    }

    ASSERT_EQ(::kill(harness_, SIGTERM), 0);
    EXPECT_EQ(harness_ended_within(10s), 0) << read_file(dir_ / "stderr");
    int fds_at_start = -1, fds_at_end = -2;
    const std::string fds = read_file(dir_ / "stdout");
    ASSERT_EQ(std::sscanf(fds.c_str(), "fds %d %d", &fds_at_start, &fds_at_end), 2) << fds;
    EXPECT_EQ(fds_at_start, fds_at_end);
  }
}

// How many descriptors process `pid` has open, sockets and others apart.
struct FdCount {
  int sockets = 0, others = 0;
  bool operator==(const FdCount&) const = default;
};
FdCount open_fds_of(pid_t pid) {
  FdCount n;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(e.path(), link_ec).string();
    ++(target.rfind("socket:", 0) == 0 ? n.sockets : n.others);
  }
  return n;
}

// As the owner, for `seconds`: connects to `socket_path` and sends frames
// with `per_message` copies of `attached` on each, as fast as the broker
// takes them, connecting again whenever it closes the connection. Returns
// the child's pid; it exits 0 when done.
pid_t send_descriptors_as(uint32_t uid, uint32_t gid, const std::string& socket_path, int attached, int per_message,
                          std::chrono::milliseconds lasting, int messages = -1) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (!become(uid, gid)) ::_exit(3);
  const auto end = std::chrono::steady_clock::now() + lasting;
  const std::string frame = frame_of(R"({"id":31,"type":"generation"})");
  int sent = 0;
  while (std::chrono::steady_clock::now() < end && (messages < 0 || sent < messages)) {
    const int s = connect_within(socket_path, timeval{0, 200000});
    if (s >= 0) {
      while (std::chrono::steady_clock::now() < end && (messages < 0 || sent < messages)) {
        if (send_with_descriptor(s, frame, attached, per_message) < 0) break;
        ++sent;
      }
      ::close(s);
    }
  }
  ::_exit(0);
}

// What each descriptor of process `pid` names, for a failure's message.
std::string fd_targets_of(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    out += e.path().filename().string() + "=" + fs::read_symlink(e.path(), link_ec).string() + " ";
  }
  return out;
}

bool child_succeeded(pid_t child) {
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// On a kernel that cannot refuse them (the path Debian 12 takes, with
// systemd's soft descriptor limit of 1,024), descriptors the owner floods
// the broker with take none of its table: after five floods of 253 a
// message the owner is served by the same worker.
TEST_F(BrokerServiceTest, FloodsOfDescriptorsTakeNeitherTheTableNorTheWorker) {
  start_harness({}, VORNA_TEST_WORKER, as_on_debian_12());
  std::optional<std::string> reply;
  ASSERT_NO_FATAL_FAILURE(wait_served(&reply));
  const auto first = workers();
  ASSERT_EQ(first.size(), 1u);

  platform::Fd attached(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(attached);
  for (int flood = 0; flood < 5; ++flood) {
    SCOPED_TRACE("flood " + std::to_string(flood));
    const pid_t sender = send_descriptors_as(user_->uid(), user_->gid(), socket_, attached.get(), 253, 2s);
    ASSERT_TRUE(child_succeeded(sender));
    ASSERT_TRUE(wait_until([&] {
      reply = request_as(user_->uid(), user_->gid(), socket_, R"({"id":6,"type":"generation"})");
      return reply && reply->find("\"ok\":true") != std::string::npos;
    }, 10s)) << (reply ? *reply : "no reply") << read_file(dir_ / "stderr");
  }
  EXPECT_EQ(workers(), first) << read_file(dir_ / "stderr");
  const std::string log = read_file(dir_ / "stderr");
  EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;

  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(harness_ended_within(10s), 0) << read_file(dir_ / "stderr");
  int fds_at_start = -1, fds_at_end = -2;
  const std::string fds = read_file(dir_ / "stdout");
  ASSERT_EQ(std::sscanf(fds.c_str(), "fds %d %d", &fds_at_start, &fds_at_end), 2) << fds;
  EXPECT_EQ(fds_at_start, fds_at_end);
}

// A drop that would wait (a Unix socket that holds a TCP socket with unsent
// bytes and a long linger) holds neither the drops after it nor the stop:
// after it and 1,000 descriptors more, the broker's table is back where it
// was within 2 s, and SIGTERM ends it.
TEST_F(BrokerServiceTest, ADropThatWouldWaitHoldsNeitherLaterDropsNorTheStop) {
#if defined(__SANITIZE_THREAD__)
  // That build drops on a thread, which waits out a nested socket's linger.
  GTEST_SKIP() << "the thread sanitizer cannot run the dropping child";
#endif
  start_harness({}, VORNA_TEST_WORKER, as_on_debian_12());
  std::optional<std::string> reply;
  ASSERT_NO_FATAL_FAILURE(wait_served(&reply));
  // The broker at rest: no client connected.
  FdCount at_rest{-1, -1};
  ASSERT_TRUE(wait_until([&] {
    const FdCount now = open_fds_of(harness_);
    const bool same = now == at_rest;
    at_rest = now;
    return same;
  }, 10s));
  const std::string targets_at_rest = fd_targets_of(harness_);

  // A Unix socket whose queue holds the lingering TCP socket.
  testsupport::LingeringTcp tcp = testsupport::LingeringTcp::make();
  int nest[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, nest), 0);
  platform::Fd holder(nest[0]), inner(nest[1]);
  ASSERT_TRUE(platform::send_descriptor(inner, tcp.client, std::chrono::seconds(5)));
  tcp.client.reset();
  inner.reset();
  const pid_t nested = send_descriptors_as(user_->uid(), user_->gid(), socket_, holder.get(), 1, 10s, 1);
  holder.reset();
  ASSERT_TRUE(child_succeeded(nested));
  platform::Fd attached(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const pid_t more = send_descriptors_as(user_->uid(), user_->gid(), socket_, attached.get(), 250, 10s, 4);
  ASSERT_TRUE(child_succeeded(more));
  ASSERT_TRUE(wait_until([&] {
    reply = request_as(user_->uid(), user_->gid(), socket_, R"({"id":7,"type":"generation"})");
    return reply && reply->find("\"ok\":true") != std::string::npos;
  }, 10s)) << (reply ? *reply : "no reply") << read_file(dir_ / "stderr");
  // Every descriptor sent is gone; sockets may be more by the broker's own
  // connections to its worker, of which it keeps up to 6 more for requests
  // that overlap.
  FdCount now;
  EXPECT_TRUE(wait_until([&] {
    now = open_fds_of(harness_);
    return now.others == at_rest.others && now.sockets >= at_rest.sockets && now.sockets <= at_rest.sockets + 6;
  })) << fd_targets_of(harness_) << " vs " << targets_at_rest;

  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(harness_ended_within(10s), 0) << read_file(dir_ / "stderr");
  int fds_at_start = -1, fds_at_end = -2;
  const std::string fds = read_file(dir_ / "stdout");
  ASSERT_EQ(std::sscanf(fds.c_str(), "fds %d %d", &fds_at_start, &fds_at_end), 2) << fds;
  EXPECT_EQ(fds_at_start, fds_at_end);
}

// A FUSE file system of one empty file, "f", served from a thread of this
// (root) process straight over /dev/fuse: it answers everything a look-up,
// an open and a release need, and a flush only from `answer_flushes_of`;
// any other flush is never answered, as a user's server may leave it. With
// `writeback_cache` the kernel keeps written pages dirty in its cache, and
// neither a write nor a change of the file's times is ever answered: the
// last release of a file of it, which writes the file's dirty pages back,
// waits for good. The connection is aborted when it goes, which ends every
// wait on it.
class UnansweredFlushFs {
 public:
  // Empty `why` once mounted at `dir`.
  UnansweredFlushFs(const fs::path& dir, std::string& why, bool writeback_cache = false)
      : dir_(dir), writeback_cache_(writeback_cache) {
    fuse_.reset(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!fuse_) {
      why = std::string("/dev/fuse: ") + std::strerror(errno);
      return;
    }
    fs::create_directory(dir);
    const std::string options =
        "fd=" + std::to_string(fuse_.get()) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("vorna-test", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why = std::string("mount fuse: ") + std::strerror(errno);
      fuse_.reset();
      return;
    }
    mounted_ = true;
    server_ = std::thread([this] { serve(); });
    // The connection's control folder, where it can be aborted whoever
    // else holds the device.
    struct stat root{};
    if (::stat(dir.c_str(), &root) == 0) {
      // Named by the kernel's own device number.
      const fs::path control = "/sys/fs/fuse/connections",
                     folder = control / std::to_string((major(root.st_dev) << 20) | minor(root.st_dev));
      if (!fs::exists(folder)) (void)::mount("fusectl", control.c_str(), "fusectl", 0, nullptr);
      if (fs::exists(folder / "abort")) abort_ = folder / "abort";
    }
  }
  ~UnansweredFlushFs() {
    abort();
    stop_.store(true);
    if (server_.joinable()) server_.join();
    fuse_.reset();  // aborts the connection: a flush still waiting fails
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  void answer_flushes_of(pid_t pid) { answered_pid_.store(pid); }
  // The flushes of the child processes of `pid` are answered too: those of
  // the broker's dropping children, which take a file in hand and flush it
  // as they close it.
  void answer_flushes_of_children_of(pid_t pid) { answered_parent_.store(pid); }
  // Whether the connection can be aborted while other processes hold the
  // device (a forked child's copy of it keeps the connection otherwise).
  bool abortable() const { return !abort_.empty(); }
  // Ends every request of the connection at once, answered or not: a task
  // that waits for one goes on.
  void abort() {
    if (!abort_.empty()) std::ofstream(abort_) << 1;
  }
  int device() const { return fuse_.get(); }
  // The server ends as a user's server process does: it stops reading and
  // closes its /dev/fuse descriptor, and nothing aborts the connection. It
  // ends once no process holds a copy of that descriptor.
  void end_server() {
    stop_.store(true);
    if (server_.joinable()) server_.join();
    fuse_.reset();
  }
  // Writes and changes of times left unanswered so far.
  int unanswered_writes() const { return unanswered_writes_.load(); }
  // Flushes left unanswered so far.
  int unanswered() const { return unanswered_.load(); }
  int releases() const { return releases_.load(); }

 private:
  void reply(const fuse_in_header& in, int error, const void* body = nullptr, size_t size = 0) {
    fuse_out_header out{};
    out.len = static_cast<uint32_t>(sizeof out + size);
    out.error = error;
    out.unique = in.unique;
    iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(body), size}};
    (void)::writev(fuse_.get(), parts, size ? 2 : 1);
  }
  static fuse_attr attr_of(uint64_t node) {
    fuse_attr a{};
    a.ino = node;
    a.mode = node == 1 ? (S_IFDIR | 0755) : (S_IFREG | 0666);
    a.nlink = node == 1 ? 2 : 1;
    a.blksize = 4096;
    return a;
  }
  void serve() {
    std::vector<char> buf(1 << 20);
    while (!stop_.load()) {
      pollfd pfd{fuse_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fuse_.get(), buf.data(), buf.size());
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) continue;
      fuse_in_header in{};
      std::memcpy(&in, buf.data(), sizeof in);
      const char* arg = buf.data() + sizeof in;
      switch (in.opcode) {
        case FUSE_INIT: {
          fuse_init_in init_in{};
          std::memcpy(&init_in, arg, std::min(sizeof init_in, static_cast<size_t>(n) - sizeof in));
          fuse_init_out init{};
          init.major = FUSE_KERNEL_VERSION;
          init.minor = std::min<uint32_t>(init_in.minor, FUSE_KERNEL_MINOR_VERSION);
          init.max_readahead = init_in.max_readahead;
          if (writeback_cache_) init.flags = init_in.flags & FUSE_WRITEBACK_CACHE;
          init.max_write = 4096;
          init.max_background = 16;
          init.congestion_threshold = 12;
          init.time_gran = 1;
          reply(in, 0, &init, sizeof init);
          break;
        }
        case FUSE_LOOKUP: {
          if (std::strcmp(arg, "f") != 0 || in.nodeid != 1) {
            reply(in, -ENOENT);
            break;
          }
          fuse_entry_out entry{};
          entry.nodeid = 2;
          entry.attr = attr_of(2);
          reply(in, 0, &entry, sizeof entry);
          break;
        }
        case FUSE_GETATTR: {
          fuse_attr_out out{};
          out.attr = attr_of(in.nodeid);
          reply(in, 0, &out, sizeof out);
          break;
        }
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
          fuse_open_out open{};
          open.fh = 1;
          reply(in, 0, &open, sizeof open);
          break;
        }
        case FUSE_FLUSH:
          if (static_cast<pid_t>(in.pid) == answered_pid_.load() ||
              (answered_parent_.load() > 0 && parent_of(static_cast<pid_t>(in.pid)) == answered_parent_.load()))
            reply(in, 0);
          else ++unanswered_;
          break;
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
          ++releases_;
          reply(in, 0);
          break;
        case FUSE_WRITE:
        case FUSE_SETATTR:
          if (!writeback_cache_) {
            reply(in, -ENOSYS);
            break;
          }
          ++unanswered_writes_;
          break;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
          break;
        default:
          reply(in, -ENOSYS);
      }
    }
  }

  static pid_t parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(") ");
    pid_t parent = -1;
    if (end != std::string::npos) std::sscanf(text.c_str() + end + 2, "%*c %d", &parent);
    return parent;
  }

  fs::path dir_;
  const bool writeback_cache_;
  platform::Fd fuse_;
  fs::path abort_;
  bool mounted_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<pid_t> answered_pid_{-1}, answered_parent_{-1};
  std::atomic<int> unanswered_{0}, releases_{0}, unanswered_writes_{0};
  std::thread server_;
};

// A file of a FUSE server that never answers its flush, attached to a
// request, holds neither the reply nor the stop.
TEST_F(BrokerServiceTest, AFileWhoseFlushIsNeverAnsweredHoldsNeitherTheReplyNorTheStop) {
  start_harness({}, VORNA_TEST_WORKER, as_on_debian_12());
  ASSERT_NO_FATAL_FAILURE(wait_served());

  std::string why;
  UnansweredFlushFs fuse(dir_ / "fuse", why);
  if (!why.empty()) GTEST_SKIP() << "no FUSE file system here: " << why;
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char byte = 0;
    if (!become(user_->uid(), user_->gid()) || ::read(go[0], &byte, 1) != 1) ::_exit(3);
    const int file = ::open((dir_ / "fuse" / "f").c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) ::_exit(4);
    const int s = connect_within(socket_, timeval{10, 0});
    if (s < 0) ::_exit(5);
    const std::string frame = frame_of(R"({"id":41,"type":"generation"})");
    if (send_with_descriptor(s, frame, file) != static_cast<ssize_t>(frame.size())) ::_exit(6);
    ::close(file);  // this process's own flush is answered
    std::string got;
    char buf[4096];
    ssize_t n;
    while (got.find("\"id\":41") == std::string::npos && (n = ::read(s, buf, sizeof buf)) > 0)
      got.append(buf, static_cast<size_t>(n));
    ::_exit(got.find("\"ok\":true") != std::string::npos ? 0 : 7);
  }
  ::close(go[0]);
  fuse.answer_flushes_of(child);
  fuse.answer_flushes_of_children_of(harness_);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  EXPECT_TRUE(child_succeeded(child)) << read_file(dir_ / "stderr");
  // The file is released once the connection has gone (its dropping child
  // flushes it, as it closes it, and that is answered).
  EXPECT_TRUE(wait_until([&] { return fuse.releases() > 0; }, 10s));

  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(harness_ended_within(10s), 0) << read_file(dir_ / "stderr");
  EXPECT_EQ(fuse.unanswered(), 0);
}

// Sends one out-of-band byte on `s`, with descriptor `fd` attached unless
// it is -1; what sendmsg returns.
ssize_t send_out_of_band(int s, int fd) {
  return send_with_descriptor(s, "U", fd, fd >= 0 ? 1 : 0, MSG_OOB);
}

// The child processes of process `pid` (of all its threads) that are not in
// `apart`.
std::set<pid_t> children_of(pid_t pid, const std::set<pid_t>& apart = {}) {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) {
      if (!apart.count(child)) out.insert(child);
    }
  }
  return out;
}

// An out-of-band byte carries nothing past the broker on a kernel that
// cannot refuse descriptors: the connection ends at the byte (a whole frame
// sent after it gets no reply), and what the byte carries goes with the
// connection where no request and no stop waits: a TCP socket with a long
// linger, a FUSE file. Seven connections that send nothing but such a byte
// cost the broker next to no processor time while the owner is served, and
// SIGTERM ends it. Where the kernel refuses descriptors, the byte with one
// is refused as any other send with one.
TEST_F(BrokerServiceTest, AnOutOfBandByteCarriesNothingPastTheBroker) {
#if defined(__SANITIZE_THREAD__)
  // That build drops on a thread, which waits out the socket's linger.
  GTEST_SKIP() << "the thread sanitizer cannot run the dropping child";
#endif
  const bool refusing_kernel = kernel_refuses_descriptors();
  for (const bool older_kernel : {true, false}) {
    SCOPED_TRACE(older_kernel ? "kernel without the refusal" : "kernel refuses");
    if (!older_kernel && !refusing_kernel) continue;
    fs::remove(policy_);
    start_harness({}, VORNA_TEST_WORKER, older_kernel ? as_on_debian_12() : std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(wait_served());
    std::string fuse_missing;
    UnansweredFlushFs fuse(dir_ / (older_kernel ? "fuse-old" : "fuse"), fuse_missing);
    // The dropping child flushes the file as it closes it.
    fuse.answer_flushes_of_children_of(harness_);
    testsupport::LingeringTcp tcp = testsupport::LingeringTcp::make();

    enum Carried { nothing, tcp_socket, fuse_file };
    for (const Carried carried : {nothing, tcp_socket, fuse_file}) {
      SCOPED_TRACE(carried);
      if (carried == fuse_file && !fuse_missing.empty()) continue;
      int go[2];
      ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
      const pid_t child = ::fork();
      if (child == 0) {
        char byte = 0;
        if (!become(user_->uid(), user_->gid()) || ::read(go[0], &byte, 1) != 1) ::_exit(3);
        int fd = -1;
        if (carried == tcp_socket) fd = tcp.client.get();
        if (carried == fuse_file) fd = ::open((dir_ / (older_kernel ? "fuse-old" : "fuse") / "f").c_str(), O_RDONLY | O_CLOEXEC);
        if (carried == fuse_file && fd < 0) ::_exit(4);
        const int s = connect_within(socket_, timeval{10, 0});
        if (s < 0) ::_exit(5);
        if (send_out_of_band(s, fd) != 1) ::_exit(errno == EPERM ? 10 : 6);
        // The sender lets go of its own reference: the broker's is the last.
        if (fd >= 0) {
          const linger abort_close{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
          ::close(fd);
        }
        const std::string frame = frame_of(R"({"id":51,"type":"generation"})");
        // The broker may have ended the connection already.
        if (::send(s, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()) && errno != EPIPE &&
            errno != ECONNRESET)
          ::_exit(7);
        char buf[4096];
        const ssize_t n = ::read(s, buf, sizeof buf);
        if (n > 0) ::_exit(8);  // answered: the byte was taken for a frame's
        ::_exit(n == 0 || errno == ECONNRESET ? 0 : 9);  // else not ended within 10 s
      }
      // This process's own flush of the file is answered.
      ::close(go[0]);
      fuse.answer_flushes_of(child);
      ASSERT_EQ(::write(go[1], "g", 1), 1);
      ::close(go[1]);
      if (carried == tcp_socket) tcp.client.reset();
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), !older_kernel && carried != nothing ? 10 : 0) << read_file(dir_ / "stderr");
    }
    if (older_kernel) {
      // Released with the connection, by a process that waits out no linger.
      EXPECT_NE(tcp.client_end(), "open");
      if (fuse_missing.empty()) {
        EXPECT_TRUE(wait_until([&] { return fuse.releases() > 0; }, 10s));
      }
    }

    // Seven connections, each with one out-of-band byte and nothing more,
    // held open for two seconds.
    const auto cpu_before = cpu_time_of(harness_);
    const auto started = std::chrono::steady_clock::now();
    int done[2];
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      ::close(done[0]);
      if (!become(user_->uid(), user_->gid())) ::_exit(3);
      std::vector<int> held;
      for (int i = 0; i < 7; ++i) {
        const int s = connect_within(socket_, timeval{10, 0});
        if (s < 0 || send_out_of_band(s, -1) != 1) ::_exit(4);
        held.push_back(s);
      }
      if (::write(done[1], "s", 1) != 1) ::_exit(5);
      std::this_thread::sleep_for(2s);
      char buf[64];
      for (const int s : held) {
        if (::read(s, buf, sizeof buf) > 0) ::_exit(6);
      }
      ::_exit(0);
    }
    ::close(done[1]);
    char sent = 0;
    ASSERT_EQ(::read(done[0], &sent, 1), 1);
    ::close(done[0]);
    ASSERT_NO_FATAL_FAILURE(wait_served());
    EXPECT_TRUE(child_succeeded(holder));
    const auto cpu = cpu_time_of(harness_) - cpu_before;
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Under half a core: a connection that spins on its byte takes a whole
    // one, and serving the owner meanwhile takes a sanitizer build a few
    // tenths of one on a busy machine.
    EXPECT_LT(cpu * 2, wall) << cpu.count() << " ms of processor time in " << wall.count() << " ms";

    ASSERT_EQ(::kill(harness_, SIGTERM), 0);
    EXPECT_EQ(harness_ended_within(10s), 0) << read_file(dir_ / "stderr");
  }
}

// The broker's own lines in `log` (not those it relays from a worker).
std::vector<std::string> broker_lines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t text = line.find("] ");
    if (line.rfind("[vorna-service ", 0) != 0 || text == std::string::npos) continue;
    if (line.compare(text + 2, 7, "worker ") == 0 && line.find(": ", text + 2) != std::string::npos) continue;
    out.push_back(line);
  }
  return out;
}

// A flood of connections, each closed with an out-of-band byte left unread
// (each costs a dropping child; the thread sanitizer's build closes them on
// a thread of its own): the state of the drops is logged when it
// changes, with counts, never per connection, so that ten seconds of it add
// a few lines at most; the children are all reaped, and the owner is served.
TEST_F(BrokerServiceTest, AFloodOfConnectionsClosedUnreadLogsAFewLines) {
  start_harness({}, VORNA_TEST_WORKER, as_on_debian_12());
  ASSERT_NO_FATAL_FAILURE(wait_served());
  const std::set<pid_t> apart = worker_pids();
  const size_t lines_before = broker_lines(read_file(dir_ / "stderr")).size();
  int counted[2];
  ASSERT_EQ(::pipe2(counted, O_CLOEXEC), 0);
  std::vector<pid_t> senders;
  for (int i = 0; i < 2; ++i) {
    const pid_t sender = ::fork();
    if (sender == 0) {
      if (!become(user_->uid(), user_->gid())) ::_exit(3);
      const auto end = std::chrono::steady_clock::now() + 10s;
      uint32_t n = 0;
      while (std::chrono::steady_clock::now() < end) {
        const int s = connect_within(socket_, timeval{1, 0});
        if (s < 0) continue;
        if (send_out_of_band(s, -1) == 1) ++n;
        ::close(s);
      }
      ::_exit(::write(counted[1], &n, sizeof n) == sizeof n ? 0 : 4);
    }
    senders.push_back(sender);
  }
  ::close(counted[1]);
  uint64_t connections = 0;
  for (const pid_t sender : senders) {
    EXPECT_TRUE(child_succeeded(sender));
    uint32_t n = 0;
    if (::read(counted[0], &n, sizeof n) == sizeof n) connections += n;
  }
  ::close(counted[0]);
  ASSERT_NO_FATAL_FAILURE(wait_served());
  std::set<pid_t> left;
  EXPECT_TRUE(wait_until([&] {
    left = children_of(harness_, apart);
    return left.empty();
  }, 20s)) << left.size() << " children left";
  const std::vector<std::string> lines = broker_lines(read_file(dir_ / "stderr"));
  std::string added;
  for (size_t i = lines_before; i < lines.size(); ++i) added += lines[i] + "\n";
  // A line as a state begins and one as it ends, at most one a state per
  // 10 s, for two states.
  EXPECT_LE(lines.size() - lines_before, 8u) << connections << " connections:\n" << added;
  EXPECT_GT(connections, 100u);
  RecordProperty("connections", static_cast<int>(connections));
  RecordProperty("lines", static_cast<int>(lines.size() - lines_before));
  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(harness_ended_within(10s), 0) << read_file(dir_ / "stderr");
}

// Drops one after another, from four senders at once: the broker never runs
// more than a few dropping children at a time and reaps each as it ends, so
// that none is left, not even a zombie, once the drops are done.
TEST_F(BrokerServiceTest, DroppingChildrenStayFewAndAreReapedAsTheyEnd) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer cannot run the dropping child";
#endif
  start_harness({}, VORNA_TEST_WORKER, as_on_debian_12());
  ASSERT_NO_FATAL_FAILURE(wait_served());
  std::set<pid_t> apart = worker_pids();
  platform::Fd attached(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::vector<pid_t> senders;
  for (int i = 0; i < 4; ++i)
    senders.push_back(send_descriptors_as(user_->uid(), user_->gid(), socket_, attached.get(), 1, 3s, 1));
  size_t most = 0;
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    most = std::max(most, children_of(harness_, apart).size());
    std::this_thread::sleep_for(1ms);
  }
  for (const pid_t sender : senders) EXPECT_TRUE(child_succeeded(sender));
  EXPECT_LE(most, 4u);
  std::set<pid_t> left;
  EXPECT_TRUE(wait_until([&] {
    left = children_of(harness_, apart);
    return left.empty();
  })) << left.size() << " children left";
  ASSERT_NO_FATAL_FAILURE(wait_served());
  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(harness_ended_within(10s), 0) << read_file(dir_ / "stderr");
}

// A pids cgroup of the test's own below this process's, where the kernel
// has a writable one (the pids controller of cgroup v1, or of cgroup v2
// where it is enabled); empty otherwise.
fs::path make_pids_cgroup() {
  std::string line, root;
  bool v2 = false;
  std::ifstream mounts("/proc/self/mounts");
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, point, type, options;
    fields >> source >> point >> type >> options;
    if (type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos) root = point;
    if (type == "cgroup2" && root.empty() &&
        read_file(fs::path(point) / "cgroup.subtree_control").find("pids") != std::string::npos) {
      root = point;
      v2 = true;
    }
  }
  if (root.empty()) return {};
  std::string own;
  std::ifstream cgroups("/proc/self/cgroup");
  while (std::getline(cgroups, line)) {
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    if (v2 ? controllers.empty() : ("," + controllers + ",").find(",pids,") != std::string::npos)
      own = line.substr(second + 1);
  }
  const fs::path dir = fs::path(root + own) / ("vorna-tasks-" + std::to_string(::getpid()));
  if (::mkdir(dir.c_str(), 0755) != 0 || !fs::exists(dir / "pids.max")) return {};
  return dir;
}

// At a task limit no dropping child (and no client thread) can start: a
// connection whose queue holds a TCP socket with a long linger then waits,
// unread, and is never closed on a thread of the broker, the broker says
// so (once, as the state begins), and once the limit is raised the socket
// is dropped and the owner served. SIGTERM ends the broker.
TEST_F(BrokerServiceTest, AtATaskLimitADropWaitsForAChildAndSaysSo) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer cannot run the dropping child";
#endif
  const fs::path tasks = make_pids_cgroup();
  if (tasks.empty()) GTEST_SKIP() << "no writable pids cgroup here";
  struct Remove {
    fs::path dir;
    ~Remove() {
      for (int i = 0; i < 200 && ::rmdir(dir.c_str()) != 0 && errno == EBUSY; ++i) std::this_thread::sleep_for(10ms);
    }
  } remove{tasks};
  start_harness({}, VORNA_TEST_WORKER,
                {"/bin/sh", "-c", "echo $$ > " + (tasks / "cgroup.procs").string() + "; exec \"$@\"", "sh",
                 VORNA_WITHOUT_FD_REFUSAL});
  ASSERT_NO_FATAL_FAILURE(wait_served());
  // No task more: neither a client thread nor a child.
  std::ofstream(tasks / "pids.max") << 1;

  testsupport::LingeringTcp tcp = testsupport::LingeringTcp::make();
  const pid_t sender = send_descriptors_as(user_->uid(), user_->gid(), socket_, tcp.client.get(), 1, 10s, 1);
  tcp.client.reset();
  ASSERT_TRUE(child_succeeded(sender));
  const std::string waits = "] closed connections wait for a dropping child: ";
  EXPECT_TRUE(wait_until([&] {
    (void)request_as(user_->uid(), user_->gid(), socket_, R"({"id":8,"type":"generation"})", 1s);
    return read_file(dir_ / "stderr").find(waits) != std::string::npos;
  }, 20s)) << read_file(dir_ / "stderr");
  // Kept, unread: not closed here, nor anywhere else.
  EXPECT_EQ(tcp.client_end(), "open");

  std::ofstream(tasks / "pids.max") << "max";
  EXPECT_NE(tcp.client_end(), "open");
  // Answered again (the worker, which could start no thread either, may
  // have failed meanwhile: any reply will do).
  EXPECT_TRUE(wait_until([&] {
    return request_as(user_->uid(), user_->gid(), socket_, R"({"id":9,"type":"generation"})", 1s).has_value();
  }, 20s)) << read_file(dir_ / "stderr");
  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(harness_ended_within(10s), 0) << read_file(dir_ / "stderr");
}

// The state letter of task `task` (a /proc/<pid> or /proc/<pid>/task/<tid>
// folder): 'D' while it waits uninterruptibly; 0 when it is gone.
char task_state(const fs::path& task) {
  const std::string stat = read_file(task / "stat");
  const size_t end = stat.rfind(") ");
  return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

// Whether task `task` waits in a FUSE file system's call, as far as its
// kernel stack tells (where the kernel shows it); no when it does not.
bool in_fuse(const fs::path& task) { return read_file(task / "stack").find(" fuse_") != std::string::npos; }

// The threads of process `pid` with what each waits in, for a failure's
// message: those that wait uninterruptibly or in a FUSE call (none: empty),
// or all of them.
std::string threads_waiting(pid_t pid, bool held_only) {
  std::string out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (held_only && task_state(task.path()) != 'D' && !in_fuse(task.path())) continue;
    std::string name = read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out += task.path().filename().string() + " " + name + " in " + read_file(task.path() / "wchan") + "; ";
  }
  return out;
}

// As the owner, in a child that starts once `go` is readable: `first`
// connections to `socket_path`, each with one request that carries a file
// `path` of a FUSE server, opened anew for each and closed here right after
// the send while it is still clean (its flush, which the server answers,
// writes nothing back). Then a page of the file is written through a
// descriptor of its own, which this process keeps open, and the connections
// are closed: the broker's reference to each file is the last one, and its
// release writes that page back. (The test's stopped worker keeps the
// broker from ending any of them before the page is written.) A byte to
// `sent` follows. Once `go` is readable again, `later` connections that may
// be refused (each connect is given up after `later_connect_limit`), each with a
// request that carries a Unix socket whose queue holds such a file, put
// there and closed before the page was written; then the digit of how many
// connected goes to `sent`. Then the child waits to be killed.
// With `send_device` each of the `first` requests carries the server's
// /dev/fuse descriptor too, after the file, and this process closes its own
// copy once they are sent: the broker's copies and the test's are then the
// connection's only ones.
// The broker's queue holds one connection that it has not taken yet, so on
// a busy machine a connect may wait seconds for the one before it: the
// limit only gives up on a broker that takes none.
constexpr std::chrono::seconds later_connect_limit{30};
pid_t queue_fuse_files_as(uint32_t uid, uint32_t gid, const std::string& socket_path, const fs::path& path,
                          int first, int later, int fuse_device, int go, int sent, bool send_device = false) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (!send_device) ::close(fuse_device);  // the test alone keeps the FUSE connection
  char byte = 0;
  if (!become(uid, gid) || ::read(go, &byte, 1) != 1) ::_exit(3);
  std::vector<std::pair<int, int>> nests;  // a socket holding a file, and its peer
  for (int i = 0; i < later; ++i) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int pair[2];
    if (file < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) ::_exit(4);
    if (send_with_descriptor(pair[1], "f", file) != 1) ::_exit(5);
    ::close(file);
    nests.emplace_back(pair[0], pair[1]);
  }
  const std::string frame = frame_of(R"({"id":61,"type":"generation"})");
  std::vector<int> connections;
  for (int i = 0; i < first; ++i) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int s = connect_within(socket_path, timeval{10, 0});
    if (file < 0 || s < 0) ::_exit(6);
    if (send_device) {
      if (send_with_descriptors(s, frame, {file, fuse_device}) != static_cast<ssize_t>(frame.size())) ::_exit(7);
    } else if (send_with_descriptor(s, frame, file) != static_cast<ssize_t>(frame.size())) {
      ::_exit(7);
    }
    ::close(file);
    connections.push_back(s);
  }
  if (send_device) ::close(fuse_device);
  const int written = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (written < 0 || ::write(written, "x", 1) != 1) ::_exit(8);
  for (const int s : connections) ::close(s);
  if (::write(sent, "s", 1) != 1) ::_exit(9);
  if (later > 0) {
    if (::read(go, &byte, 1) != 1) ::_exit(10);
    char connected = '0';
    for (const auto& [holder, peer] : nests) {
      // One that could not go is kept: its close here would be the last.
      const int s = connect_within(socket_path, timeval{later_connect_limit.count(), 0});
      if (s < 0) continue;
      if (send_with_descriptor(s, frame, holder) != static_cast<ssize_t>(frame.size())) ::_exit(11);
      ::close(holder);
      ::close(peer);
      ::close(s);
      ++connected;
    }
    if (::write(sent, &connected, 1) != 1) ::_exit(12);
  }
  for (;;) ::pause();
}

// One byte from `fd` within `limit`; none when none came.
std::optional<char> byte_within(int fd, std::chrono::milliseconds limit) {
  pollfd ready{fd, POLLIN, 0};
  char byte = 0;
  if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1 || ::read(fd, &byte, 1) != 1) return std::nullopt;
  return byte;
}

size_t occurrences(const std::string& text, std::string_view of) {
  size_t n = 0;
  for (size_t at = text.find(of); at != std::string::npos; at = text.find(of, at + 1)) ++n;
  return n;
}

// Files of a FUSE server that never answers a write, queued on the owner's
// connections with a page to write back at their release: the child that
// drops such a connection waits in its close for good. Round after round of
// six such connections the broker runs no more than its few dropping
// children (three wait, the fourth takes the later drops in hand), drops
// none on a thread of its own, costs next to no processor time, and serves
// the owner's next connections meanwhile; its children end with the FUSE
// connection: when root aborts it, and, where each request carried the
// server's /dev/fuse descriptor too, when the server itself ends, since the
// children let go of those copies first. With its children stuck, SIGTERM
// still ends the broker, and a broker started again binds at once.
TEST_F(BrokerServiceTest, FuseFilesWhoseWriteIsNeverAnsweredHoldOnlyTheBoundsChildren) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer cannot run the dropping child";
#endif
  start_harness({}, VORNA_TEST_WORKER, as_on_debian_12());
  ASSERT_NO_FATAL_FAILURE(wait_served());
  std::set<pid_t> apart = worker_pids();
  constexpr size_t bound = 4;
  size_t most = 0;
  auto children = [&] {
    const std::set<pid_t> now = children_of(harness_, apart);
    most = std::max(most, now.size());
    return now;
  };
  auto served = [&](int id) {
    const std::string request = R"({"id":)" + std::to_string(id) + R"(,"type":"generation"})";
    const auto reply = request_as(user_->uid(), user_->gid(), socket_, request, 10s);
    return reply && reply->find("\"ok\":true") != std::string::npos;
  };
  // How the round's FUSE connection ends: aborted by root, or by its
  // server's end (the requests carry its /dev/fuse descriptor too).
  enum Round { aborted, device_sent, stopped };
  int mounts = 0, arranged_again = 0;
  for (const Round round : {aborted, device_sent, stopped}) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (bool again = true; again;) {
      again = false;
      std::string why;
      const fs::path mount = dir_ / ("fuse-" + std::to_string(mounts++));
      UnansweredFlushFs fuse(mount, why, true);
      if (!why.empty()) GTEST_SKIP() << "no FUSE file system here: " << why;
      if (!fuse.abortable()) GTEST_SKIP() << "no FUSE control file system here";
      int go[2], sent[2];
      ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
      ASSERT_EQ(::pipe2(sent, O_CLOEXEC), 0);
      // Killed once the connection has ended: its own close of the written
      // file waits for the write back until then.
      struct Owner {
        UnansweredFlushFs& fuse;
        pid_t pid;
        ~Owner() {
          fuse.abort();
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
      } owner{fuse, queue_fuse_files_as(user_->uid(), user_->gid(), socket_, mount / "f", 6, round == stopped ? 3 : 0,
                                        fuse.device(), go[0], sent[1], round == device_sent)};
      platform::Fd go_on(go[1]), sent_all(sent[0]);
      ::close(go[0]);
      ::close(sent[1]);
      fuse.answer_flushes_of(owner.pid);
      {
        // The worker stopped until the page is written: the requests wait.
        const pid_t worker = static_cast<pid_t>(workers().back().first);
        apart.insert(worker);
        struct Resume {
          pid_t pid;
          ~Resume() { ::kill(pid, SIGCONT); }
        } resume{worker};
        ASSERT_EQ(::kill(worker, SIGSTOP), 0);
        ASSERT_EQ(::write(go_on.get(), "g", 1), 1);
        ASSERT_TRUE(byte_within(sent_all.get(), 30s)) << read_file(dir_ / "stderr");
      }

      // The bound's children: three wait in a close for the write back (its
      // stack shows it, where the kernel shows stacks), the fourth holds
      // the later drops, their /dev/fuse copies closed.
      std::set<pid_t> stuck;
      auto waiting = [](pid_t pid) {
        const fs::path task = "/proc/" + std::to_string(pid);
        const char state = task_state(task);
        return state != 0 && state != 'Z' && (read_file(task / "stack").empty() || in_fuse(task));
      };
      const bool all_stuck = wait_until([&] {
        stuck = children();
        return stuck.size() == bound && std::count_if(stuck.begin(), stuck.end(), waiting) >= 3;
      }, 20s);
      if (!all_stuck && fuse.releases() > 0 && arranged_again < 3) {
        // A file was released, clean, before its page was written: the
        // broker answered a request without the stopped worker and dropped
        // its connection early. The round tests nothing of the drops then,
        // and is arranged again once what it left has ended.
        std::cerr << "round " << round << ": " << fuse.releases() << " files dropped before the page was written; again\n";
        ++arranged_again;
        fuse.abort();
        EXPECT_TRUE(wait_until([&] { return children().empty(); }, 10s));
        ASSERT_NO_FATAL_FAILURE(wait_served());
        again = true;
        continue;
      }
      EXPECT_TRUE(all_stuck) << stuck.size() << " children, " << fuse.releases() << " released";
      EXPECT_TRUE(wait_until([&] { return fuse.unanswered_writes() > 0; }, 10s));
      if (round == stopped) {
        // More such files, each in a socket of its own: every connection is
        // taken and its drop taken in hand.
        // The broker is held up for 2 s as they start, as a busy machine
        // may hold it: the connections wait for it rather than give up.
        ASSERT_EQ(::kill(harness_, SIGSTOP), 0);
        ASSERT_EQ(::write(go_on.get(), "g", 1), 1);
        std::this_thread::sleep_for(2s);
        ASSERT_EQ(::kill(harness_, SIGCONT), 0);
        const std::optional<char> connected = byte_within(sent_all.get(), 4 * later_connect_limit);
        ASSERT_TRUE(connected) << read_file(dir_ / "stderr");
        EXPECT_EQ(*connected, '3');
      }
      // The owner is served meanwhile, and the broker sits idle: a spin is
      // a whole core, idle under a tenth.
      const auto cpu_before = cpu_time_of(harness_);
      const auto started = std::chrono::steady_clock::now();
      EXPECT_TRUE(wait_until([&] { return served(62); }, 60s)) << read_file(dir_ / "stderr");
      std::this_thread::sleep_for(2s);
      const auto cpu = cpu_time_of(harness_) - cpu_before;
      const auto wall =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      EXPECT_LT(cpu * 2, wall) << cpu.count() << " ms of processor time in " << wall.count() << " ms";
      RecordProperty("broker_cpu_ms_round_" + std::to_string(round), static_cast<int>(cpu.count()));
      RecordProperty("wall_ms_round_" + std::to_string(round), static_cast<int>(wall.count()));
      EXPECT_TRUE(served(63)) << read_file(dir_ / "stderr");
      EXPECT_EQ(children(), stuck);
      std::string held;
      EXPECT_TRUE(wait_until([&] {
        held = threads_waiting(harness_, true);
        return held.empty();
      })) << "broker threads held: " << held;

      if (round != stopped) {
        if (round == aborted) fuse.abort();
        // The server's end ends the connection: no copy of its device is
        // left with the drops.
        if (round == device_sent) fuse.end_server();
        const auto ended_at = std::chrono::steady_clock::now();
        // Each child ends and is reaped.
        std::set<pid_t> left;
        EXPECT_TRUE(wait_until([&] {
          left = children();
          return left.empty();
        }, 120s)) << left.size() << " children left; " << fuse.releases() << " released";
        RecordProperty(round == aborted ? "children_end_after_abort_ms" : "children_end_after_server_end_ms",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - ended_at)
                                            .count()));
        ASSERT_NO_FATAL_FAILURE(wait_served());
        continue;
      }
      // The children still wait: the stop does not.
      const size_t ready_before = occurrences(notifications(), "READY=1");
      ASSERT_EQ(::kill(harness_, SIGTERM), 0);
      ASSERT_EQ(harness_ended_within(10s), 0) << read_file(dir_ / "stderr");
      // It ended while they still wait, and so it binds again while they do.
      EXPECT_TRUE(std::count_if(stuck.begin(), stuck.end(), waiting) >= 3);
      start_harness({}, VORNA_TEST_WORKER, as_on_debian_12(), "restarted-");
      EXPECT_TRUE(wait_until([&] { return occurrences(notifications(), "READY=1") > ready_before; }, 20s))
          << read_file(dir_ / "restarted-stderr");
      ASSERT_NO_FATAL_FAILURE(wait_served());
      ASSERT_EQ(::kill(harness_, SIGTERM), 0);
      EXPECT_EQ(harness_ended_within(10s), 0) << read_file(dir_ / "restarted-stderr");
    }
  }
  EXPECT_LE(most, bound);
}

// As the owner: one connection to `socket_path` whose request comes in
// pieces, each piece a message of its own: the first carries a file at
// `path` of a FUSE server (its page already written, so that any close of
// it waits for the write back), the next `fillers` carry 253 copies of
// /dev/null each, the last carries the server's /dev/fuse descriptor
// `fuse_device`, whose copy here is closed once sent. The request is whole
// only with the last piece, so the broker takes every piece before it
// answers. A byte to `sent` follows; then the child waits to be killed,
// holding the file and the page's writer.
pid_t send_fuse_device_behind_as(uint32_t uid, uint32_t gid, const std::string& socket_path, const fs::path& path,
                                 int fuse_device, int fillers, int sent) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  // Room for what is in flight: the kernel charges it to the sender's limit.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (!become(uid, gid)) ::_exit(3);
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int written = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (file < 0 || written < 0 || null < 0 || ::write(written, "x", 1) != 1) ::_exit(4);
  const std::string frame = frame_of(R"({"id":64,"type":"generation"})");
  if (frame.size() < static_cast<size_t>(fillers) + 2) ::_exit(5);
  // The broker ends the connection once it reads the file's message, and
  // the sends behind it then fail: tried again on a new connection until
  // the whole queue is in before that (a connection left behind holds the
  // file without the device, and ends with the server).
  bool whole = false;
  for (int attempt = 0; attempt < 1000 && !whole; ++attempt) {
    const int s = connect_within(socket_path, timeval{10, 0});
    if (s < 0) ::_exit(6);
    size_t at = 0;
    whole = send_with_descriptor(s, frame.substr(at++, 1), file) == 1;
    for (int i = 0; whole && i < fillers; ++i)
      whole = send_with_descriptor(s, frame.substr(at++, 1), null, 253) == 1;
    const std::string rest = frame.substr(at);
    whole = whole && send_with_descriptor(s, rest, fuse_device) == static_cast<ssize_t>(rest.size());
    if (!whole) ::close(s);
  }
  if (!whole) ::_exit(7);
  ::close(fuse_device);
  ::close(null);
  if (::write(sent, "s", 1) != 1) ::_exit(10);
  for (;;) ::pause();
}

// A connection that holds a FUSE file whose close waits for a write back
// that is never answered, and, somewhere in its queue, the server's
// /dev/fuse descriptor: the child that drops it ends once the server does,
// wherever the device sits, right after the file or behind more
// descriptors than one child holds at once (its copy is then never closed
// first, and the connection, and the child, would live for good).
TEST_F(BrokerServiceTest, ADroppedFuseDeviceEndsItsConnectionWhereverItSitsInTheQueue) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer cannot run the dropping child";
#endif
  start_harness({}, VORNA_TEST_WORKER, as_on_debian_12());
  ASSERT_NO_FATAL_FAILURE(wait_served());
  const struct {
    const char* where;
    int fillers;
  } cases[] = {{"right after the file", 0}, {"behind 20 messages of 253 descriptors", 20}};
  int mounts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    std::string why;
    const fs::path mount = dir_ / ("fuse-behind-" + std::to_string(mounts++));
    UnansweredFlushFs fuse(mount, why, true);
    if (!why.empty()) GTEST_SKIP() << "no FUSE file system here: " << why;
    if (!fuse.abortable()) GTEST_SKIP() << "no FUSE control file system here";
    const std::set<pid_t> apart = worker_pids();
    int sent[2];
    ASSERT_EQ(::pipe2(sent, O_CLOEXEC), 0);
    struct Owner {
      UnansweredFlushFs& fuse;
      pid_t pid;
      ~Owner() {
        fuse.abort();
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } owner{fuse, send_fuse_device_behind_as(user_->uid(), user_->gid(), socket_, mount / "f", fuse.device(),
                                             c.fillers, sent[1])};
    platform::Fd sent_all(sent[0]);
    ::close(sent[1]);
    ASSERT_TRUE(byte_within(sent_all.get(), 30s)) << read_file(dir_ / "stderr");
    // The child that drops the connection waits in the file's close.
    std::set<pid_t> stuck;
    EXPECT_TRUE(wait_until([&] {
      stuck = children_of(harness_, apart);
      return !stuck.empty() && fuse.unanswered_writes() > 0;
    }, 60s)) << stuck.size() << " children, " << fuse.unanswered_writes() << " writes unanswered";
    // The server ends, as a user's server may: nothing aborts the
    // connection, which ends with the last copy of its device.
    fuse.end_server();
    std::set<pid_t> left;
    EXPECT_TRUE(wait_until([&] {
      left = children_of(harness_, apart);
      return left.empty();
    }, 120s)) << left.size() << " children left";
    ASSERT_NO_FATAL_FAILURE(wait_served());
  }
  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(harness_ended_within(10s), 0) << read_file(dir_ / "stderr");
}

// How a nested socket's queue is laid out before what waits in it.
enum class Layout { empty_packet_first, credentials, security_labels, beyond_one_message, peer_reset };

// Sends `bytes` on `s` with `fds` attached (none when empty); whether all of
// it went.
bool send_message(int s, std::string_view bytes, const std::vector<int>& fds) {
  if (fds.empty()) return ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  return send_with_descriptors(s, bytes, fds) == static_cast<ssize_t>(bytes.size());
}

// Queues `waiting` (in that order) in the socket `peer` sends to, behind
// what `layout` puts before it: an empty packet; 251 copies of `filler` in
// the same message, for a receiver that asked for credentials or labels
// (which the kernel puts before the descriptors); two messages of 253
// copies, with empty packets between where the socket has packets; or
// nothing, for a peer that then goes with a message of the socket's unread
// (a reset told ahead of the queue).
bool queue_behind(int peer, int type, Layout layout, int filler, const std::vector<int>& waiting) {
  const bool packets = type != SOCK_STREAM;
  switch (layout) {
    case Layout::empty_packet_first:
      return send_message(peer, "", {}) && send_message(peer, "x", waiting);
    case Layout::credentials:
    case Layout::security_labels: {
      std::vector<int> fds(253 - waiting.size(), filler);
      fds.insert(fds.end(), waiting.begin(), waiting.end());
      return send_message(peer, "x", fds);
    }
    case Layout::beyond_one_message:
      for (int i = 0; i < 2; ++i) {
        if (!send_message(peer, "x", std::vector<int>(253, filler))) return false;
        if (packets && !send_message(peer, "", {})) return false;
      }
      for (const int fd : waiting) {
        if (!send_message(peer, "x", {fd})) return false;
        if (packets && !send_message(peer, "", {})) return false;
      }
      return true;
    case Layout::peer_reset:
      return send_message(peer, "x", waiting);
  }
  return false;
}

// As the owner, in a child: a Unix socket of `type` whose queue holds,
// behind what `layout` puts before them, a file at `path` of a FUSE server
// and the server's /dev/fuse descriptor `fuse_device`. The file is put
// there and closed while clean (its flush, answered, writes nothing back);
// then a page of it is written through a descriptor of its own, so that
// the queued file's release writes that page back. All that once `go` is
// readable; then a byte 'r' to `sent`, and once `go` is readable again
// (the server has gone by then), the socket goes to
// the broker at `socket_path` with a request, and every other copy of it
// and of the device is closed; a byte 's' to `sent`. Then the writer is
// closed, which waits for its write back until the FUSE connection ends:
// the child exits 0 once it has.
pid_t nest_fuse_file_as(uint32_t uid, uint32_t gid, const std::string& socket_path, const fs::path& path,
                        int fuse_device, int type, Layout layout, int go, int sent) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  // Room for what is in flight: the kernel charges it to the sender's limit.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  char byte = 0;
  if (!become(uid, gid) || ::read(go, &byte, 1) != 1) ::_exit(3);
  int nest[2];
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, nest) != 0) ::_exit(4);
  const int one = 1;
  if (layout == Layout::credentials && ::setsockopt(nest[0], SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) ::_exit(5);
  if (layout == Layout::security_labels && ::setsockopt(nest[0], SOL_SOCKET, SO_PASSSEC, &one, sizeof one) != 0)
    ::_exit(5);
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (file < 0 || null < 0) ::_exit(6);
  if (!queue_behind(nest[1], type, layout, null, {file, fuse_device})) ::_exit(7);
  if (layout == Layout::peer_reset) {
    // A byte left unread at the peer, which then goes: the socket sent
    // has a pending ECONNRESET in front of its queue.
    if (::send(nest[0], "y", 1, MSG_NOSIGNAL) != 1) ::_exit(13);
    if (type == SOCK_DGRAM) {
      sockaddr sa{};
      sa.sa_family = AF_UNSPEC;
      if (::connect(nest[1], &sa, sizeof sa) != 0) ::_exit(14);
    } else {
      ::close(nest[1]);
      nest[1] = -1;
    }
  }
  ::close(file);
  ::close(null);
  const int written = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (written < 0 || ::write(written, "x", 1) != 1) ::_exit(8);
  if (::write(sent, "r", 1) != 1 || ::read(go, &byte, 1) != 1) ::_exit(9);
  const int s = connect_within(socket_path, timeval{10, 0});
  if (s < 0) ::_exit(10);
  const std::string frame = frame_of(R"({"id":65,"type":"generation"})");
  if (send_with_descriptor(s, frame, nest[0]) != static_cast<ssize_t>(frame.size())) ::_exit(11);
  ::close(nest[0]);
  ::close(nest[1]);
  ::close(fuse_device);
  if (::write(sent, "s", 1) != 1) ::_exit(12);
  ::close(written);
  ::_exit(0);
}

// A connection whose queue holds a Unix socket (stream, datagram or
// sequenced packets), whose own queue holds a FUSE file with a page to
// write back and the server's /dev/fuse descriptor behind an empty packet,
// behind SCM_MAX_FD descriptors for a socket that asked for credentials or
// labels, or behind more than one message of descriptors; the server has
// gone before the broker reads. The dropping child reads every message of
// the nested socket and closes the device before anything that can wait:
// the FUSE connection ends, and with it every wait on it; the broker's
// children end and none is left waiting.
TEST_F(BrokerServiceTest, ADroppedFuseFileNeverOutlivesItsDeviceWhateverTheNestedQueueHolds) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer cannot run the dropping child";
#endif
  start_harness({}, VORNA_TEST_WORKER, as_on_debian_12());
  ASSERT_NO_FATAL_FAILURE(wait_served());
  const struct {
    const char* name;
    int type;
    Layout layout;
  } rows[] = {
      {"seqpacket, its peer gone with a packet unread", SOCK_SEQPACKET, Layout::peer_reset},
      {"datagram, its peer disconnected with a datagram unread", SOCK_DGRAM, Layout::peer_reset},
      {"stream, its peer gone with a byte unread", SOCK_STREAM, Layout::peer_reset},
      {"seqpacket, an empty packet first", SOCK_SEQPACKET, Layout::empty_packet_first},
      {"datagram, an empty datagram first", SOCK_DGRAM, Layout::empty_packet_first},
      {"stream, credentials asked for", SOCK_STREAM, Layout::credentials},
      {"seqpacket, credentials asked for", SOCK_SEQPACKET, Layout::credentials},
      {"datagram, credentials asked for", SOCK_DGRAM, Layout::credentials},
      {"stream, security labels asked for", SOCK_STREAM, Layout::security_labels},
      {"seqpacket, security labels asked for", SOCK_SEQPACKET, Layout::security_labels},
      {"datagram, security labels asked for", SOCK_DGRAM, Layout::security_labels},
      {"stream, 506 descriptors before", SOCK_STREAM, Layout::beyond_one_message},
      {"seqpacket, 506 descriptors and empty packets before", SOCK_SEQPACKET, Layout::beyond_one_message},
      {"datagram, 506 descriptors and empty datagrams before", SOCK_DGRAM, Layout::beyond_one_message},
  };
  int mounts = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string why;
    const fs::path mount = dir_ / ("fuse-nested-" + std::to_string(mounts++));
    UnansweredFlushFs fuse(mount, why, true);
    if (!why.empty()) GTEST_SKIP() << "no FUSE file system here: " << why;
    if (!fuse.abortable()) GTEST_SKIP() << "no FUSE control file system here";
    const std::set<pid_t> apart = worker_pids();
    int go[2], sent[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(sent, O_CLOEXEC), 0);
    // Whatever happens, the connection is aborted before the sender is
    // waited for: nothing is left waiting on it.
    struct Sender {
      UnansweredFlushFs& fuse;
      pid_t pid;
      bool reaped = false;
      ~Sender() {
        fuse.abort();
        if (!reaped) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
      }
    } sender{fuse, nest_fuse_file_as(user_->uid(), user_->gid(), socket_, mount / "f", fuse.device(), row.type,
                                     row.layout, go[0], sent[1])};
    platform::Fd go_on(go[1]), told(sent[0]);
    ::close(go[0]);
    ::close(sent[1]);
    fuse.answer_flushes_of(sender.pid);
    ASSERT_EQ(::write(go_on.get(), "g", 1), 1);
    ASSERT_EQ(byte_within(told.get(), 30s), std::optional<char>('r')) << read_file(dir_ / "stderr");
    // The server goes as a user's does: it stops reading and closes its
    // device; the copies queued in the socket keep the connection.
    fuse.end_server();
    ASSERT_EQ(::write(go_on.get(), "g", 1), 1);
    ASSERT_EQ(byte_within(told.get(), 30s), std::optional<char>('s')) << read_file(dir_ / "stderr");
    // The connection ends once the dropping child has closed the device:
    // the sender's own write back fails then, and it exits.
    int status = -1;
    EXPECT_TRUE(wait_until([&] { return ::waitpid(sender.pid, &status, WNOHANG) == sender.pid; }, 60s))
        << "the FUSE connection still lives; broker threads: " << threads_waiting(harness_, false);
    sender.reaped = status != -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::set<pid_t> left;
    EXPECT_TRUE(wait_until([&] {
      left = children_of(harness_, apart);
      return left.empty();
    }, 60s)) << left.size() << " children left";
    std::string held;
    EXPECT_TRUE(wait_until([&] {
      held = threads_waiting(harness_, true);
      return held.empty();
    }, 10s)) << "broker threads held: " << held;
    ASSERT_NO_FATAL_FAILURE(wait_served());
  }
  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(harness_ended_within(10s), 0) << read_file(dir_ / "stderr");
}

// What a drop holds that cannot wait on anything (a pipe's write end, a
// memfd) is closed by its child as it arrives, whatever else the drop
// holds: with the child waiting in the close of a FUSE file whose flush its
// server leaves unanswered, the pipe's reader sees its end and the memfd
// is released. Once the connection is aborted the child ends.
TEST_F(BrokerServiceTest, ADropKeepsOnlyWhatCanWait) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer cannot run the dropping child";
#endif
  start_harness({}, VORNA_TEST_WORKER, as_on_debian_12());
  ASSERT_NO_FATAL_FAILURE(wait_served());
  std::string why;
  const fs::path mount = dir_ / "fuse-kept";
  UnansweredFlushFs fuse(mount, why);
  if (!why.empty()) GTEST_SKIP() << "no FUSE file system here: " << why;
  if (!fuse.abortable()) GTEST_SKIP() << "no FUSE control file system here";
  const std::set<pid_t> apart = worker_pids();
  int ends[2], go[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  platform::Fd pipe_read(ends[0]);
  // The memfd's release is seen as its close (the last one of its file).
  platform::Fd memory(static_cast<int>(::syscall(SYS_memfd_create, "vorna-test", MFD_CLOEXEC)));
  ASSERT_TRUE(memory);
  ASSERT_EQ(::ftruncate(memory.get(), 16384), 0);
  platform::Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), ("/proc/self/fd/" + std::to_string(memory.get())).c_str(),
                                IN_CLOSE_WRITE | IN_CLOSE_NOWRITE),
            0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    char byte = 0;
    if (!become(user_->uid(), user_->gid()) || ::read(go[0], &byte, 1) != 1) ::_exit(3);
    const int file = ::open((mount / "f").c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) ::_exit(4);
    const int s = connect_within(socket_, timeval{10, 0});
    if (s < 0) ::_exit(5);
    // The file first: the child's exit would close it first, and wait.
    const std::string frame = frame_of(R"({"id":66,"type":"generation"})");
    if (send_with_descriptors(s, frame, {file, ends[1], memory.get()}) != static_cast<ssize_t>(frame.size()))
      ::_exit(6);
    ::close(file);  // this process's own flush is answered
    ::close(ends[1]);
    ::close(memory.get());
    ::close(s);
    ::_exit(0);
  }
  ::close(ends[1]);
  ::close(go[0]);
  memory.reset();
  struct Abort {
    UnansweredFlushFs& fuse;
    ~Abort() { fuse.abort(); }
  } abort_at_end{fuse};
  fuse.answer_flushes_of(child);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  EXPECT_TRUE(child_succeeded(child)) << read_file(dir_ / "stderr");
  // The dropping child waits in the file's flush.
  std::set<pid_t> waiting;
  ASSERT_TRUE(wait_until([&] {
    waiting = children_of(harness_, apart);
    return waiting.size() == 1 && fuse.unanswered() > 0;
  }, 60s)) << waiting.size() << " children, " << fuse.unanswered() << " flushes unanswered";
  pollfd pfd{pipe_read.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 30000), 1);
  char byte = 0;
  EXPECT_EQ(::read(pipe_read.get(), &byte, 1), 0);
  pollfd closed{watch.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&closed, 1, 30000), 1) << "the memfd is still held";
  EXPECT_EQ(children_of(harness_, apart), waiting);
  fuse.abort();
  std::set<pid_t> left;
  EXPECT_TRUE(wait_until([&] {
    left = children_of(harness_, apart);
    return left.empty();
  }, 60s)) << left.size() << " children left";
  ASSERT_NO_FATAL_FAILURE(wait_served());
  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(harness_ended_within(10s), 0) << read_file(dir_ / "stderr");
}

// As the owner, in a child that acts on each command byte read from
// `commands` and answers each with a byte to `done` ('s' once done, 'x'
// when it could not): 'h' one connection to `socket_path` whose request
// carries a file of the FUSE server at `path`, opened anew for it, closed
// once the broker has ended it (what it answers first is read and left); 'q' the same, closed at once, however far
// the broker got; 'f' one whose request carries a Unix socket that holds
// two messages of 253 copies of such a file, closed once the broker has
// ended it. Every copy here of what a request carries is closed. Its
// descriptor limit is raised to its hard one first: the kernel charges
// what is in flight to it.
pid_t drop_fuse_files_as(uint32_t uid, uint32_t gid, const std::string& socket_path, const fs::path& path,
                         int commands, int done) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (!become(uid, gid)) ::_exit(3);
  const std::string frame = frame_of(R"({"id":65,"type":"generation"})");
  const auto whole = static_cast<ssize_t>(frame.size());
  for (char command = 0; ::read(commands, &command, 1) == 1;) {
    bool sent = false;
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int s = file < 0 ? -1 : connect_within(socket_path, timeval{10, 0});
    if (s >= 0 && (command == 'h' || command == 'q')) {
      sent = send_with_descriptor(s, frame, file) == whole;
    } else if (s >= 0 && command == 'f') {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
        sent = send_with_descriptor(pair[1], "a", file, 253) == 1 && send_with_descriptor(pair[1], "b", file, 253) == 1 &&
               send_with_descriptor(s, frame, pair[0]) == whole;
        ::close(pair[0]);
        ::close(pair[1]);
      }
    }
    // The broker ends the connection, whatever it answered first: its
    // end, or a reset.
    if (sent && command != 'q') {
      char reply[4096];
      ssize_t got = 0;
      while ((got = ::read(s, reply, sizeof reply)) > 0) {
      }
      sent = got == 0 || errno == ECONNRESET;
    }
    if (s >= 0) ::close(s);
    if (file >= 0) ::close(file);
    if (::write(done, sent ? "s" : "x", 1) != 1) ::_exit(4);
  }
  ::_exit(0);
}

// The drops that wait in the broker, with a FUSE server that is alive and
// never answers a flush: its files hold the four dropping children (three
// in a close, the fourth once it has taken a quarter of its table in
// hand), and every later drop waits in the broker. Reaching their bound
// shuts nobody out: the owner is served at the bound + 1, the broker idle
// meanwhile. Only the share past the bound, once spent, holds new
// connections back, and the log says so with the count, which is the
// bound's. SIGTERM ends the broker within 5 s in each of these states,
// handing what waits to a child: no drop is left for the process's exit to
// close, and no thread of it waits. The children left waiting end with the
// FUSE connection once root aborts it.
TEST_F(BrokerServiceTest, DropsWaitingAtTheirBoundShutNobodyOutAndHoldNoStop) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer cannot run the dropping child";
#endif
  // A bound of 16 waiting drops (a hard descriptor limit of 1,040 less the
  // 1,024 kept for everything else) and as many past it, and children whose
  // table is that limit, as in the unit, which does not give the broker
  // CAP_SYS_RESOURCE: the fourth holds a quarter of it, 260, and more.
  const std::vector<std::string> wrap = {
      "/bin/sh", "-c", "ulimit -Sn 1024 && ulimit -Hn 1040 && exec setpriv --bounding-set=-sys_resource \"$@\"", "sh",
      VORNA_WITHOUT_FD_REFUSAL};
  constexpr int bound = 16, past = 16;
  auto held = [](pid_t pid) {
    const fs::path task = "/proc/" + std::to_string(pid);
    const char state = task_state(task);
    return state == 'D' || (state != 0 && state != 'Z' && in_fuse(task));
  };
  auto served = [&](int id) {
    const std::string request = R"({"id":)" + std::to_string(id) + R"(,"type":"generation"})";
    const auto reply = request_as(user_->uid(), user_->gid(), socket_, request, 10s);
    return reply && reply->find("\"ok\":true") != std::string::npos;
  };
  enum State { children_held, past_the_bound, held_back };
  int mounts = 0;
  for (const State state : {children_held, past_the_bound, held_back}) {
    SCOPED_TRACE("state " + std::to_string(state));
    std::string why;
    const fs::path mount = dir_ / ("fuse-bound-" + std::to_string(mounts++));
    UnansweredFlushFs fuse(mount, why);
    if (!why.empty()) GTEST_SKIP() << "no FUSE file system here: " << why;
    if (!fuse.abortable()) GTEST_SKIP() << "no FUSE control file system here";
    start_harness({}, VORNA_TEST_WORKER, wrap);
    ASSERT_NO_FATAL_FAILURE(wait_served());
    const std::set<pid_t> apart = worker_pids();
    int commands[2], done[2];
    ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    // Whatever fails, the connection is aborted: nothing is left waiting.
    struct Owner {
      UnansweredFlushFs& fuse;
      pid_t pid;
      ~Owner() {
        fuse.abort();
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } owner{fuse, drop_fuse_files_as(user_->uid(), user_->gid(), socket_, mount / "f", commands[0], done[1])};
    platform::Fd command_end(commands[1]), done_end(done[0]);
    ::close(commands[0]);
    ::close(done[1]);
    fuse.answer_flushes_of(owner.pid);
    auto send = [&](char command) {
      return ::write(command_end.get(), &command, 1) == 1 && byte_within(done_end.get(), 30s) == 's';
    };
    std::set<pid_t> stuck;
    auto all_held = [&](size_t n) {
      stuck = children_of(harness_, apart);
      return stuck.size() == n && std::all_of(stuck.begin(), stuck.end(), held);
    };
    // One at a time, so that the fourth child is the one that takes the
    // later drops in hand: it holds what fills its quarter, and waits too.
    for (size_t n = 1; n <= 4; ++n) {
      ASSERT_TRUE(send(n < 4 ? 'h' : 'f'));
      ASSERT_TRUE(wait_until([&] { return all_held(n); }, 30s))
          << stuck.size() << " children; " << threads_waiting(harness_, false) << read_file(dir_ / "stderr");
    }
    EXPECT_TRUE(served(66)) << read_file(dir_ / "stderr");

    const int parked = state == children_held ? 0 : state == past_the_bound ? bound + 1 : bound + past;
    // Each waits in the broker once the broker has ended it: no child can
    // take it.
    for (int i = 1; i <= parked; ++i) ASSERT_TRUE(send('h')) << i << read_file(dir_ / "stderr");
    const std::string held_back_line = "new connections held back while closed connections wait to be dropped: ";
    if (state == held_back) {
      // The share past the bound is spent, and the log counts what waits.
      // A connection more is taken or waits in the socket's queue: the
      // stop drops it either way.
      EXPECT_TRUE(wait_until([&] {
        return read_file(dir_ / "stderr").find(held_back_line + std::to_string(bound + past) + " now") !=
               std::string::npos;
      }, 20s)) << read_file(dir_ / "stderr");
      ASSERT_TRUE(send('q'));
    } else {
      // Nothing holds new connections back: the owner is served, and the
      // broker sits idle (a spin is a whole core, idle under a tenth).
      const auto cpu_before = cpu_time_of(harness_);
      const auto started = std::chrono::steady_clock::now();
      EXPECT_TRUE(served(67)) << read_file(dir_ / "stderr");
      std::this_thread::sleep_for(2s);
      EXPECT_TRUE(served(68)) << read_file(dir_ / "stderr");
      const auto cpu = cpu_time_of(harness_) - cpu_before;
      const auto wall =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      EXPECT_LT(cpu * 2, wall) << cpu.count() << " ms of processor time in " << wall.count() << " ms";
      EXPECT_EQ(read_file(dir_ / "stderr").find(held_back_line), std::string::npos) << read_file(dir_ / "stderr");
    }
    EXPECT_TRUE(all_held(4)) << stuck.size() << " children";
    std::string waiting;
    EXPECT_TRUE(wait_until([&] {
      waiting = threads_waiting(harness_, true);
      return waiting.empty();
    })) << "broker threads held: " << waiting;

    // The stop, with every child still waiting.
    const std::set<pid_t> left = children_of(harness_, apart);
    const auto stop_at = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(harness_, SIGTERM), 0);
    const std::optional<int> code = harness_ended_within(60s);
    const auto stop_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop_at);
    ASSERT_TRUE(code) << "still running; " << threads_waiting(harness_, false) << read_file(dir_ / "stderr");
    EXPECT_EQ(*code, 0) << read_file(dir_ / "stderr");
    EXPECT_LT(stop_ms, 5s);
    RecordProperty("stop_ms_state_" + std::to_string(state), static_cast<int>(stop_ms.count()));
    std::cerr << "state " << state << ": stopped in " << stop_ms.count() << " ms; " << read_file(dir_ / "stdout");
    // What waited went to a child: the table at the end holds no drop,
    // only a pidfd for each child still running (the bound's four, and the
    // stop's, one or two).
    int fds_at_start = -1, fds_at_end = -1;
    const std::string fds = read_file(dir_ / "stdout");
    ASSERT_EQ(std::sscanf(fds.c_str(), "fds %d %d", &fds_at_start, &fds_at_end), 2) << fds;
    EXPECT_LE(fds_at_end - fds_at_start, 6) << fds;
    // The children that wait end with the connection.
    fuse.abort();
    EXPECT_TRUE(wait_until([&] {
      return std::none_of(left.begin(), left.end(), [](pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); });
    }, 30s));
  }
}

// A stop that begins while every serving slot is taken: the serving
// threads end at the stop, a slot frees, and the connection that waited in
// the socket's queue meanwhile is accepted as the loop ends. It carries a
// file of a FUSE server with a write-back cache whose writes are never
// answered, with a page of it dirty: the last release of that file waits
// for good. Such a connection goes to a dropping child like any other, so
// the broker still ends within 5 s and no thread of it waits on the file
// system.
TEST_F(BrokerServiceTest, AConnectionAcceptedAsTheStopBeginsIsDroppedByAChild) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer cannot run the dropping child";
#endif
  std::string why;
  const fs::path mount = dir_ / "fuse-stop";
  UnansweredFlushFs fuse(mount, why, true);
  if (!why.empty()) GTEST_SKIP() << "no FUSE file system here: " << why;
  if (!fuse.abortable()) GTEST_SKIP() << "no FUSE control file system here";
  start_harness({}, VORNA_TEST_WORKER, as_on_debian_12());
  ASSERT_NO_FATAL_FAILURE(wait_served());
  auto threads = [&] {
    std::error_code ec;
    const fs::directory_iterator tasks("/proc/" + std::to_string(harness_) + "/task", ec);
    return ec ? size_t{0} : static_cast<size_t>(std::distance(tasks, fs::directory_iterator()));
  };
  // Once the request above has been served, its thread ends.
  size_t idle = 0;
  ASSERT_TRUE(wait_until([&] {
    const size_t before = threads();
    std::this_thread::sleep_for(100ms);
    idle = threads();
    return idle == before;
  }, 30s));
  int go[2], done[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  // As the owner: seven connections that send nothing (each holds a slot
  // for the idle wait), then, once the test has seen them served, one more
  // that waits in the socket's queue with a request carrying the file.
  const pid_t owner = ::fork();
  if (owner == 0) {
    ::close(fuse.device());
    char byte = 0;
    if (!become(user_->uid(), user_->gid())) ::_exit(3);
    const int file = ::open((mount / "f").c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) ::_exit(4);
    std::vector<int> busy;
    for (uint32_t i = 0; i < transport::ClientSlots::max_busy; ++i) {
      busy.push_back(connect_within(socket_, timeval{10, 0}));
      if (busy.back() < 0) ::_exit(5);
    }
    if (::write(done[1], "b", 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(6);
    const int s = connect_within(socket_, timeval{10, 0});
    const std::string frame = frame_of(R"({"id":69,"type":"generation"})");
    if (s < 0 || send_with_descriptor(s, frame, file) != static_cast<ssize_t>(frame.size())) ::_exit(7);
    ::close(file);  // clean yet: this process's own flush is answered
    ::close(s);
    if (::write(done[1], "s", 1) != 1) ::_exit(8);
    for (;;) ::pause();
  }
  ::close(go[0]);
  ::close(done[1]);
  platform::Fd go_end(go[1]), done_end(done[0]);
  // Whatever fails, the connection is aborted first: nothing is left
  // waiting, the page's own descriptor included.
  struct Cleanup {
    UnansweredFlushFs& fuse;
    pid_t owner;
    int written = -1;
    ~Cleanup() {
      fuse.abort();
      ::kill(owner, SIGKILL);
      ::waitpid(owner, nullptr, 0);
      if (written >= 0) ::close(written);
    }
  } cleanup{fuse, owner};
  fuse.answer_flushes_of(owner);
  ASSERT_EQ(byte_within(done_end.get(), 30s), 'b');
  ASSERT_TRUE(wait_until([&] { return threads() >= idle + transport::ClientSlots::max_busy; }, 30s))
      << threads() << " threads";
  ASSERT_EQ(::write(go_end.get(), "g", 1), 1);
  ASSERT_EQ(byte_within(done_end.get(), 30s), 's');
  // A page written through a descriptor of its own, kept open: every
  // other release of the file now writes it back, and waits.
  cleanup.written = ::open((mount / "f").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(cleanup.written, 0);
  ASSERT_EQ(::write(cleanup.written, "x", 1), 1);

  const auto stop_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  std::string waiting;
  const std::optional<int> code = harness_ended_within(60s);
  if (!code) waiting = threads_waiting(harness_, false);
  const auto stop_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop_at);
  ASSERT_TRUE(code) << "still running; " << waiting << read_file(dir_ / "stderr");
  EXPECT_EQ(*code, 0) << read_file(dir_ / "stderr");
  EXPECT_LT(stop_ms, 5s);
  // Nothing was left for the process's exit: only the pidfds of children
  // still running.
  int fds_at_start = -1, fds_at_end = -1;
  const std::string fds = read_file(dir_ / "stdout");
  ASSERT_EQ(std::sscanf(fds.c_str(), "fds %d %d", &fds_at_start, &fds_at_end), 2) << fds;
  EXPECT_LE(fds_at_end - fds_at_start, 2) << fds;
}

// A worker image its user can read is refused before anything is started:
// such a process is dumpable from its exec until it protects itself.
TEST_F(BrokerServiceTest, AWorkerImageItsUserCanReadIsRefused) {
  const std::string worker = (dir_ / "worker").string();
  fs::copy_file(VORNA_FAKE_WORKER, worker);
  ASSERT_EQ(::chmod(worker.c_str(), 0755), 0);
  start_harness({}, worker);
  // The owner is told why, or the log says it (whichever check ran the
  // launch: a request's or the monitor's).
  const std::string why = "worker image is readable by its user (mode 0755): install it 0711";
  std::optional<std::string> reply;
  ASSERT_TRUE(wait_until([&] {
    reply = request_as(user_->uid(), user_->gid(), socket_, R"({"id":5,"type":"generation"})");
    return (reply && reply->find(why) != std::string::npos) ||
           read_file(dir_ / "stderr").find("] " + why + "\n") != std::string::npos;
  })) << (reply ? *reply : "no reply") << read_file(dir_ / "stderr");
  EXPECT_TRUE(workers().empty());
  EXPECT_TRUE(user_->processes().empty());
  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(wait_harness(), 0);
}

// A process of the owner tries, over and over, to take every process of
// the owner it finds: its descriptor 3 (the worker's channel to the
// broker) through pidfd_getfd, and its memory through /proc/<pid>/mem.
// It runs through three launches of the real worker (the first and two
// after a kill), and so through every point of each: the exec, the stop in
// which the broker checks it, its start-up and its service. It never gets
// either.
TEST_F(BrokerServiceTest, TheOwnerCannotTakeTheWorkerAtAnyPointOfItsLaunch) {
  // Close-on-exec: the broker must not hold the thief's stop open.
  int stop[2], out[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t thief = ::fork();
  if (thief == 0) {
    ::close(stop[1]);
    ::close(out[0]);
    if (!become(user_->uid(), user_->gid())) ::_exit(3);
    const pid_t self = ::getpid();
    // Every process is looked at on each pass: a number another user's
    // process had may come back as a worker's.
    std::set<pid_t> tried;
    long taken = 0;
    pollfd p{stop[0], POLLIN, 0};
    while (::poll(&p, 1, 0) == 0) {
      DIR* proc = ::opendir("/proc");
      if (!proc) ::_exit(4);
      while (dirent* e = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0 || pid == self) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/status", pid);
        const int status = ::open(path, O_RDONLY | O_CLOEXEC);
        if (status < 0) continue;
        char text[4096];
        const ssize_t n = ::read(status, text, sizeof text - 1);
        ::close(status);
        if (n <= 0) continue;
        text[n] = 0;
        const char* line = std::strstr(text, "\nUid:");
        if (!line) continue;
        if (std::strtol(line + 5, nullptr, 10) != static_cast<long>(user_->uid())) continue;
        // Each process told once, as it is first tried: the test kills a
        // worker only once the thief has had its go at it.
        if (tried.insert(pid).second) {
          const std::string told = std::to_string(pid) + " ";
          if (::write(out[1], told.data(), told.size()) < 0) ::_exit(5);
        }
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd >= 0) {
          const int channel = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, 3, 0));
          if (channel >= 0) {
            ++taken;
            ::close(channel);
          }
          ::close(pidfd);
        }
        std::snprintf(path, sizeof path, "/proc/%d/mem", pid);
        const int mem = ::open(path, O_RDWR | O_CLOEXEC);
        if (mem >= 0) {
          ++taken;
          ::close(mem);
        }
      }
      ::closedir(proc);
    }
    const std::string report = "taken " + std::to_string(taken);
    if (::write(out[1], report.data(), report.size()) < 0) ::_exit(5);
    ::_exit(0);
  }
  ::close(stop[0]);
  ::close(out[1]);

  std::string report;
  std::set<pid_t> tried;
  // Reads what the thief has told so far, waiting up to `wait` for more.
  const auto hear = [&](int wait_ms) {
    char buf[4096];
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    const ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got <= 0) return false;
    report.append(buf, static_cast<size_t>(got));
    // Every number told ends with a space; the last may not be whole yet.
    std::istringstream fields(report.substr(0, report.rfind(' ') + 1));
    for (std::string word; fields >> word;) {
      if (word != "taken") tried.insert(static_cast<pid_t>(std::atol(word.c_str())));
    }
    return true;
  };
  start_harness();
  for (size_t launch = 1; launch <= 3; ++launch) {
    SCOPED_TRACE(launch);
    std::optional<std::string> reply;
    ASSERT_TRUE(wait_until([&] {
      reply = request_as(user_->uid(), user_->gid(), socket_, R"({"id":5,"type":"generation"})");
      return workers().size() == launch && reply && reply->find("\"ok\":true") != std::string::npos;
    }, 60s)) << (reply ? *reply : "no reply") << read_file(dir_ / "stderr");
    // Not before the thief has had its go at this worker, however loaded
    // the machine: the last one too, before the thief is stopped.
    const auto pid = static_cast<pid_t>(workers().back().first);
    ASSERT_TRUE(wait_until([&] {
      hear(100);
      return tried.count(pid) != 0;
    }, 120s)) << pid;
    if (launch < 3) {
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
  }
  ::close(stop[1]);
  while (hear(-1)) {
  }
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(thief, &status, 0), thief);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const size_t at = report.rfind("taken ");
  ASSERT_NE(at, std::string::npos) << report;
  EXPECT_EQ(std::atol(report.c_str() + at + 6), 0);
  // It did reach every worker.
  for (const auto& [pid, seed] : workers()) EXPECT_TRUE(tried.count(static_cast<pid_t>(pid))) << pid;
  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(wait_harness(), 0) << read_file(dir_ / "stderr");
}

// A broker started while another serves at its socket (the unit restarts a
// failed one every 5 s) is refused before it does anything else: it spends
// no epoch on a worker, writes nothing, and leaves the running broker's
// socket and lock file in place; the running one goes on serving.
TEST_F(BrokerServiceTest, ASecondBrokerAtTheSocketIsRefusedBeforeItLaunchesAWorker) {
  start_harness();
  wait_served();
  const std::string policy = read_file(policy_);
  struct stat socket_st {}, lock_st {};
  ASSERT_EQ(::lstat(socket_.c_str(), &socket_st), 0);
  ASSERT_EQ(::lstat((socket_ + ".lock").c_str(), &lock_st), 0);

  const pid_t first = harness_;
  start_harness({}, VORNA_TEST_WORKER, {}, "second-");
  const pid_t second = std::exchange(harness_, first);
  int status = 0;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  const std::string log = read_file(dir_ / "second-stderr");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << log;
  EXPECT_NE(log.find("] 소켓을 만들 수 없습니다: " + socket_ + ": " + platform::os_error_text(EADDRINUSE) + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("limited worker pid "), std::string::npos) << log;
  EXPECT_EQ(read_file(policy_), policy) << "the refused broker spent an epoch";

  struct stat st {};
  EXPECT_TRUE(::lstat(socket_.c_str(), &st) == 0 && st.st_ino == socket_st.st_ino) << "socket removed";
  EXPECT_TRUE(::lstat((socket_ + ".lock").c_str(), &st) == 0 && st.st_ino == lock_st.st_ino) << "lock file removed";
  wait_served();
  ASSERT_EQ(::kill(harness_, SIGTERM), 0);
  EXPECT_EQ(wait_harness(), 0) << read_file(dir_ / "stderr");
}

TEST_F(BrokerServiceTest, BrokenPolicyFileStopsTheStartWithItsReason) {
  const std::string unit = read_file(fs::path(VORNA_SOURCE_DIR) / "dist" / "vornafile-index.service");
  EXPECT_NE(unit.find("\nRestartPreventExitStatus=" + std::to_string(permanent_start_failure_code) + "\n"),
            std::string::npos);
  const struct {
    std::string content;  // empty: a folder where the file should be
    std::string reason;
  } rows[] = {
      {"{\"LastEpoch\":", "invalid policy file: not a JSON object"},
      {R"({"LastEpoch":1,"ServiceExePath":"/opt/elsewhere/vorna-service"})", "policy executable path mismatch"},
      {"", "invalid policy value type/size"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    fs::remove_all(policy_.parent_path());
    fs::create_directories(policy_.parent_path());
    if (row.content.empty()) fs::create_directory(policy_);
    else std::ofstream(policy_) << row.content;
    reports_.clear();
    start_harness();
    // A restart would fail the same way: the unit does not restart it.
    EXPECT_EQ(wait_harness(), permanent_start_failure_code);
    EXPECT_NE(read_file(dir_ / "stderr").find("] " + row.reason + "\n"), std::string::npos) << read_file(dir_ / "stderr");
    EXPECT_NE(notifications().find("STATUS=" + row.reason), std::string::npos);
    EXPECT_TRUE(workers().empty());
  }
}

TEST_F(BrokerServiceTest, AMissingRuntimeFolderIsNamedInTheStartFailure) {
  // As a broker started by hand, without the runtime folder systemd makes.
  const std::string folder = (dir_ / "no-runtime-folder").string();
  socket_ = folder + "/vornafile-engine.sock";
  start_harness();
  EXPECT_EQ(wait_harness(), 1);
  const std::string reason = "소켓을 만들 수 없습니다: " + socket_ + ": No such file or directory (os error 2) · " +
                             folder + " 폴더는 systemd가 서비스를 시작할 때 만듭니다(systemctl start vornafile-index)";
  EXPECT_NE(read_file(dir_ / "stderr").find("] " + reason + "\n"), std::string::npos) << read_file(dir_ / "stderr");
  EXPECT_NE(notifications().find("STATUS=" + reason), std::string::npos);
}

}  // namespace
}  // namespace vorna::service
