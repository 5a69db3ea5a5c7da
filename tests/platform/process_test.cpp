#include "platform/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixture_tree.h"

namespace vorna::platform {
namespace {

struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  }
};

// Everything the pipe gives until every writer has closed it.
std::string drain(Pipe& pipe) {
  pipe.write.reset();
  auto text = read_to_end(pipe.read);
  return text ? *text : std::string("<read failed>");
}

// No child of ours is left, zombie or running.
bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Whether process `pid` stops under a trace, waited for up to a minute (a
// guard against a stall, not a figure).
bool stops_under_trace(uint32_t pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name_end = stat.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 't') return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A child that stops at its exec for our check is traced by us, and a
// traced child's stop is reported to a wait for its end as well: it is no
// end. A look for an end leaves the stop for the check's own wait, and a
// wait for the end waits on past it.
TEST(Process, AStopAtTheExecIsNoEnd) {
  {
    SCOPED_TRACE("looked at for an end, then let go");
    auto child = start_process({.program = "/bin/sh", .args = {"-c", "exit 7"}, .stop_at_exec = true});
    ASSERT_TRUE(child) << child.error().sys.call;
    ASSERT_TRUE(stops_under_trace(child->pid()));
    EXPECT_FALSE(child->try_wait());
    EXPECT_TRUE(child->running());
    siginfo_t info{};
    ASSERT_EQ(::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child->pidfd().get()), &info,
                       WSTOPPED | WNOHANG),
              0);
    EXPECT_EQ(info.si_code, CLD_TRAPPED) << "the stop was taken by the look for an end";
    ASSERT_EQ(::ptrace(PTRACE_DETACH, static_cast<pid_t>(child->pid()), nullptr, nullptr), 0);
    auto end = child->wait();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->signalled);
    EXPECT_EQ(end->code, 7);
  }
  {
    SCOPED_TRACE("waited for while it stops");
    auto child = start_process({.program = "/bin/sh", .args = {"-c", "exit 7"}, .stop_at_exec = true});
    ASSERT_TRUE(child) << child.error().sys.call;
    ASSERT_TRUE(stops_under_trace(child->pid()));
    // Not reaped before this kill: only the kill ends it.
    const auto pid = static_cast<pid_t>(child->pid());
    std::thread killer([pid] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::kill(pid, SIGKILL);
    });
    auto end = child->wait();
    killer.join();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->signalled);
    EXPECT_EQ(end->code, SIGKILL);
  }
  EXPECT_TRUE(no_children());
}

TEST(Process, AFailedStartNamesTheStepAndLeavesNoChild) {
  testsupport::TempDir dir;
  const std::string plain = dir.path() + "/plain.txt";
  Fd(::open(plain.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  struct Case {
    const char* what;
    ProcessOptions options;
    int err;
    std::string_view step;
  };
  const Case cases[] = {
      {"missing program", {.program = dir.path() + "/no-such-program"}, ENOENT, "execve"},
      {"not executable", {.program = plain}, EACCES, "execve"},
      {"missing folder", {.program = "/bin/true", .cwd = dir.path() + "/no-such-folder"}, ENOENT, "chdir"},
      {"detached, missing program", {.program = dir.path() + "/no-such-program", .new_session = true}, ENOENT,
       "execve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<StartFailure> failure;
    if (std::string_view(c.what).starts_with("detached")) {
      if (auto started = start_detached(c.options); !started) failure = started.error();
    } else if (auto started = start_process(c.options); !started) {
      failure = started.error();
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->fault, StartFault::child);
    EXPECT_EQ(failure->sys.err, c.err);
    EXPECT_EQ(failure->sys.call, c.step);
    EXPECT_TRUE(no_children());
  }
}

// A process that outlives us cannot end with us, run as another user (which
// brings a parent-death signal) or wait at its exec for our check: those
// starts are refused before anything runs, naming the option.
TEST(Process, ADetachedStartRefusesWhatOnlyAStartingThreadCanKeep) {
  testsupport::TempDir dir;
  const std::string mark = dir.path() + "/ran";
  const ProcessOptions base{.program = "/bin/sh", .args = {"-c", "touch " + mark}};
  struct Case {
    std::string_view option;
    ProcessOptions options;
  };
  std::vector<Case> cases = {{"user", base}, {"parent_death_signal", base}, {"stop_at_exec", base}};
  cases[0].options.user = RunAs{.uid = ::getuid(), .gid = ::getgid()};
  cases[1].options.parent_death_signal = SIGTERM;
  cases[2].options.stop_at_exec = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    auto started = start_detached(c.options);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().fault, StartFault::refused);
    EXPECT_EQ(started.error().sys.err, EINVAL);
    EXPECT_EQ(started.error().sys.call, c.option);
    EXPECT_TRUE(no_children());
  }
  EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "a refused start ran";
  // The same program without them runs, as nobody's child.
  ASSERT_TRUE(start_detached(base));
  bool ran = false;
  for (int i = 0; i < 500 && !ran; ++i) {
    ran = ::access(mark.c_str(), F_OK) == 0;
    if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ran);
  EXPECT_TRUE(no_children());
}

TEST(Process, TheChildKeepsItsStreamsAndTheKeptDescriptorOnly) {
  // A descriptor of ours without O_CLOEXEC, as a library may leave one,
  // away from the numbers the child uses.
  const Fd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd leaked(::fcntl(null_fd.get(), F_DUPFD, 20));
  ASSERT_TRUE(leaked);
  Pipe out, channel;
  // Builtins only: a command the shell forks would see the shell's own
  // pipes while it sets them up.
  const std::string script = "echo through-3 >&3; for fd in 0 1 2 3 " + std::to_string(leaked.get()) +
                             "; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done; true";
  ProcessOptions options{.program = "/bin/sh",
                   .args = {"-c", script},
                   .stdin_fd = stream_null,
                   .stdout_fd = out.write.get(),
                   .keep_fd = channel.write.get()};  // no more is said: closing the rest is the default
  auto child = start_process(options);
  ASSERT_TRUE(child) << child.error().sys.call;
  EXPECT_EQ(drain(out), "0 1 2 3 ");  // the leaked one is not there
  EXPECT_EQ(drain(channel), "through-3\n");
  auto end = child->wait();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->signalled);
  EXPECT_EQ(end->code, 0);
  EXPECT_FALSE(child->running());
}

// A child with a parent-death signal does not outlive the thread that
// started it, as it would not outlive a killed program; without one it runs
// on.
TEST(Process, AParentDeathSignalEndsTheChildWithItsStartingThread) {
  for (const int death : {SIGTERM, 0}) {
    SCOPED_TRACE(death);
    Pipe out;
    std::optional<Process> child;
    std::thread([&] {
      auto started = start_process({.program = "/bin/sh",
                                    .args = {"-c", "echo ready; exec sleep 30"},
                                    .stdout_fd = out.write.get(),
                                    .parent_death_signal = death});
      if (started) child = std::move(*started);
    }).join();
    ASSERT_TRUE(child);
    out.write.reset();
    if (death == 0) {
      char ready[6];
      ASSERT_EQ(::read(out.read.get(), ready, sizeof ready), 6);
      EXPECT_TRUE(child->running());
      EXPECT_FALSE(child->try_wait());
      EXPECT_EQ(child->end_and_wait(0).code, SIGTERM);
      continue;
    }
    auto end = child->wait();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->signalled);
    EXPECT_EQ(end->code, SIGTERM);
  }
}

TEST(Process, EndingWaitsOutTheGraceThenKills) {
  struct Case {
    const char* what;
    const char* script;
    ProcessEnd end;
  };
  const Case cases[] = {
      {"ends on SIGTERM", "echo ready; exec sleep 30", {true, SIGTERM}},
      // An ignored signal stays ignored across exec: only SIGKILL ends it.
      {"ignores SIGTERM", "trap '' TERM; echo ready; exec sleep 30", {true, SIGKILL}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe out;
    auto child = start_process({.program = "/bin/sh", .args = {"-c", c.script}, .stdout_fd = out.write.get()});
    ASSERT_TRUE(child);
    out.write.reset();
    char ready[6];
    ASSERT_EQ(::read(out.read.get(), ready, sizeof ready), 6);
    EXPECT_FALSE(child->try_wait());
    EXPECT_TRUE(child->running());
    const ProcessEnd end = child->end_and_wait(200);
    EXPECT_EQ(end.signalled, c.end.signalled);
    EXPECT_EQ(end.code, c.end.code);
    EXPECT_EQ(end.exit_code(), 128 + c.end.code);
    // Reaped once; the end is kept.
    ASSERT_TRUE(child->try_wait());
    EXPECT_EQ(child->try_wait()->code, c.end.code);
    EXPECT_TRUE(no_children());
  }
}

}  // namespace
}  // namespace vorna::platform
