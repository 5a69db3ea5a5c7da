/*
 * Runs programs as child processes for tests and sets up the surroundings they need. ServiceChild
 * forks and executes a program with its stderr piped to a reader thread that gathers it into a
 * log, optionally first placing it in a fresh user namespace with its own inotify watch limit, and
 * optionally as another user; callers poll the log, wait for the exit or ask whether it still
 * runs, and the destructor kills whatever is left. connect_as opens a Unix socket connection under
 * another uid. LoopImages makes ext4 images, attaches them to loop devices and mounts them,
 * undoing the mounts and attachments when destroyed.
 */
#include "tests/support/service_child.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/local_socket.h"
#include "platform/socket_client.h"

namespace vorna::testsupport {

using platform::Fd;
using namespace std::chrono_literals;

// Returns an empty string on success, else the failing step with its error text; MS_PRIVATE keeps
// mounts made afterwards from propagating out of the new namespace.
std::string enter_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making / private: ") + std::strerror(errno);
  }
  return "";
}

// Returns the command's exit status, 127 when exec fails in the child, and -1 when fork fails or
// the command ends by a signal; its output is discarded.
int run_quietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  // args is taken by value so that its strings can lend mutable pointers to argv for execvp.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Writes `text` to the file at `path` in one write.
bool write_whole(const std::string& path, std::string_view text) {
  const Fd f(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return f && ::write(f.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace

ServiceChild::ServiceChild(const std::string& program, const std::vector<std::string>& args, uid_t uid,
                           const std::vector<std::string>& env)
    : ServiceChild(program, args, uid, env, 0) {}

// The pipes are made before fork so that both sides hold them, and argv and envp are built before
// fork so that the child need not allocate.
ServiceChild::ServiceChild(const std::string& program, const std::vector<std::string>& args, uid_t uid,
                           const std::vector<std::string>& env, uint64_t watch_limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  // With a watch limit: the child makes its namespace and says so, the
  // parent maps its ids (which takes privileges in the parent namespace)
  // and answers.
  int ready[2] = {-1, -1}, go[2] = {-1, -1};
  // ready carries two bytes from the child, one after unshare and one after the limit is set; go
  // carries the parent's answer, 1 when the ids were mapped and 0 otherwise.
  if (watch_limit > 0 && (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe2");
  }
  const std::string limit_text = std::to_string(watch_limit);
  std::vector<std::string> a = {program};
  a.insert(a.end(), args.begin(), args.end());
  std::vector<std::string> e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on: the parent may have threads.
    ::dup2(fds[1], 2);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    if (watch_limit > 0) {
      char c = 1;
      // The child's exit code shows where it stopped: 125 in the namespace handshake, 126 while
      // switching to uid, 127 after a failed execve.
      if (::unshare(CLONE_NEWUSER) != 0 || ::write(ready[1], &c, 1) != 1) ::_exit(125);
      if (::read(go[0], &c, 1) != 1 || c != 1) ::_exit(125);
      const int f = ::open("/proc/sys/user/max_inotify_watches", O_WRONLY | O_CLOEXEC);
      if (f < 0 || ::write(f, limit_text.data(), limit_text.size()) != static_cast<ssize_t>(limit_text.size())) {
        ::_exit(125);
      }
      ::close(f);
      if (::write(ready[1], &c, 1) != 1) ::_exit(125);
    }
    // Groups first, then gid, then uid, because once the uid is dropped the process can no longer
    // change its groups or gid. The same number serves as uid and gid.
    if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                     ::setresuid(uid, uid, uid) != 0)) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent keeps only the read end, so the reader sees end of file once the child and the
  // program it executes have closed stderr.
  err_fd_ = Fd(fds[0]);
  if (watch_limit > 0) {
    const Fd ready_in(ready[0]), go_out(go[1]);
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    const bool made = ::read(ready_in.get(), &c, 1) == 1;
    const std::string proc = "/proc/" + std::to_string(pid_);
    // Maps every id in the new namespace to the same id outside it, so the child stays root there
    // while keeping its ids.
    const bool mapped = made && write_whole(proc + "/uid_map", "0 0 4294967295\n") &&
                        write_whole(proc + "/gid_map", "0 0 4294967295\n");
    c = mapped ? 1 : 0;
    (void)::write(go_out.get(), &c, 1);
    const bool limited = mapped && ::read(ready_in.get(), &c, 1) == 1;
    // On any failed step the child is killed, reaped and pid_ cleared before throwing, and the
    // message names the first step that failed.
    if (!limited) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      throw std::runtime_error(!made     ? "unshare(CLONE_NEWUSER)"
                               : !mapped ? "mapping the ids of a user namespace"
                                         : "setting user.max_inotify_watches in a user namespace");
    }
  }
  // The reader appends stderr to log_ under mu_; log copies it under the same lock.
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(err_fd_.get(), buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      log_.append(buf, static_cast<size_t>(n));
    }
  });
}

ServiceChild::~ServiceChild() {
  // pid_ is -1 after wait_status, so a child already reaped is not signalled again.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
}

std::string ServiceChild::log() {
  std::lock_guard lock(mu_);
  return log_;
}

// Polls the whole log every 5 ms until text appears or the deadline passes; a zero duration still
// checks once.
bool ServiceChild::wait_log(std::string_view text, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

int ServiceChild::wait_exit() {
  const int status = wait_status();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Blocks until the child ends, then clears pid_ and joins the reader, so that log afterwards holds
// everything it wrote to stderr.
int ServiceChild::wait_status() {
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  return status;
}

// waitpid with WNOHANG returns 0 only while the child has not yet ended.
bool ServiceChild::running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

Fd connect_as(const std::string& path, uid_t uid) {
  Fd out;
  // The connection is made on a throwaway thread, so the uid change ends with it and the caller's
  // thread keeps its credentials; uid 0 connects unchanged, and on failure the result is an empty
  // Fd.
  std::thread t([&] {
    // The raw call changes this thread's credentials only (glibc's
    // setresuid would change every thread's).
    if (uid != 0 && ::syscall(SYS_setresuid, uid, uid, uid) != 0) return;
    auto fd = platform::connect_unix_socket(path);
    if (fd) out = std::move(*fd);
  });
  t.join();
  return out;
}

LoopImages::~LoopImages() {
  // Unmounting lazily first lets the filesystems release the loop devices before they are
  // detached.
  for (const std::string& m : mounted_) ::umount2(m.c_str(), MNT_DETACH);
  for (const auto& [name, dev] : loops_) {
    const Fd loop(::open(dev.c_str(), O_RDWR | O_CLOEXEC));
    // Still busy after a lazy unmount: the kernel detaches it when freed.
    if (loop) ::ioctl(loop.get(), LOOP_CLR_FD, 0);
  }
}

bool LoopImages::make(const std::string& name, uint64_t bytes, uid_t root_owner, std::vector<std::string> extra) {
  const std::string img = image(name);
  { std::ofstream f(img, std::ios::trunc); }
  if (::truncate(img.c_str(), static_cast<off_t>(bytes)) != 0) return false;
  // root_owner becomes both the uid and the gid of the new filesystem's root; extra options come
  // before the image path, which is the last argument.
  std::vector<std::string> args = {"mke2fs", "-q", "-F", "-t", "ext4", "-E",
                                   "root_owner=" + std::to_string(root_owner) + ":" + std::to_string(root_owner)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(img);
  return run_quietly(args) == 0;
}

std::string LoopImages::loop_device(const std::string& name) {
  // Each name is attached once, and later calls return the cached device; an empty string means no
  // device could be attached.
  if (const auto it = loops_.find(name); it != loops_.end()) return it->second;
  const Fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  const Fd img(::open(image(name).c_str(), O_RDWR | O_CLOEXEC));
  if (!control || !img) return {};
  for (int attempt = 0; attempt < 20; ++attempt) {  // another process may take the free device first
    const int n = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (n < 0) return {};
    const std::string dev = "/dev/loop" + std::to_string(n);
    const Fd loop(::open(dev.c_str(), O_RDWR | O_CLOEXEC));
    if (!loop) continue;
    if (::ioctl(loop.get(), LOOP_SET_FD, img.get()) == 0) return loops_[name] = dev;
  }
  return {};
}

bool LoopImages::mount(const std::string& name) {
  const std::string dev = loop_device(name);
  const std::string dir = mount_point(name);
  ::mkdir(dir.c_str(), 0755);
  if (dev.empty() || ::mount(dev.c_str(), dir.c_str(), "ext4", 0, nullptr) != 0) return false;
  mounted_.push_back(dir);
  return true;
}

int LoopImages::unmount(const std::string& name) {
  const std::string dir = mount_point(name);
  // Returns the errno of a failed unmount, else 0; a successful unmount is dropped from mounted_
  // so the destructor does not unmount it again.
  if (::umount2(dir.c_str(), 0) != 0) return errno;
  std::erase(mounted_, dir);
  return 0;
}

}  // namespace vorna::testsupport
