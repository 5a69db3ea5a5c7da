#include "platform/passed_fds.h"

#include <linux/futex.h>
#include <linux/sockios.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/thread.h"

// Linux 6.16 and later; the headers of older systems lack it.
#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

namespace vorna::platform {
namespace {

// At most this many drops run at once: each is a task of this process's
// unit (they count against its task limit, which its worker shares), and a
// drop may never end (a FUSE file whose server does not answer its flush
// keeps its child in its exit).
constexpr size_t max_drops = 4;
// How long the dropping thread waits before it tries again to start a
// child that could not be started (at a task limit).
constexpr int retry_ms = 1000;

// One drop: a child process that shares this process's memory but holds a
// copy of its descriptor table. It closes every copy but `fd`'s, says so,
// waits until this process has closed its own, and exits: its exit is then
// the last close of `fd`, and whatever that drops (descriptors queued in a
// socket, sockets queued in those) is released by an exiting process,
// which waits out no linger, in a process that nothing waits for.
struct Drop {
  static constexpr size_t stack_bytes = 64 * 1024;
  std::atomic<uint32_t> closed{0};    // set by the child once it holds `fd` alone
  std::atomic<uint32_t> released{0};  // set once this process's copy is closed
  int fd = -1;
  pid_t parent = -1;
  pid_t pid = -1;
  Fd pidfd;
  std::unique_ptr<char[]> stack;
};

// A system call that touches nothing but its arguments: the child runs with
// the thread-local storage of the thread that started it, which may be gone
// by then, so it must not set errno.
__attribute__((no_sanitize("address", "thread", "undefined"), no_stack_protector)) inline long raw_syscall(
    long number, long a, long b, long c, long d = 0) {
#if defined(__x86_64__)
  long ret;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = 0;
  register long r9 asm("r9") = 0;
  asm volatile("syscall"
               : "=a"(ret)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return ret;
#elif defined(__aarch64__)
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
#else
#error "add this machine's system call instruction"
#endif
}

// Runs in the child on its own stack, with this process's memory: raw
// system calls only, no library state.
__attribute__((no_sanitize("address", "thread", "undefined"), no_stack_protector)) int drop_child(void* arg) {
  auto* drop = static_cast<Drop*>(arg);
  const long fd = drop->fd;
  // Every other copy goes first, the listener and its lock among them: a
  // child that waits in its exit holds nothing but `fd`.
  if (fd > 0) raw_syscall(SYS_close_range, 0, fd - 1, 0);
  raw_syscall(SYS_close_range, fd + 1, static_cast<long>(~0u), 0);
  auto* closed = reinterpret_cast<uint32_t*>(&drop->closed);
  __atomic_store_n(closed, 1, __ATOMIC_RELEASE);
  raw_syscall(SYS_futex, reinterpret_cast<long>(closed), FUTEX_WAKE_PRIVATE, 1);
  auto* released = reinterpret_cast<uint32_t*>(&drop->released);
  const struct timespec slice{0, 100 * 1000 * 1000};
  while (__atomic_load_n(released, __ATOMIC_ACQUIRE) == 0) {
    // A parent that has ended closed its copy with its exit.
    if (raw_syscall(SYS_getppid, 0, 0, 0) != drop->parent) break;
    raw_syscall(SYS_futex, reinterpret_cast<long>(released), FUTEX_WAIT_PRIVATE, 0, reinterpret_cast<long>(&slice));
  }
  raw_syscall(SYS_exit, 0, 0, 0);
  return 0;
}

[[maybe_unused]] void close_abortively(int fd) noexcept {
  // On anything but a socket this fails with ENOTSOCK, which is fine.
  const linger abort_close{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  ::close(fd);
}

// The drops: a queue of descriptors to drop, and one thread that starts a
// child for each, at most max_drops at once, and reaps each child as it
// ends (its pidfd wakes the thread). A descriptor waits in the queue, open
// and unread, still charged to whoever sent what it holds, until a child
// can take it: it is never closed on a thread of this process. The thread
// starts with the first drop or with start_drops(), and lives as long as
// the process; no stop waits for a drop.
class Dropper {
 public:
  void push(int fd) noexcept {
    {
      std::lock_guard lock(mu_);
      start_locked();
      try {
        queue_.push_back(fd);
      } catch (const std::bad_alloc&) {
        // Kept open rather than closed here: the process's exit closes it.
        return;
      }
    }
    wake();
  }

  void start() noexcept {
    std::lock_guard lock(mu_);
    start_locked();
  }

  // From now on every drop gets a child at once, past the bound, and waits
  // up to `limit` until none waits for one.
  void finish(std::chrono::milliseconds limit) noexcept {
    {
      std::lock_guard lock(mu_);
      unbounded_ = true;
    }
    wake();
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  bool backed_up() const noexcept {
    std::lock_guard lock(mu_);
    return backed_up_;
  }

 private:
  void start_locked() noexcept {
    if (started_) return;
    wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return;
    try {
      std::thread(&Dropper::run, this).detach();
      started_ = true;
    } catch (const std::system_error&) {
      wake_.reset();
    }
  }

  void wake() noexcept {
    const uint64_t one = 1;
    if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
  }

  // Starts the child that drops `fd`; false when none can be started now.
  bool drop_in_child(int fd) noexcept {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer's runtime takes over clone() and cannot run a
    // child that shares this memory: that build closes on this thread.
    close_abortively(fd);
    return true;
#endif
    std::unique_ptr<Drop> drop;
    try {
      drop = std::make_unique<Drop>();
      drop->stack = std::make_unique<char[]>(Drop::stack_bytes);
      drops_.reserve(drops_.size() + 1);
    } catch (const std::bad_alloc&) {
      return false;
    }
    drop->fd = fd;
    drop->parent = ::getpid();
    int pidfd = -1;
    // No exit signal: the child is waited for here alone (__WALL), never
    // by a wait for any child. Its pidfd tells when it has ended.
    drop->pid = ::clone(drop_child, drop->stack.get() + Drop::stack_bytes, CLONE_VM | CLONE_PIDFD, drop.get(),
                        &pidfd);
    if (drop->pid < 0) return false;
    drop->pidfd = Fd(pidfd);
    // Until the child has closed its other copies, one of them may be the
    // last copy of an earlier drop's descriptor; after it, this process's
    // copy of `fd` is the only other one. Children start one at a time, so
    // each does the last close of its own descriptor alone.
    const timespec slice{0, 100 * 1000 * 1000};
    for (int i = 0; i < 20 && drop->closed.load(std::memory_order_acquire) == 0; ++i) {
      ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&drop->closed), FUTEX_WAIT_PRIVATE, 0, &slice, nullptr, 0);
    }
    ::close(fd);
    drop->released.store(1, std::memory_order_release);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&drop->released), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    drops_.push_back(std::move(drop));
    return true;
  }

  [[noreturn]] void run() noexcept {
    set_thread_name("vorna-dropper");
    // Signals go to the process's other threads, whenever this one started.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::vector<pollfd> waits;
    for (;;) {
      // Children for what waits, while there is room.
      bool retry = false;
      for (;;) {
        int fd = -1;
        {
          std::lock_guard lock(mu_);
          if (queue_.empty()) {
            backed_up_ = false;
            break;
          }
          if (drops_.size() >= max_drops && !unbounded_) {
            backed_up_ = true;
            break;
          }
          fd = queue_.front();
        }
        if (!drop_in_child(fd)) {
          std::lock_guard lock(mu_);
          backed_up_ = true;
          retry = true;
          break;
        }
        std::lock_guard lock(mu_);
        queue_.pop_front();
      }
      // Sleeps until a drop comes or a child ends; while a child could not
      // be started, tries again now and then.
      waits.clear();
      waits.push_back({wake_.get(), POLLIN, 0});
      for (const auto& drop : drops_) waits.push_back({drop->pidfd.get(), POLLIN, 0});
      if (::poll(waits.data(), waits.size(), retry ? retry_ms : -1) < 0 && errno != EINTR) continue;
      uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);
      reap();
    }
  }

  // Reaps and frees the drops whose child has ended.
  void reap() noexcept {
    for (auto it = drops_.begin(); it != drops_.end();) {
      siginfo_t info{};
      if (::waitid(P_PIDFD, static_cast<id_t>((*it)->pidfd.get()), &info, WEXITED | WNOHANG | __WALL) == 0 &&
          info.si_pid == 0) {
        ++it;
        continue;
      }
      it = drops_.erase(it);
    }
  }

  mutable std::mutex mu_;
  std::deque<int> queue_;  // guarded by mu_
  bool started_ = false;   // guarded by mu_
  bool backed_up_ = false;  // guarded by mu_
  bool unbounded_ = false;  // guarded by mu_
  Fd wake_;                // set once, before the thread starts
  std::vector<std::unique_ptr<Drop>> drops_;  // the thread's alone
};

Dropper& dropper() noexcept {
  // Never destroyed: a child may still run on its stack while the process exits.
  static Dropper* const instance = new Dropper;
  return *instance;
}

}  // namespace

bool refuse_passed_descriptors(FdView socket) noexcept {
  // An older kernel answers ENOPROTOOPT or EINVAL.
  const int off = 0;
  return ::setsockopt(socket.get(), SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof off) == 0;
}

void start_drops() noexcept { dropper().start(); }

bool drops_backed_up() noexcept { return dropper().backed_up(); }

void finish_drops(std::chrono::milliseconds limit) noexcept { dropper().finish(limit); }

void close_detached(Fd fd) noexcept {
  if (fd) dropper().push(fd.release());
}

void close_connection(Fd socket) noexcept {
  if (!socket) return;
  ::shutdown(socket.get(), SHUT_RDWR);
  int type = 0;
  socklen_t len = sizeof type;
  int unread = 0;
  // A packet socket's count is that of its first message, which may be an
  // empty one carrying descriptors: only a stream's count tells.
  const bool stream = ::getsockopt(socket.get(), SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
  if (stream && ::ioctl(socket.get(), SIOCINQ, &unread) == 0 && unread == 0) {
    socket.reset();
    return;
  }
  close_detached(std::move(socket));
}

}  // namespace vorna::platform
