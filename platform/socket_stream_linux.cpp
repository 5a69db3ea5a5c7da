#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "platform/local_socket.h"
#include "platform/passed_fds.h"
#include "platform/socket_io_linux.h"
#include "platform/socket_stream.h"

namespace vorna::platform {

static_assert(max_socket_path_bytes + 1 == sizeof(sockaddr_un{}.sun_path));

std::expected<sockaddr_un, SysError> socket_address(const std::string& path, std::string_view call) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return std::unexpected(SysError{ENAMETOOLONG, call});
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

IoStep recv_step(int fd, std::span<std::byte> into, int flags) noexcept {
  const ssize_t n = ::recv(fd, into.data(), into.size(), flags);
  if (n < 0) return {-1, errno};
  return {n, 0};
}

IoStep guarded_recv_step(int fd, std::span<std::byte> into, int flags, GuardedRead& state) noexcept {
  // What a peer attaches is never taken into this process's table, and no
  // read drops it here either. The socket reads its out-of-band byte in
  // line (SO_OOBINLINE, set on every accepted connection), so a peek and a
  // consuming read walk the same bytes from the head of the queue on every
  // kernel that has the byte at all (Linux 5.15 on, 6.1.y and 6.18 alike):
  // in line, the byte's skb is read as any other, by peeks and reads, with
  // its descriptors. Without it, how a peek treats an unread out-of-band
  // byte has changed between stable releases of 6.1, and a consuming read
  // that skips such a byte drops it, and the descriptors it carries, on the
  // reading thread.
  //  1. The bytes are peeked without room for descriptors: when any come
  //     with them the kernel reports MSG_CTRUNC and installs nothing, and
  //     from then on the socket is only peeked (with an advancing peek
  //     offset): it serves what was already sent and then reads as ended,
  //     and its queue goes with it to close_connection.
  //  2. A read, peeking or not, never runs past an out-of-band byte once it
  //     has bytes, so that byte can only be at the head of what was peeked:
  //     SIOCATMARK tells, and the stream ends there. The peer has no use
  //     for one, and the connection costs nothing more.
  //  3. The same bytes are consumed with room for as many descriptors as
  //     one message carries: should the kernel still hand some over, they
  //     go to close_detached and the stream ends, rather than being dropped
  //     on this thread by a read without room.
  if (state == GuardedRead::ended) return {0, 0};
  iovec iov{into.data(), into.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const ssize_t n = ::recvmsg(fd, &msg, flags | MSG_PEEK);
  if (n < 0) {
    // Past the last byte sent so far, a peeking socket has ended: it is
    // readable as long as anything is queued, so "nothing yet" would be
    // asked again at once.
    const int err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK) return {-1, err};
    if (state == GuardedRead::peeking) return {0, 0};
    // Nothing to read, and so a wait for more. But a socket that an earlier
    // reader left peeking (its peek offset set) is readable while this
    // peek finds nothing past the offset: the wait would end at once, again
    // and again. Such a socket ends here instead.
    int offset = -1;
    socklen_t len = sizeof offset;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &offset, &len) == 0 && offset >= 0) {
      state = GuardedRead::ended;
      return {0, 0};
    }
    return {-1, err};
  }
  if (state == GuardedRead::peeking || n == 0) return {n, 0};
  if ((msg.msg_flags & MSG_CTRUNC) != 0) {
    const int next = static_cast<int>(n);
    if (::setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &next, sizeof next) != 0) return {-1, errno};
    state = GuardedRead::peeking;
    return {n, 0};
  }
  // A kernel without out-of-band bytes has no mark to ask about (ENOTTY).
  int at_mark = 0;
  if (::ioctl(fd, SIOCATMARK, &at_mark) == 0 && at_mark != 0) {
    state = GuardedRead::ended;
    return {0, 0};
  }
  constexpr size_t max_passed = 253;  // SCM_MAX_FD
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * max_passed)];
  iovec take_iov{into.data(), static_cast<size_t>(n)};
  msghdr take{};
  take.msg_iov = &take_iov;
  take.msg_iovlen = 1;
  take.msg_control = control;
  take.msg_controllen = sizeof control;
  const ssize_t taken = ::recvmsg(fd, &take, flags | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (taken < 0) return {-1, errno};
  if (take.msg_controllen > 0 || (take.msg_flags & MSG_CTRUNC) != 0) {
    take_passed_descriptors(take, [](Fd passed) { close_detached(std::move(passed)); });
    state = GuardedRead::ended;
    return {0, 0};
  }
  return {taken, 0};
}

IoStep send_gather_step(int fd, std::span<const std::byte> head, std::span<const std::byte> tail,
                        int flags) noexcept {
  iovec parts[2];
  size_t count = 0;
  for (std::span<const std::byte> part : {head, tail}) {
    if (part.empty()) continue;
    parts[count++] = {const_cast<std::byte*>(part.data()), part.size()};
  }
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = count;
  const ssize_t n = ::sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
  if (n < 0) return {-1, errno};
  return {n, 0};
}

}  // namespace vorna::platform
