#include "platform/passed_fds.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/thread.h"

// Linux 6.16 and later; the headers of older systems lack it.
#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

namespace vorna::platform {
namespace {

void close_abortively(int fd) noexcept {
  // On anything but a socket this fails with ENOTSOCK, which is fine.
  const linger abort_close{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  ::close(fd);
}

// The closer: one thread, started on first use and never joined, and the
// queue that feeds it. It lives as long as the process: no stop waits for
// a close that hangs.
class Closer {
 public:
  void push(int fd) noexcept {
    {
      std::unique_lock lock(mu_);
      if (!started_) {
        try {
          std::thread(&Closer::run, this).detach();
          started_ = true;
        } catch (const std::system_error&) {
          // No thread now: the next push tries again.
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
    }
    // Neither a thread nor room in the queue: closed here, abortively.
    close_abortively(fd);
  }

 private:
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
  std::deque<int> queue_;  // guarded by mu_
  bool started_ = false;   // guarded by mu_
};

Closer& closer() noexcept {
  // Never destroyed: the thread may still run while the process exits.
  static Closer* const instance = new Closer;
  return *instance;
}

}  // namespace

bool refuse_passed_descriptors(FdView socket) noexcept {
  // An older kernel answers ENOPROTOOPT or EINVAL.
  const int off = 0;
  return ::setsockopt(socket.get(), SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof off) == 0;
}

void close_detached(Fd fd) noexcept {
  if (fd) closer().push(fd.release());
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
