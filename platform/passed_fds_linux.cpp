#include "platform/passed_fds.h"

#include <linux/futex.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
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

// One drop: a child process that shares this process's memory but holds a
// copy of its descriptor table. It closes every copy but `fd`'s, waits
// until this process has closed its own, and exits: its exit is then the
// last close of `fd`, and whatever that drops (descriptors queued in a
// socket, sockets queued in those) is released by an exiting process,
// which waits out no linger, in a process that nothing waits for.
struct Drop {
  static constexpr size_t stack_bytes = 64 * 1024;
  std::atomic<uint32_t> released{0};  // set once this process's copy is closed
  int fd = -1;
  pid_t pid = -1;
  std::unique_ptr<char[]> stack;
};

// A system call that touches nothing but its arguments: the child runs with
// the thread-local storage of the thread that started it, which may be gone
// by then, so it must not set errno.
__attribute__((no_sanitize("address", "thread", "undefined"), no_stack_protector)) inline long raw_syscall(
    long number, long a, long b, long c) {
#if defined(__x86_64__)
  long ret;
  register long r10 asm("r10") = 0;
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
  register long x3 asm("x3") = 0;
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
  if (fd > 0) raw_syscall(SYS_close_range, 0, fd - 1, 0);
  raw_syscall(SYS_close_range, fd + 1, static_cast<long>(~0u), 0);
  auto* released = reinterpret_cast<uint32_t*>(&drop->released);
  while (__atomic_load_n(released, __ATOMIC_ACQUIRE) == 0) {
    raw_syscall(SYS_futex, reinterpret_cast<long>(released), FUTEX_WAIT_PRIVATE, 0);
  }
  raw_syscall(SYS_exit, 0, 0, 0);
  return 0;
}

void close_abortively(int fd) noexcept {
  // On anything but a socket this fails with ENOTSOCK, which is fine.
  const linger abort_close{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  ::close(fd);
}

// The drops still running or not yet reaped, and, where no child can be
// started, one thread that closes in order. It lives as long as the
// process: no stop waits for a drop.
class Dropper {
 public:
  void push(int fd) noexcept {
    std::unique_lock lock(mu_);
    reap_locked();
    if (drop_in_child_locked(fd)) return;
    if (!started_) {
      try {
        std::thread(&Dropper::run, this).detach();
        started_ = true;
      } catch (const std::system_error&) {
      }
    }
    if (started_) {
      try {
        queue_.push_back(fd);
        lock.unlock();
        ready_.notify_one();
        return;
      } catch (const std::bad_alloc&) {
      }
    }
    // Neither a child, a thread nor room in the queue: closed here.
    lock.unlock();
    close_abortively(fd);
  }

 private:
  bool drop_in_child_locked(int fd) noexcept {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer's runtime takes over clone() and cannot run a
    // child that shares this memory: that build closes on the thread.
    (void)fd;
    return false;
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
    // No exit signal: the child is waited for here alone (__WALL), never
    // by a wait for any child.
    drop->pid = ::clone(drop_child, drop->stack.get() + Drop::stack_bytes, CLONE_VM, drop.get());
    if (drop->pid < 0) return false;
    // The child's copy is the last one now.
    ::close(fd);
    drop->released.store(1, std::memory_order_release);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&drop->released), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    drops_.push_back(std::move(drop));
    return true;
  }

  // Frees the drops whose child has ended.
  void reap_locked() noexcept {
    for (auto it = drops_.begin(); it != drops_.end();) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>((*it)->pid), &info, WEXITED | WNOHANG | __WALL) == 0 && info.si_pid == 0) {
        ++it;
        continue;
      }
      it = drops_.erase(it);
    }
  }

  [[noreturn]] void run() noexcept {
    set_thread_name("vorna-closer");
    for (;;) {
      int fd = -1;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        fd = queue_.front();
        queue_.pop_front();
      }
      close_abortively(fd);
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<int> queue_;                    // guarded by mu_
  std::vector<std::unique_ptr<Drop>> drops_;  // guarded by mu_
  bool started_ = false;                     // guarded by mu_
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
