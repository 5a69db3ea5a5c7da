// platform/passed_fds.h: descriptors a peer attaches to what it sends over a
// Unix socket (SCM_RIGHTS). Dropping the last reference to one runs its
// release, which can wait: a TCP socket with a linger and unsent data waits
// out the linger, in the thread that drops it, and so does one queued in a
// Unix socket that is dropped; closing an installed one flushes it, which
// for a file of a user's FUSE server waits for that server, unkillably. A
// process that serves peers refuses them where the kernel can; where they
// still arrive it never takes one into its table (its guarded reads leave
// them queued, see socket_io_linux.h) and drops the sockets that hold them
// through close_detached.
#pragma once

#include <chrono>

#include "platform/fd.h"

namespace vorna::platform {

// Makes the kernel refuse descriptors sent to `socket` (the sender's
// sendmsg fails with EPERM), and, set on a listening socket, to every
// connection accepted on it. false where the kernel cannot (before Linux
// 6.16, or a filter forbids it): such descriptors then arrive, and the
// reads of this folder leave them queued in the socket.
bool refuse_passed_descriptors(FdView socket) noexcept;

// Closes `fd`, one of this process's own descriptors (a socket whose queue
// may hold what a peer sent), without waiting for what its last close
// releases, and never on a thread of this process: a child process that
// shares this process's memory holds the last copy and exits, and an
// exiting process waits out no linger. At most a few such children run at
// once, each reaped as it ends; past that (children that wait in their
// exit, or none can be started at a task limit), `fd` waits open and unread
// until one can take it. Never blocks. The thread sanitizer build, whose
// runtime cannot run such a child, closes on a thread of its own.
void close_detached(Fd fd) noexcept;

// Starts the thread that runs the drops, where it did not run yet: a
// service starts it before anything can use up its tasks.
void start_drops() noexcept;

// At a service's stop: every drop from now on gets a child at once, past
// the bound, and this waits up to `limit` until none waits for one. What
// still waits then is closed by the process's exit, which waits out no
// linger but does wait for a FUSE server that leaves a write unanswered.
void finish_drops(std::chrono::milliseconds limit) noexcept;

// Whether a drop waits for a child: the children are at their bound, or
// none can be started. A service takes no new connection meanwhile.
[[nodiscard]] bool drops_backed_up() noexcept;

// Closes a socket that a peer may have sent descriptors to: shuts it down
// (the peer can send nothing more), then closes it here when no byte waits
// unread in it, and otherwise through close_detached, since the unread
// bytes may carry descriptors whose release would then run here.
void close_connection(Fd socket) noexcept;

}  // namespace vorna::platform
