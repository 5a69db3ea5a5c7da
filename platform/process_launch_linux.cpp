#include "platform/process_launch.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/utf8.h"
#include "platform/child_ends.h"
#include "platform/fd_channel.h"
#include "platform/log.h"
#include "platform/proc_identity.h"
#include "platform/thread.h"
#include "platform/wake_event.h"

namespace vorna::platform {
namespace {

// The cgroup v2 folder of this process, or empty when there is none we
// could write to.
std::string own_cgroup_dir() {
  std::string mount;
  {
    Fd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    auto read = read_to_end(fd);
    if (!read) return {};
    const std::string& text = *read;
    size_t at = 0;
    while (at < text.size()) {
      size_t eol = text.find('\n', at);
      if (eol == std::string::npos) eol = text.size();
      const std::string line = text.substr(at, eol - at);
      at = eol + 1;
      const size_t dash = line.find(" - cgroup2 ");
      if (dash == std::string::npos) continue;
      // Field 5 is the mount point.
      size_t p = 0;
      for (int i = 0; i < 4 && p != std::string::npos; ++i) p = line.find(' ', p + 1);
      if (p == std::string::npos) continue;
      const size_t end = line.find(' ', p + 1);
      mount = line.substr(p + 1, end - p - 1);
      break;
    }
  }
  if (mount.empty()) return {};
  Fd fd(::open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  char buf[4096];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  const std::string text(buf, static_cast<size_t>(n));
  const size_t at = text.find("0::");
  if (at == std::string::npos || (at != 0 && text[at - 1] != '\n')) return {};
  size_t eol = text.find('\n', at);
  if (eol == std::string::npos) eol = text.size();
  std::string path = text.substr(at + 3, eol - at - 3);
  if (path == "/") path.clear();
  return mount + path;
}

}  // namespace

namespace {

// The pids of the children of every thread of this process but the
// launcher's (whose children are the launched processes): those the kernel
// handed to this process as their subreaper. Empty when /proc cannot be read.
std::vector<uint32_t> children_of_other_threads(int launcher_tid) {
  std::vector<uint32_t> children;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return children;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == launcher_tid) continue;
    Fd fd(::open(("/proc/self/task/" + std::string(e->d_name) + "/children").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    char buf[4096];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    buf[n] = 0;
    for (char* p = buf; *p;) {
      char* end = nullptr;
      const unsigned long pid = std::strtoul(p, &end, 10);
      if (end == p) break;
      p = end;
      children.push_back(static_cast<uint32_t>(pid));
    }
  }
  ::closedir(tasks);
  return children;
}

// Ends and reaps the children of this process that the kernel handed to it
// as their subreaper and that run (or ran: zombies too) as `uid`: every child of a thread other
// than the launcher's (whose children are the launched processes). A child
// stays ours, zombie or not, until we reap it, so its pid names no other
// process meanwhile. Repeated while killing one orphans another.
void end_orphans_of(uint32_t uid, int launcher_tid) noexcept {
  for (int round = 0; round < 16; ++round) {
    std::vector<uint32_t> found;
    for (const uint32_t pid : children_of_other_threads(launcher_tid)) {
      auto creds = read_process_credentials(pid);
      if (creds && creds->uid[0] == uid) found.push_back(pid);
    }
    if (found.empty()) return;
    for (uint32_t pid : found) {
      auto pidfd = open_pidfd(pid);
      if (!pidfd) continue;
      ::syscall(SYS_pidfd_send_signal, pidfd->get(), SIGKILL, nullptr, 0);
      (void)pidfd_wait_ended(*pidfd, 1000);
      siginfo_t info{};
      (void)::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd->get()), &info, WEXITED | WNOHANG);
    }
  }
}

// Reaps the children of this process that the kernel handed to it as their
// subreaper, once they have ended, and that ran as one of `uids`: children
// of threads other than the launcher's (whose children are the launched
// processes, reaped by their owners). A running one is left alone. One
// waitid tells whether any child has ended at all, so a pass costs one
// call while nothing has.
void reap_ended_orphans(const std::vector<uint32_t>& uids, int launcher_tid) noexcept {
  if (uids.empty()) return;
  siginfo_t any{};
  if (::waitid(P_ALL, 0, &any, WEXITED | WNOHANG | WNOWAIT) != 0 || any.si_pid == 0) return;
  for (const uint32_t pid : children_of_other_threads(launcher_tid)) {
    // Ours until reaped, so the pid names no other process meanwhile.
    auto creds = read_process_credentials(pid);
    if (!creds || std::find(uids.begin(), uids.end(), creds->uid[0]) == uids.end()) continue;
    siginfo_t info{};
    (void)::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  }
}

// How soon an orphan that has ended is reaped where this process does not
// route SIGCHLD to a descriptor (platform/child_ends.h).
constexpr std::chrono::milliseconds orphan_reap_period{100};

}  // namespace


struct Launcher::Impl {
  struct Job {
    const LaunchSpec* spec;
    const StoppedCheck* check;
    std::promise<std::expected<std::unique_ptr<LaunchedProcess>, std::string>> result;
  };

  const std::atomic<bool>* abandon = nullptr;
  bool subreaper = false;
  bool subreaper_before = false;  // this process was one before the launcher made it one
  bool fallback_logged = false;  // launcher thread only
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  // Made readable for a job and for the stop; without it the thread looks
  // every orphan_reap_period.
  std::optional<WakeEvent> wake;
  std::deque<Job*> jobs;  // guarded by mu
  bool stop = false;      // guarded by mu
  uint64_t serial = 0;    // launcher thread only
  std::vector<uint32_t> launched_uids;  // launcher thread only
  std::thread thread;

  void run() {
    set_thread_name("vorna-launch");
    const int tid = static_cast<int>(::gettid());
    // Idle, the thread blocks until a job, the stop or the end of a child.
    const std::optional<ChildEnds> child_ends = ChildEnds::open();
    for (;;) {
      Job* job = nullptr;
      {
        std::lock_guard lock(mu);
        if (stop && jobs.empty()) return;
        if (!jobs.empty()) {
          job = jobs.front();
          jobs.pop_front();
        }
      }
      if (!job) {
        pollfd fds[2] = {{wake ? wake->fd().get() : -1, POLLIN, 0},
                         {child_ends ? child_ends->fd().get() : -1, POLLIN, 0}};
        const int timeout = wake && child_ends ? -1 : static_cast<int>(orphan_reap_period.count());
        (void)::poll(fds, 2, timeout);
        // Cleared before the next look at the queue and at the children.
        if (wake) wake->clear();
        if (child_ends) child_ends->clear();
      }
      // Descendants of a launched process that were orphaned to us are
      // reaped as they end, not only when their job ends.
      if (subreaper) reap_ended_orphans(launched_uids, tid);
      if (job) job->result.set_value(start(*job->spec, *job->check));
    }
  }

  [[nodiscard]] bool given_up() const noexcept { return cancelled.load() || (abandon && abandon->load()); }

  std::expected<std::unique_ptr<LaunchedProcess>, std::string> start(const LaunchSpec& spec, const StoppedCheck& check);
};

std::expected<std::unique_ptr<LaunchedProcess>, std::string> Launcher::Impl::start(const LaunchSpec& spec,
                                                                                 const StoppedCheck& check) {
  if (given_up()) return std::unexpected(std::string("broker stopping"));
  const pid_t parent = static_cast<pid_t>(::getpid());

  auto child = std::unique_ptr<LaunchedProcess>(new LaunchedProcess());

  // The job: a cgroup of its own below ours, when we may make one.
  Fd cgroup_fd;
  if (const std::string base = own_cgroup_dir(); !base.empty()) {
    const std::string dir = base + "/vorna-worker-" + std::to_string(parent) + "-" + std::to_string(++serial);
    if (::mkdir(dir.c_str(), 0755) == 0) {
      cgroup_fd.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (cgroup_fd) child->cgroup_ = dir;
      else ::rmdir(dir.c_str());
    }
  }

  Fd err_read, err_write;
  if (!spec.stderr_prefix.empty()) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    err_read.reset(pipe_fds[0]);
    err_write.reset(pipe_fds[1]);
  }

  // Between its drop to the user and its exec the child is that user's to
  // stop with a kill(), so the wait for its exec is no longer than the
  // deadline and does not outlast a cancel.
  ProcessOptions start{.program = spec.exe,
                    .args = spec.args,
                    .env = spec.env,
                    .cwd = spec.cwd,
                    .stdin_fd = stream_null,
                    .stdout_fd = stream_null,
                    .stderr_fd = err_write ? err_write.get() : stream_inherited,
                    .close_other_fds = true,
                    .keep_fd = spec.channel_fd,
                    .new_session = true,
                    .user = RunAs{spec.uid, spec.gid, spec.groups},
                    .cgroup_fd = cgroup_fd ? cgroup_fd.get() : -1,
                    .stop_at_exec = true,
                    .stop_before_exec = spec.stop_before_exec,
                    .deadline = std::chrono::steady_clock::now() + spec.start_deadline,
                    .give_up = [this] { return given_up(); }};
  auto started = start_process(start);
  if (!started && start.cgroup_fd >= 0 && started.error().fault == StartFault::system &&
      started.error().sys.call == "clone3") {
    const int err = started.error().sys.err;
    if (err == EBUSY || err == EOPNOTSUPP || err == EACCES || err == EPERM) {
      // The cgroup refused us (controllers in its parent, a foreign owner):
      // fall back to the process group.
      cgroup_fd.reset();
      ::rmdir(child->cgroup_.c_str());
      child->cgroup_.clear();
      start.cgroup_fd = -1;
      started = start_process(start);
    }
  }
  cgroup_fd.reset();
  err_write.reset();
  if (!started) {
    // The child, if there was one, is killed and reaped; ~LaunchedProcess
    // removes its cgroup.
    const StartFailure& f = started.error();
    if (f.fault == StartFault::timed_out) return std::unexpected(std::string("worker start timed out"));
    if (f.fault == StartFault::given_up) return std::unexpected(std::string("broker stopping"));
    const std::string text = os_error_text(f.sys.err);
    if (f.fault == StartFault::system) return std::unexpected(text);
    return std::unexpected("worker start failed at " + std::string(f.sys.call) + ": " + text);
  }
  if (child->cgroup_.empty() && !fallback_logged) {
    fallback_logged = true;
    log_line(subreaper ? "worker has no cgroup of its own: its process group is its job, and descendants that "
                         "leave the group are ended when orphaned to the broker"
                       : "worker has no cgroup of its own and the broker cannot be a child subreaper: a descendant "
                         "of the worker that leaves its process group can outlive the worker and the broker");
  }
  child->uid_ = spec.uid;
  if (spec.uid != 0 && std::find(launched_uids.begin(), launched_uids.end(), spec.uid) == launched_uids.end())
    launched_uids.push_back(spec.uid);
  child->launcher_tid_ = static_cast<int>(::gettid());
  child->process_ = std::move(*started);
  const pid_t pid = static_cast<pid_t>(child->pid());
  const int pidfd = child->process_.pidfd().get();
  const auto deadline = start.deadline;
  auto waited_out = [&]() -> std::optional<std::string> {
    if (given_up()) return std::string("broker stopping");
    if (std::chrono::steady_clock::now() >= deadline) return std::string("worker start timed out");
    return std::nullopt;
  };

  // The exec happened: wait for the stop it causes under PTRACE_TRACEME.
  // From here every return without the child ends it: ~LaunchedProcess
  // kills its job and reaps it.
  for (;;) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WSTOPPED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (info.si_pid != 0) break;
    if (child->process_.try_wait()) return std::unexpected(std::string("worker ended before its check"));
    if (auto why = waited_out()) return std::unexpected(*why);
    // A stop does not make the pidfd readable, so this is a plain pause
    // that an exit ends early.
    pollfd p{pidfd, POLLIN, 0};
    (void)::poll(&p, 1, 5);
  }
  auto start_time = read_process_start_time(child->pid());
  if (!start_time) return std::unexpected(os_error_text(start_time.error().err));
  child->start_time_ = *start_time;
  if (auto ok = check(*child); !ok) return std::unexpected(ok.error());  // killed while stopped
  if (::ptrace(PTRACE_DETACH, pid, nullptr, nullptr) != 0) return std::unexpected(os_error_text(errno));
  if (err_read) {
    child->relay_ = LineRelay::start(std::move(err_read), spec.stderr_prefix + " " + std::to_string(pid) + ": ");
  }
  return child;
}

Launcher::Launcher(const std::atomic<bool>* abandon) : impl_(std::make_unique<Impl>()) {
  impl_->abandon = abandon;
  int was_subreaper = 0;
  impl_->subreaper_before =
      ::prctl(PR_GET_CHILD_SUBREAPER, reinterpret_cast<unsigned long>(&was_subreaper), 0, 0, 0) == 0 &&
      was_subreaper != 0;
  impl_->subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  if (auto made = WakeEvent::make()) impl_->wake.emplace(std::move(*made));
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

void Launcher::cancel() noexcept { impl_->cancelled.store(true); }

Launcher::~Launcher() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  if (impl_->wake) impl_->wake->wake();
  impl_->thread.join();
  // Nobody reaps orphans from here on: later ones go to init again, as
  // they did before this launcher.
  if (impl_->subreaper && !impl_->subreaper_before) (void)::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

std::expected<std::unique_ptr<LaunchedProcess>, std::string> Launcher::launch(const LaunchSpec& spec,
                                                                          const StoppedCheck& check) {
  Impl::Job job{&spec, &check, {}};
  auto result = job.result.get_future();
  {
    std::lock_guard lock(impl_->mu);
    impl_->jobs.push_back(&job);
  }
  if (impl_->wake) impl_->wake->wake();
  return result.get();
}

bool LaunchedProcess::running() const noexcept { return process_.running() && pidfd_alive(process_.pidfd()); }

std::optional<int> LaunchedProcess::exit_code() {
  const std::optional<ProcessEnd> end = process_.try_wait();
  if (!end) return std::nullopt;
  return end->exit_code();
}

void LaunchedProcess::end_job(int timeout_ms) noexcept {
  if (!process_.pidfd()) return;
  // The job outlives its first process: descendants may still run after
  // it ended (and was reaped).
  if (!cgroup_.empty()) {
    Fd kill_fd(::open((cgroup_ + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
    if (kill_fd) (void)!::write(kill_fd.get(), "1", 1);
  }
  if (process_.running()) {
    // Until it is reaped, the pid (and so the process group's id) cannot
    // be reused, so signalling the group here can hit nothing else.
    process_.signal(SIGKILL);
    ::kill(-static_cast<pid_t>(process_.pid()), SIGKILL);
    (void)pidfd_wait_ended(process_.pidfd(), timeout_ms);
    (void)exit_code();
  }
  if (!cgroup_.empty()) {
    // cgroup.kill returns before its processes are gone.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      Fd events(::open((cgroup_ + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
      char buf[256];
      const ssize_t n = events ? ::read(events.get(), buf, sizeof buf - 1) : -1;
      if (n <= 0 || std::string_view(buf, static_cast<size_t>(n)).find("populated 0") != std::string_view::npos) break;
      if (std::chrono::steady_clock::now() >= until) break;
      ::usleep(10000);
    }
  }
  // Descendants orphaned to us (killed through the cgroup, or still
  // running when the job was a process group) are ended and reaped.
  if (uid_ != 0) end_orphans_of(uid_, launcher_tid_);
}

LaunchedProcess::~LaunchedProcess() {
  if (process_.pid() != 0) {
    end_job(5000);
    (void)process_.try_wait();
  }
  relay_.reset();  // after the job: its last lines are logged
  // The cgroup goes once the last of its processes has: they were killed
  // above, and a killed process leaves within moments.
  if (!cgroup_.empty()) {
    for (int i = 0; i < 200 && ::rmdir(cgroup_.c_str()) != 0 && errno == EBUSY; ++i) ::usleep(10000);
  }
}

}  // namespace vorna::platform
