#include "platform/passed_fds.h"

#include <linux/futex.h>
#include <linux/sockios.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/thread.h"
#include "platform/socket_io_linux.h"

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
// How many closed connections may wait for a child, each holding one of
// this process's descriptors, and how many descriptors this process keeps
// for everything else: the waiting ones take at most the soft descriptor
// limit less that, and never more than the bound.
constexpr size_t max_waiting = 4096;
constexpr size_t own_descriptors = 1024;
// Reaching that bound shuts nobody out: a service goes on taking and
// serving connections, and one found carrying something when it ends waits
// too, past the bound, on a share of the descriptors kept for everything
// else: as many again as the bound, at most this many. Only once that share
// is spent too does a service take no new connection (drops_held_back).
constexpr size_t past_bound = own_descriptors / 2;
// A message carries at most SCM_MAX_FD descriptors.
constexpr size_t max_per_message = 253;
// The child that takes later drops over its channel takes no more once it
// holds this share of its table: what is still queued in its channel then,
// and nested in that, must fit in the rest (see Drop).
constexpr size_t collect_share = 4;
// The largest table a child takes, should fs.nr_open be raised past it:
// the child's list of sockets to empty is allocated to that size.
constexpr rlim_t max_table = rlim_t{1} << 24;
// How often one state change (drops waiting, connections held back) may
// be logged.
constexpr std::chrono::seconds state_log_interval{10};
// /dev/fuse: the misc device 10:229.
constexpr unsigned fuse_major = 10, fuse_minor = 229;
// SO_PASSPIDFD (Linux 6.5 and later), which the headers of older systems lack.
constexpr int so_passpidfd = 76;

// One drop: a child process that shares this process's memory but holds a
// copy of its descriptor table. It closes every copy but `fd`'s (and its
// end of `channel`), says so, and waits until this process has closed its
// own. Then it takes in hand what `fd` holds, whole: every descriptor
// queued in a Unix socket among them, received into its own table, nested
// ones too, each /dev/fuse descriptor closed as it arrives, before anything
// it closes can wait for a FUSE connection that such a descriptor would
// keep alive. What cannot wait on anything (a pipe, a memfd or other shmem
// file, a memory device such as /dev/null, an eventfd, pidfd or other file
// of the anonymous inode file systems) is closed as it arrives too; the
// rest (files of any file system, devices, sockets other than Unix ones)
// is kept until the exit. Each Unix socket is shut for reading as it
// arrives, so its peers can add nothing more to its queue (their sends
// fail with EPIPE, datagrams too, and a listener refuses new connections),
// then read to the end of its queue, every message whatever its length (a
// listener's queued connections accepted and emptied in turn), and closed
// empty, which waits for nothing. A child with a channel goes on taking
// the drops this process sends over it the same way, until the channel
// ends, or until what it keeps reaches 1/collect_share of its table: it
// then says it is full, shuts the channel for reading (this process's next
// send fails) and takes in hand what was already queued in it. Then it
// exits, and its exit closes what it kept, one at a time: what it releases
// is released by a process that nothing waits for, which waits out no
// linger, and a close that waits (a FUSE file's flush or write back) waits
// apart from every /dev/fuse descriptor, which is gone by then. A FUSE file
// taken in hand is flushed at that close, as every file closed from a
// table is: its child waits for the server's answer, or for the server's
// end.
//
// Nothing the kernel would release in its own order is left to it: each
// message is received whole (the control buffer holds SCM_MAX_FD
// descriptors and every other control message the kernel may put before
// them: credentials, a security label, a pidfd, time stamps), and a
// socket is closed only once a read finds its queue at its end. Nothing in
// the drain asks a file system anything (no fstatfs, whose answer on a
// FUSE mount with allow_other, or a network one, is the server's): what a
// descriptor is comes from statx without a sync, and from fcntl.
//
// Its table is raised to fs.nr_open descriptors, the most any process's
// limit can be, where it may (CAP_SYS_RESOURCE), and otherwise to its hard
// limit, which the service's unit sets to fs.nr_open's default (1,048,576,
// twice the hard limit systemd gives users). The kernel refuses an
// unprivileged sender's message (ETOOMANYREFS) once what its user has in
// flight in Unix sockets exceeds the sender's descriptor limit, so a user
// has at most that limit and one message more (SCM_MAX_FD) in flight: no
// more than fits in the child's table can be queued for it. What this process sends over a channel is its own (root is
// not bounded so), but it sends only drops it holds, and no more than the
// channel's socket buffer takes at once (a few hundred), each with the
// owner's share nested in it. Should a table still fill (a user allowed
// fs.nr_open descriptors, or a peer that keeps sending new sockets into
// ones still queued while the child drains), the kernel releases what no
// longer fits as it delivers it, in the child: a close there that waits
// keeps that child, never a thread of this process.
struct Drop {
  static constexpr size_t stack_bytes = 64 * 1024;
  // Room for the control messages the kernel may put before a message's
  // descriptors: credentials (32 bytes), a pidfd (24), time stamps (at
  // most 64 each), and a security label, which this child asks no socket
  // for (SO_PASSSEC off) but a label's room is given all the same.
  static constexpr size_t control_slack = 4096;
  // A Unix socket set aside to be emptied, and its type.
  struct Unread {
    int fd;
    int type;
  };
  // A file system whose files' release waits for nothing (by its device).
  struct Quiet {
    uint32_t major = ~0u, minor = ~0u;
  };
  std::atomic<uint32_t> closed{0};    // set by the child once it holds `fd` alone
  std::atomic<uint32_t> released{0};  // set once this process's copy is closed
  std::atomic<uint32_t> full{0};      // set by the child once it takes no more over `channel`
  int fd = -1;
  int channel = -1;  // the child's end, or -1: the child drops `fd` alone
  bool at_stop = false;  // started by the stop, past the bound, to take what still waits
  uint32_t* reads = nullptr;  // counts each message the stop's child receives, where it is one
  pid_t parent = -1;
  pid_t pid = -1;
  rlimit table{};  // the descriptor limit the child sets itself
  Quiet quiet[2];  // the anonymous inode file system, and the pidfds' one
  Fd pidfd;
  Fd feed;  // this process's end of the channel, while it sends over it
  std::unique_ptr<char[]> stack;
  // The child's own, in memory this process allocated and frees once it
  // has ended: the Unix sockets it holds and has yet to empty (each one a
  // descriptor of its table, so at most `room` of them), and how many
  // descriptors it keeps.
  std::unique_ptr<Unread[]> unread;
  size_t room = 0;
  size_t pending = 0;
  size_t held = 0;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * max_per_message) + control_slack];
  char bytes[4096];
};

// A system call that touches nothing but its arguments: the child runs with
// the thread-local storage of the thread that started it, which may be gone
// by then, so it must not set errno.
__attribute__((no_sanitize("address", "thread", "undefined"), no_stack_protector)) inline long raw_syscall(
    long number, long a, long b, long c, long d = 0, long e = 0) {
#if defined(__x86_64__)
  long ret;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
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
  register long x4 asm("x4") = e;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
#else
#error "add this machine's system call instruction"
#endif
}

#define VORNA_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), no_stack_protector))

// The type of Unix socket `fd` is (SOCK_STREAM, SOCK_DGRAM or
// SOCK_SEQPACKET), whose queue may hold descriptors; 0 for anything else.
VORNA_CHILD_CODE int unix_socket_type(int fd) {
  int domain = 0, type = 0;
  socklen_t len = sizeof domain;
  if (raw_syscall(SYS_getsockopt, fd, SOL_SOCKET, SO_DOMAIN, reinterpret_cast<long>(&domain),
                  reinterpret_cast<long>(&len)) != 0 ||
      domain != AF_UNIX)
    return 0;
  len = sizeof type;
  if (raw_syscall(SYS_getsockopt, fd, SOL_SOCKET, SO_TYPE, reinterpret_cast<long>(&type),
                  reinterpret_cast<long>(&len)) != 0)
    return 0;
  return type;
}

// What `fd` is, asked without a round trip to any server (a FUSE file's
// cached attributes); false when it cannot be told.
VORNA_CHILD_CODE bool look_at(int fd, struct statx& st) {
  static const char empty[1] = "";
  return raw_syscall(SYS_statx, fd, reinterpret_cast<long>(empty), AT_EMPTY_PATH | AT_STATX_DONT_SYNC,
                     STATX_TYPE, reinterpret_cast<long>(&st)) == 0;
}

// Whether `st` is /dev/fuse.
VORNA_CHILD_CODE bool is_fuse_device(const struct statx& st) {
  return (st.stx_mode & S_IFMT) == S_IFCHR && st.stx_rdev_major == fuse_major && st.stx_rdev_minor == fuse_minor;
}

// Whether `fd`'s release surely waits for nothing, and so for no FUSE
// connection: a pipe or FIFO (fcntl answers from the pipe alone), a shmem
// file such as a memfd (only those have seals), a memory device (major 1:
// /dev/null, zero, full, random, urandom), a file of the anonymous inode
// file system or of the pidfds' one (eventfd, timerfd, signalfd, epoll,
// inotify, userfaultfd, io_uring, pidfd: none waits in its release).
// Anything else may wait (a file of a FUSE mount or of one stacked on
// one, a device, a socket's linger) and is kept.
VORNA_CHILD_CODE bool releases_quietly(const Drop* drop, int fd, const struct statx& st) {
  const unsigned type = st.stx_mode & S_IFMT;
  if (type == S_IFSOCK) return false;
  if (type == S_IFCHR) return st.stx_rdev_major == 1;
  if (type == S_IFBLK) return false;
  if (raw_syscall(SYS_fcntl, fd, F_GETPIPE_SZ, 0) >= 0) return true;
  if (raw_syscall(SYS_fcntl, fd, F_GET_SEALS, 0) >= 0) return true;
  for (const auto& quiet : drop->quiet)
    if (st.stx_dev_major == quiet.major && st.stx_dev_minor == quiet.minor) return true;
  return false;
}

// Takes `fd` in hand: a /dev/fuse descriptor is closed at once, and so is
// whatever releases quietly; a Unix socket is shut for reading and set
// aside to be emptied; anything else is kept until the exit. Nothing here
// waits.
VORNA_CHILD_CODE void hold(Drop* drop, int fd) {
  struct statx st;
  const bool known = look_at(fd, st);  // else kept: what it is cannot be told
  const int type = !known || (st.stx_mode & S_IFMT) == S_IFSOCK ? unix_socket_type(fd) : 0;
  if (known && (is_fuse_device(st) || (type == 0 && releases_quietly(drop, fd, st)))) {
    raw_syscall(SYS_close, fd, 0, 0);
    return;
  }
  ++drop->held;
  if (type == 0) return;
  raw_syscall(SYS_shutdown, fd, SHUT_RD, 0);
  // An out-of-band byte is read as any other, with what it carries.
  const int one = 1, off = 0;
  raw_syscall(SYS_setsockopt, fd, SOL_SOCKET, SO_OOBINLINE, reinterpret_cast<long>(&one), sizeof one);
  // No security label and no pidfd before a message's descriptors (an
  // older kernel lacks the pidfd's option, and adds none).
  raw_syscall(SYS_setsockopt, fd, SOL_SOCKET, SO_PASSSEC, reinterpret_cast<long>(&off), sizeof off);
  raw_syscall(SYS_setsockopt, fd, SOL_SOCKET, so_passpidfd, reinterpret_cast<long>(&off), sizeof off);
  // Credentials with every packet received: a sequenced packet socket's
  // read of 0 bytes is an empty packet when they come with it, and the end
  // of its queue when nothing does.
  if (type == SOCK_SEQPACKET)
    raw_syscall(SYS_setsockopt, fd, SOL_SOCKET, SO_PASSCRED, reinterpret_cast<long>(&one), sizeof one);
  // Never short: each one set aside is a descriptor of the table.
  if (drop->pending < drop->room) drop->unread[drop->pending++] = {fd, type};
}

// Receives one message of `socket` (a Unix socket of type `type`) into
// the child's buffers, whatever its length, and takes in hand the
// descriptors it carried. False once its queue is read to the end: a
// stream's end, a sequenced packet socket's end (a read with neither bytes
// nor control messages, see hold), EAGAIN, or an error that says the
// socket can hold nothing. A message cut short (MSG_CTRUNC, which the
// buffers' room rules out) is followed by the next one all the same, and
// so is a socket error: a packet socket tells a pending error (a peer gone
// with a message unread: ECONNRESET) once, ahead of its queue, and the
// queue is still there behind it. Only `socket_errors_in_a_row` of them
// are read through, so that a peer that sets one again and again cannot
// keep the child reading.
constexpr int socket_errors_in_a_row = 64;
VORNA_CHILD_CODE bool receive_into(Drop* drop, int socket, int type, int flags) {
  iovec iov{drop->bytes, sizeof drop->bytes};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = drop->control;
  long n = -EINTR;
  for (int errors = 0; n < 0; ++errors) {
    msg.msg_controllen = sizeof drop->control;
    n = raw_syscall(SYS_recvmsg, socket, reinterpret_cast<long>(&msg), flags | MSG_CMSG_CLOEXEC);
    if (n == -EINTR) continue;
    if (n == -EAGAIN || n == -EBADF || n == -ENOTSOCK || n == -EINVAL || n == -ENOTCONN || n == -EFAULT ||
        n == -ENOMEM)
      return false;
    if (n < 0 && errors >= socket_errors_in_a_row) return false;
  }
  if (drop->reads != nullptr) __atomic_add_fetch(drop->reads, 1, __ATOMIC_RELAXED);
  // Walked by hand: the library's walk may be a call into it.
  size_t at = 0;
  while (at + sizeof(cmsghdr) <= msg.msg_controllen) {
    cmsghdr header;
    __builtin_memcpy(&header, drop->control + at, sizeof header);
    if (header.cmsg_len < sizeof(cmsghdr) || at + header.cmsg_len > msg.msg_controllen) break;
    if (header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_RIGHTS) {
      const size_t fds = (header.cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < fds; ++i) {
        int fd = -1;
        __builtin_memcpy(&fd, drop->control + at + CMSG_LEN(0) + i * sizeof(int), sizeof fd);
        hold(drop, fd);
      }
    }
    at += CMSG_ALIGN(header.cmsg_len);
  }
  switch (type) {
    case SOCK_STREAM:
      return n > 0;  // a stream carries no empty message: 0 is its end
    case SOCK_SEQPACKET:
      return n > 0 || msg.msg_controllen > 0;
    default:
      return true;  // a datagram of 0 bytes is a datagram; EAGAIN ends
  }
}

// Empties every Unix socket set aside, and those that arrive meanwhile,
// and closes each once a read has found the end of its queue: shut for
// reading before, its queue can only shrink.
VORNA_CHILD_CODE void empty_unread(Drop* drop) {
  while (drop->pending > 0) {
    const Drop::Unread socket = drop->unread[--drop->pending];
    for (;;) {
      const long accepted = raw_syscall(SYS_accept4, socket.fd, 0, 0, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (accepted == -EINTR) continue;
      if (accepted < 0) break;
      hold(drop, static_cast<int>(accepted));
    }
    while (receive_into(drop, socket.fd, socket.type, MSG_DONTWAIT)) {
    }
    raw_syscall(SYS_close, socket.fd, 0, 0);
    --drop->held;
  }
}

// Runs in the child on its own stack, with this process's memory: raw
// system calls only, no library state.
VORNA_CHILD_CODE int drop_child(void* arg) {
  auto* drop = static_cast<Drop*>(arg);
  // Every other copy goes first, the listener and its lock among them: a
  // child that waits holds nothing but what it drops.
  const long low = drop->channel >= 0 && drop->channel < drop->fd ? drop->channel : drop->fd;
  const long high = drop->channel > drop->fd ? drop->channel : drop->fd;
  if (low > 0) raw_syscall(SYS_close_range, 0, low - 1, 0);
  if (high > low + 1) raw_syscall(SYS_close_range, low + 1, high - 1, 0);
  raw_syscall(SYS_close_range, high + 1, static_cast<long>(~0u), 0);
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
  // A limit of its own (the child does not share this process's): raised
  // to fs.nr_open where it may pass its hard limit (CAP_SYS_RESOURCE),
  // and otherwise to that hard limit.
  rlimit now{};
  if (raw_syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, reinterpret_cast<long>(&drop->table), 0) != 0 &&
      raw_syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&now)) == 0) {
    now.rlim_cur = now.rlim_max;
    raw_syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, reinterpret_cast<long>(&now), 0);
  }
  if (raw_syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&now)) == 0 && now.rlim_cur < drop->room)
    drop->room = static_cast<size_t>(now.rlim_cur);
  hold(drop, drop->fd);
  empty_unread(drop);
  if (drop->channel >= 0) {
    // The drops sent over the channel, one socket a message, until this
    // process ends it (or ends), or the child has taken its share.
    bool shut = false;
    for (;;) {
      if (!shut && drop->held >= drop->room / collect_share) {
        __atomic_store_n(reinterpret_cast<uint32_t*>(&drop->full), 1, __ATOMIC_RELEASE);
        raw_syscall(SYS_shutdown, drop->channel, SHUT_RD, 0);
        shut = true;
      }
      if (!receive_into(drop, drop->channel, SOCK_SEQPACKET, shut ? MSG_DONTWAIT : 0)) break;
      empty_unread(drop);
    }
  }
  // What could wait goes with the exit, one close at a time: an exiting
  // process waits out no linger, and a FUSE file's flush or write back
  // waits for a server whose every /dev/fuse descriptor here is gone.
  raw_syscall(SYS_exit, 0, 0, 0);
  return 0;
}

[[maybe_unused]] void close_abortively(int fd) noexcept {
  // On anything but a socket this fails with ENOTSOCK, which is fine.
  const linger abort_close{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  ::close(fd);
}

// The devices of the file systems whose files release quietly besides
// pipes, shmem files and memory devices (see releases_quietly): the
// anonymous inode one (an eventfd's) and the pidfds' one (where pidfds
// have a file system of their own, 6.9 and later; the same otherwise).
void quiet_devices(Drop::Quiet (&out)[2]) noexcept {
  static const auto devices = [] {
    std::array<Drop::Quiet, 2> found{};
    auto device_of = [](int fd, Drop::Quiet& into) {
      struct statx st{};
      if (fd >= 0 && ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &st) == 0)
        into = {st.stx_dev_major, st.stx_dev_minor};
      if (fd >= 0) ::close(fd);
    };
    device_of(::eventfd(0, EFD_CLOEXEC), found[0]);
    device_of(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)), found[1]);
    return found;
  }();
  out[0] = devices[0];
  out[1] = devices[1];
}

// fs.nr_open: the most descriptors a process's limit may allow.
rlim_t nr_open() noexcept {
  static const rlim_t value = [] {
    rlim_t read_value = 1024 * 1024;  // the kernel's default
    const int fd = ::open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return read_value;
    char text[32] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n > 0) {
      char* end = nullptr;
      const unsigned long long v = std::strtoull(text, &end, 10);
      if (end != text && v >= 1024) read_value = static_cast<rlim_t>(v);
    }
    return read_value;
  }();
  return value;
}

// The soft descriptor limit's share that waiting drops may take, once the
// soft limit is raised (as far as the hard one allows) to give them their
// whole bound: systemd starts a service with a soft limit of 1,024.
size_t waiting_bound(bool raise) noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return max_waiting;
  const rlim_t wanted = max_waiting + own_descriptors;
  if (raise && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
    if (raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const size_t soft = static_cast<size_t>(limit.rlim_cur);
  return std::clamp(soft > own_descriptors ? soft - own_descriptors : soft / 4, size_t{16}, max_waiting);
}

// The drops: a queue of descriptors to drop, and one thread that starts a
// child for each, at most max_drops at once, and reaps each child as it
// ends (its pidfd wakes the thread). The last child the bound allows takes
// in hand every drop after it, over a channel, while the others run: the
// /dev/fuse descriptors that any of them holds are closed at once, however
// long the others wait. A descriptor waits in the queue, open and unread,
// still charged to whoever sent what it holds, only while no child can
// take it (none can start, or the last one holds all it can): it is never
// closed on a thread of this process. The thread starts with the first
// drop or with start_drops(), and lives as long as the process; no stop
// waits for a drop.
class Dropper {
 public:
  void push(int fd) noexcept {
    std::optional<std::string> line;
    {
      std::lock_guard lock(mu_);
      start_locked();
      try {
        queue_.push_back(fd);
      } catch (const std::bad_alloc&) {
        // Kept open rather than closed here: the process's exit closes it.
        return;
      }
      // Without the thread nothing drains the queue: it has backed up.
      if (!started_) line = note_locked(true);
    }
    if (line) log_line(*line);
    wake();
  }

  void start() noexcept {
    std::lock_guard lock(mu_);
    if (!bounded_) {
      bound_ = waiting_bound(true);
      bounded_ = true;
    }
    start_locked();
  }

  // From now on every drop goes at once to a child started for the stop,
  // past the bound, and this waits while the hand-over goes on, until none
  // waits for one and every channel is closed (each child has all it is
  // sent, and ends once it has taken it in hand): as long as what waits
  // shrinks or the stop's child reads on, each within `stall` of the last,
  // and never past `limit` in all. A child that cannot be started, or one
  // that reads no more, holds the stop no longer than `stall`.
  void finish(std::chrono::milliseconds stall, std::chrono::milliseconds limit) noexcept {
    {
      std::lock_guard lock(mu_);
      unbounded_ = true;
    }
    wake();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + limit;
    auto quiet_end = start + stall;
    std::unique_lock lock(mu_);
    size_t waiting = queue_.size();
    uint32_t reads = __atomic_load_n(&stop_reads_, __ATOMIC_RELAXED);
    while (!queue_.empty() || (started_ && !handed_over_)) {
      // Woken as each drop is handed over; the child's reads are looked at
      // once a stall's time has passed without one.
      moved_.wait_until(lock, std::min(end, quiet_end));
      const auto now = std::chrono::steady_clock::now();
      const uint32_t reads_now = __atomic_load_n(&stop_reads_, __ATOMIC_RELAXED);
      if (queue_.size() < waiting || reads_now != reads) quiet_end = now + stall;
      waiting = queue_.size();
      reads = reads_now;
      if (now >= end || now >= quiet_end) return;
    }
  }

  bool backed_up() noexcept {
    std::lock_guard lock(mu_);
    retry_start_locked();
    return backed_up_;
  }

  bool full() noexcept {
    std::lock_guard lock(mu_);
    retry_start_locked();
    return held_back_locked();
  }

 private:
  // Whether the waiting drops have spent the bound and the share past it.
  bool held_back_locked() const noexcept { return queue_.size() >= bound_ + std::min(bound_, past_bound); }

  void start_locked() noexcept {
    if (started_) return;
    if (!bounded_) {
      bound_ = waiting_bound(false);
      bounded_ = true;
    }
    if (!wake_) wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) {
      start_error_ = errno;
      return;
    }
    try {
      std::thread(&Dropper::run, this).detach();
      started_ = true;
    } catch (const std::system_error& e) {
      start_error_ = e.code().value();
    }
  }

  // A thread that could not start is tried again while drops wait for it.
  void retry_start_locked() noexcept {
    if (started_ || queue_.empty()) return;
    start_locked();
    if (started_) {
      const uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
    }
  }

  // Whether drops wait that nothing takes now; the line to log, if any.
  std::optional<std::string> note_locked(bool waiting) noexcept {
    backed_up_ = waiting;
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::string> line;
    try {
      if (!started_ && waiting && !said_no_thread_) {
        said_no_thread_ = true;
        line = "closed connections cannot be dropped: no dropping thread (" + os_error_text(start_error_) + ")";
      }
      auto waits = waiting_log_.update(waiting, queue_.size(), now);
      auto held = held_log_.update(held_back_locked(), queue_.size(), now);
      for (auto* more : {&waits, &held}) {
        if (!*more) continue;
        line = line ? *line + "; " + **more : std::move(**more);
      }
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
    return line;
  }

  void wake() noexcept {
    const uint64_t one = 1;
    if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
  }

  // Starts the child that drops `fd`, taking later drops over a channel
  // when `collects` (`at_stop`: for the stop, past the bound); false when
  // none can be started now.
  bool drop_in_child(int fd, bool collects, bool at_stop) noexcept {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer's runtime takes over clone() and cannot run a
    // child that shares this memory: that build closes on this thread.
    (void)collects;
    (void)at_stop;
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
    drop->at_stop = at_stop;
    if (at_stop) drop->reads = &stop_reads_;
    drop->parent = ::getpid();
    // The child's table: fs.nr_open (the kernel's default, 1,048,576, or
    // at most max_table), or the limit it starts with where it cannot
    // raise its own; room for every Unix socket it may hold.
    const rlim_t most = std::min<rlim_t>(nr_open(), max_table);
    drop->table = {most, most};
    drop->room = static_cast<size_t>(most);
    drop->unread.reset(new (std::nothrow) Drop::Unread[drop->room]);
    quiet_devices(drop->quiet);
    if (!drop->unread) return false;
    Fd child_end;
    if (collects) {
      int pair[2];
      // Without a channel the child drops `fd` alone.
      if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) {
        drop->feed = Fd(pair[0]);
        child_end = Fd(pair[1]);
        drop->channel = pair[1];
      }
    }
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
    child_end.reset();
    drop->released.store(1, std::memory_order_release);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&drop->released), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    drops_.push_back(std::move(drop));
    return true;
  }

  // The child that takes later drops, while one does.
  Drop* collector() noexcept {
    for (auto& drop : drops_)
      if (drop->feed) {
        if (drop->full.load(std::memory_order_acquire) == 0) return drop.get();
        drop->feed.reset();  // it holds all it can and closes what it took
      }
    return nullptr;
  }

  // Sends `fd` to `drop`'s child: in flight, then in its hands, this
  // process's copy closed. EAGAIN while its channel is full.
  static int send_to(Drop& drop, int fd) noexcept {
    if (!send_one_descriptor(drop.feed.get(), fd, 'd')) return errno;
    // Not the last reference: the message holds one, so nothing is
    // released here.
    ::close(fd);
    return 0;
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
      bool retry = false, channel_full = false, handed_over = false;
      std::optional<std::string> line;
      for (;;) {
        int fd = -1;
        bool unbounded = false;
        {
          std::lock_guard lock(mu_);
          if (queue_.empty()) {
            line = note_locked(false);
            handed_over = unbounded_;
            break;
          }
          fd = queue_.front();
          unbounded = unbounded_;
        }
        // At the stop the children started before it close what they
        // took, and what waits goes, past the bound, to a child that takes
        // it all over a channel (a further one once that one is full): one
        // child, not one a drop, so the stop hands over thousands in
        // milliseconds and the process's exit closes none of them.
        if (unbounded)
          for (auto& drop : drops_)
            if (!drop->at_stop) drop->feed.reset();
        bool taken = false;
        Drop* taker = collector();
        if (taker != nullptr) {
          const int err = send_to(*taker, fd);
          taken = err == 0;
          if (err == EAGAIN || err == EWOULDBLOCK) channel_full = true;
          else if (!taken) taker->feed.reset();  // its child has gone: another one takes it
        }
        if (!taken && !channel_full && (drops_.size() < max_drops || unbounded)) {
          if (!drop_in_child(fd, unbounded || drops_.size() + 1 == max_drops, unbounded)) {
            retry = true;
          } else {
            taken = true;
          }
        }
        std::lock_guard lock(mu_);
        if (!taken) {
          line = note_locked(true);
          break;
        }
        queue_.pop_front();
        if (unbounded) moved_.notify_all();
      }
      if (line) log_line(*line);
      // At the stop, once nothing waits, the stop's child takes what is
      // still in its channel and ends: a later drop starts another.
      if (handed_over) {
        for (auto& drop : drops_) drop->feed.reset();
        std::lock_guard lock(mu_);
        handed_over_ = queue_.empty();
        moved_.notify_all();
      }
      // Sleeps until a drop comes or a child ends, or its channel has room
      // again; while a child could not be started, tries again now and
      // then, and a change of state held back is logged when it is due.
      waits.clear();
      waits.push_back({wake_.get(), POLLIN, 0});
      for (const auto& drop : drops_) waits.push_back({drop->pidfd.get(), POLLIN, 0});
      Drop* taker = channel_full ? collector() : nullptr;
      if (taker != nullptr) waits.push_back({taker->feed.get(), POLLOUT, 0});
      int timeout = retry ? retry_ms : -1;
      {
        std::lock_guard lock(mu_);
        for (const auto& due : {waiting_log_.due(), held_log_.due()}) {
          if (!due) continue;
          const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
          const int left = static_cast<int>(std::clamp<int64_t>(ms.count(), 0, 60000));
          timeout = timeout < 0 ? left : std::min(timeout, left);
        }
      }
      if (::poll(waits.data(), waits.size(), timeout) < 0 && errno != EINTR) continue;
      uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);
      reap();
    }
  }

  // Reaps and frees the drops whose child has ended. Once a child ends
  // there is room for another: the one that takes later drops closes what
  // it took, and the next drop starts a child of its own.
  void reap() noexcept {
    bool ended = false;
    for (auto it = drops_.begin(); it != drops_.end();) {
      siginfo_t info{};
      if (::waitid(P_PIDFD, static_cast<id_t>((*it)->pidfd.get()), &info, WEXITED | WNOHANG | __WALL) == 0 &&
          info.si_pid == 0) {
        ++it;
        continue;
      }
      ended = true;
      it = drops_.erase(it);
    }
    if (ended)
      for (auto& drop : drops_)
        if (!drop->at_stop) drop->feed.reset();
  }

  mutable std::mutex mu_;
  std::deque<int> queue_;  // guarded by mu_
  std::condition_variable moved_;  // told as a drop leaves queue_ at the stop, and at its end
  bool handed_over_ = false;  // guarded by mu_; at the stop, nothing waits and every channel is closed
  uint32_t stop_reads_ = 0;  // the stop's children's messages received, by __atomic_* alone
  bool started_ = false;   // guarded by mu_
  int start_error_ = 0;    // guarded by mu_; why the thread could not start
  bool said_no_thread_ = false;  // guarded by mu_
  bool backed_up_ = false;  // guarded by mu_
  bool unbounded_ = false;  // guarded by mu_
  size_t bound_ = max_waiting;  // guarded by mu_; of the waiting drops
  bool bounded_ = false;        // guarded by mu_; bound_ set
  StateLog waiting_log_{"closed connections wait for a dropping child", "closed connections dropped again",
                        state_log_interval};  // guarded by mu_
  StateLog held_log_{"new connections held back while closed connections wait to be dropped",
                     "new connections taken again", state_log_interval};  // guarded by mu_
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

bool drops_held_back() noexcept { return dropper().full(); }

void finish_drops(std::chrono::milliseconds stall, std::chrono::milliseconds limit) noexcept {
  dropper().finish(stall, limit);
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
