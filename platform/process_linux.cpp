#include "platform/process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "platform/fd_channel.h"
#include "platform/proc_identity.h"

extern char** environ;

namespace vorna::platform {
namespace {

// The child's steps, by the number it reports when one fails.
enum Step : int32_t {
  step_setsid, step_setgroups, step_setresgid, step_capbset, step_setresuid, step_pdeathsig, step_parent_gone,
  step_ambient, step_capset, step_no_new_privs, step_chdir, step_streams, step_close_range, step_ptrace,
  step_exec, step_sigprocmask, step_clone, step_exec_fd,
};
constexpr std::string_view step_names[] = {
    "setsid",       "setgroups", "setresgid",  "capset bounding", "setresuid", "pdeathsig",
    "parent gone",  "ambient caps", "capset",  "no_new_privs",    "chdir",     "/dev/null",
    "close_range",  "ptrace",    "execve",     "sigprocmask",     "clone3",    "fcntl",
};

// What the child writes to its close-on-exec report pipe when a step fails:
// the step and errno. The exec closes the pipe, so an empty read means the
// exec happened.
struct ChildFailure {
  int32_t step;
  int32_t err;
};

constexpr std::chrono::milliseconds wait_slice{50};  // how soon a wait sees give_up

// ---- The child: async-signal-safe calls only from here to the exec ----
// (another thread of ours may hold the allocator's lock), and raw system
// calls for the ids: glibc's wrappers would signal every thread of ours.

[[noreturn]] void child_fail(int report, int32_t step) {
  const ChildFailure f{step, errno};
  (void)!::write(report, &f, sizeof f);
  ::_exit(127);
}

// What the child needs, built before the clone.
struct ChildPlan {
  const ProcessOptions* options;
  char* const* argv;
  char* const* envp;
  const gid_t* groups;
  size_t group_count;
  pid_t parent;
};

// Puts `fd` in place of `target`, or /dev/null, or leaves ours.
void set_stream(int report, int fd, int target, int& null_fd) {
  if (fd == stream_inherited) return;
  if (fd == stream_null) {
    if (null_fd < 0) null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) child_fail(report, step_streams);
    fd = null_fd;
  }
  if (fd == target) {
    if (::fcntl(fd, F_SETFD, 0) != 0) child_fail(report, step_streams);
  } else if (::dup2(fd, target) < 0) {
    child_fail(report, step_streams);
  }
}

// Moves `fd` above `floor` when it is at or below it (close-on-exec kept).
int lift(int report, int fd, int floor) {
  if (fd < 0 || fd > floor) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, floor + 1);
  if (moved < 0) child_fail(report, step_close_range);
  return moved;
}

[[noreturn]] void run_child(const ChildPlan& plan, int report) {
  const ProcessOptions& options = *plan.options;
  // Nothing of our signal handling goes with it: exec keeps ignored
  // signals and the mask.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &dfl, nullptr);  // EINVAL for SIGKILL, SIGSTOP and libc's own
  }
  sigset_t none;
  ::sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) child_fail(report, step_sigprocmask);
  if (options.new_session && ::setsid() < 0) child_fail(report, step_setsid);
  if (options.user) {
    const RunAs& user = *options.user;
    if (::syscall(SYS_setgroups, plan.group_count, plan.groups) != 0) child_fail(report, step_setgroups);
    if (::syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0) child_fail(report, step_setresgid);
    for (int cap = 0; cap <= 63; ++cap) {
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) child_fail(report, step_capbset);
    }
    if (::syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0) child_fail(report, step_setresuid);
    if (options.stop_before_exec) ::raise(SIGSTOP);
  }
  // After the uids changed (which clears it); it fires when the starting
  // thread ends. A parent that ended before it was set sent nothing: the
  // child has been handed to another parent by then, and ends here.
  if (const int death = options.user ? SIGKILL : options.parent_death_signal; death != 0) {
    if (::prctl(PR_SET_PDEATHSIG, death, 0, 0, 0) != 0) child_fail(report, step_pdeathsig);
    if (::getppid() != plan.parent) {
      errno = ESRCH;
      child_fail(report, step_parent_gone);
    }
  }
  if (options.user) {
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
      child_fail(report, step_ambient);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capset, &header, data) != 0) child_fail(report, step_capset);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(report, step_no_new_privs);
  }
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) child_fail(report, step_chdir);

  // The descriptors the child keeps must not be overwritten by the streams
  // or the kept channel: the report pipe and the program's bytes move up.
  const int floor = options.keep_fd >= 0 ? inherited_channel_fd : 2;
  report = lift(report, report, floor);
  const int exec_fd = lift(report, options.exec_fd, floor);
  int keep_fd = options.keep_fd;
  if (keep_fd >= 0 && keep_fd < inherited_channel_fd) keep_fd = lift(report, keep_fd, floor);
  int null_fd = -1;
  set_stream(report, options.stdin_fd, 0, null_fd);
  set_stream(report, options.stdout_fd, 1, null_fd);
  set_stream(report, options.stderr_fd, 2, null_fd);
  if (keep_fd >= 0) {
    if (keep_fd == inherited_channel_fd) {
      if (::fcntl(inherited_channel_fd, F_SETFD, 0) != 0) child_fail(report, step_close_range);
    } else if (::dup2(keep_fd, inherited_channel_fd) < 0) {
      child_fail(report, step_close_range);
    }
  }
  if (options.close_other_fds) {
    // Marked close-on-exec rather than closed, so that the report pipe
    // lives up to the exec; descriptors a library opened without O_CLOEXEC
    // stay ours.
    const unsigned first = options.keep_fd >= 0 ? inherited_channel_fd + 1 : 3;
    if (::syscall(SYS_close_range, first, ~0u, CLOSE_RANGE_CLOEXEC) != 0) child_fail(report, step_close_range);
  }
  if (exec_fd >= 0 && ::fcntl(exec_fd, F_SETFD, 0) != 0) child_fail(report, step_exec_fd);
  if (options.stop_at_exec && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) child_fail(report, step_ptrace);
  if (exec_fd >= 0) {
    ::syscall(SYS_execveat, exec_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  } else {
    ::execve(options.program.c_str(), plan.argv, plan.envp);
  }
  child_fail(report, step_exec);
}

// clone3 with a pidfd (and into a cgroup when asked); the child's pid in
// the parent, 0 in the child.
long clone_child(int cgroup_fd, int* pidfd) {
  clone_args args{};
  args.flags = CLONE_PIDFD | (cgroup_fd >= 0 ? CLONE_INTO_CGROUP : 0);
  args.pidfd = reinterpret_cast<uint64_t>(pidfd);
  args.exit_signal = SIGCHLD;
  args.cgroup = cgroup_fd >= 0 ? static_cast<uint64_t>(cgroup_fd) : 0;
  return ::syscall(SYS_clone3, &args, sizeof args);
}

// A stop of a child this process traces is reported to a wait for its end
// too (to its tracer, whatever the flags ask), once: it is no end.
bool is_stop(const siginfo_t& info) noexcept { return info.si_code == CLD_TRAPPED || info.si_code == CLD_STOPPED; }

ProcessEnd end_of(const siginfo_t& info) noexcept {
  if (info.si_code == CLD_EXITED) return {false, info.si_status};
  return {true, info.si_status};
}

}  // namespace

// Builds the child's plan, clones, waits for the exec's report.
struct ProcessStarter {
  static std::expected<Process, StartFailure> start(const ProcessOptions& options, bool detach);
};

std::expected<Process, StartFailure> ProcessStarter::start(const ProcessOptions& options, bool detach) {
  // Everything the child needs is built here: after the clone it must not
  // allocate.
  std::vector<char*> argv, envp;
  const std::string& argv0 = options.argv0.empty() ? options.program : options.argv0;
  argv.reserve(options.args.size() + 2);
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* const* env = environ;
  if (options.env) {
    for (const std::string& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  std::vector<gid_t> groups;
  if (options.user) groups.assign(options.user->groups.begin(), options.user->groups.end());
  const ChildPlan plan{&options, argv.data(), env, groups.data(), groups.size(), static_cast<pid_t>(::getpid())};

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(StartFailure{StartFault::system, {errno, "pipe2"}});
  Fd report_read(pipe_fds[0]), report_write(pipe_fds[1]);
  const int report = report_write.get();

  int pidfd = -1;
  const long pid = clone_child(options.cgroup_fd, &pidfd);
  if (pid < 0) return std::unexpected(StartFailure{StartFault::system, {errno, "clone3"}});
  if (pid == 0) {
    if (!detach) run_child(plan, report);
    // The intermediate process: the program is its child, and it ends at
    // once so that the program is handed to init (or a subreaper).
    clone_args args{};
    args.exit_signal = SIGCHLD;
    const long program = ::syscall(SYS_clone3, &args, sizeof args);
    if (program < 0) child_fail(report, step_clone);
    if (program == 0) run_child(plan, report);
    ::_exit(0);
  }
  Process child(static_cast<uint32_t>(pid), Fd(pidfd));
  report_write.reset();

  // The report pipe: a failed step's record, or its end once the exec
  // closed it (or the child ended). From here a failure kills the child
  // (a stopped one too) and reaps it.
  auto fail = [&child](StartFault fault, SysError sys) {
    child.signal(SIGKILL);
    (void)child.wait();
    return std::unexpected(StartFailure{fault, sys});
  };
  ChildFailure failure{};
  size_t have = 0;
  const bool bounded = options.deadline != std::chrono::steady_clock::time_point::max() || options.give_up;
  for (;;) {
    pollfd p{report_read.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, bounded ? static_cast<int>(wait_slice.count()) : -1);
    if (ready < 0 && errno != EINTR) return fail(StartFault::system, {errno, "poll"});
    if (ready > 0) {
      const ssize_t got = ::read(report_read.get(), reinterpret_cast<char*>(&failure) + have, sizeof failure - have);
      if (got < 0 && errno != EINTR && errno != EAGAIN) return fail(StartFault::system, {errno, "read"});
      if (got == 0) break;
      if (got > 0) have += static_cast<size_t>(got);
      if (have == sizeof failure) {
        const auto step = static_cast<size_t>(failure.step);
        const std::string_view name = step < std::size(step_names) ? step_names[step] : "child";
        return fail(StartFault::child, {failure.err, name});
      }
      continue;
    }
    if (options.give_up && options.give_up()) return fail(StartFault::given_up, {});
    if (std::chrono::steady_clock::now() >= options.deadline) return fail(StartFault::timed_out, {});
  }
  if (detach) {
    auto end = child.wait();
    if (!end) return std::unexpected(StartFailure{StartFault::system, end.error()});
    if (end->signalled || end->code != 0) return std::unexpected(StartFailure{StartFault::system, {ECHILD, "clone3"}});
  }
  return child;
}

std::expected<Process, StartFailure> start_process(const ProcessOptions& options) {
  return ProcessStarter::start(options, false);
}

std::expected<void, StartFailure> start_detached(const ProcessOptions& options) {
  const auto refuse = [](std::string_view option) {
    return std::unexpected(StartFailure{StartFault::refused, {EINVAL, option}});
  };
  if (options.user) return refuse("user");
  if (options.parent_death_signal != 0) return refuse("parent_death_signal");
  if (options.stop_at_exec) return refuse("stop_at_exec");
  auto middle = ProcessStarter::start(options, true);
  if (!middle) return std::unexpected(middle.error());
  return {};
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), pidfd_(std::move(other.pidfd_)), end_(other.end_) {
  other.pid_ = 0;
  other.end_.reset();
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (running()) end_and_wait();
    pid_ = other.pid_;
    pidfd_ = std::move(other.pidfd_);
    end_ = other.end_;
    other.pid_ = 0;
    other.end_.reset();
  }
  return *this;
}

Process::~Process() {
  if (running()) end_and_wait();
}

std::optional<ProcessEnd> Process::try_wait() noexcept {
  if (end_ || pid_ == 0) return end_;
  siginfo_t info{};
  int rc;
  // Looked at without being taken first: a stop is left for whoever waits
  // for it, and only an end is reaped.
  for (const int taken : {WNOWAIT, 0}) {
    do {
      rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                    WEXITED | WNOHANG | taken);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 || info.si_pid == 0 || is_stop(info)) return std::nullopt;
  }
  end_ = end_of(info);
  return end_;
}

std::expected<ProcessEnd, SysError> Process::wait() noexcept {
  if (end_ || pid_ == 0) return end_.value_or(ProcessEnd{});
  siginfo_t info{};
  // A stop taken here is no end: waited on past it.
  do {
    info = siginfo_t{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0) {
      if (errno != EINTR) return std::unexpected(SysError{errno, "waitid"});
    }
  } while (is_stop(info));
  end_ = end_of(info);
  return *end_;
}

void Process::signal(int sig) noexcept {
  if (running()) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0);
}

ProcessEnd Process::end_and_wait(int grace_ms) noexcept {
  if (!running()) return end_.value_or(ProcessEnd{});
  signal(SIGTERM);
  if (!pidfd_wait_ended(pidfd_, grace_ms)) signal(SIGKILL);
  auto end = wait();
  return end ? *end : ProcessEnd{true, SIGKILL};
}

}  // namespace vorna::platform
