// platform/passed_fds.h: descriptors a peer attaches to what it sends over a
// Unix socket (SCM_RIGHTS). Dropping the last reference to one runs its
// close, which can wait: a TCP socket with a linger and unsent data waits
// out the linger, a file of a user's FUSE server waits for that server. A
// process that serves peers refuses them where the kernel can, and closes
// whatever still arrives on a thread of its own that nothing waits for.
#pragma once

#include "platform/fd.h"

namespace vorna::platform {

// Makes the kernel refuse descriptors sent to `socket` (the sender's
// sendmsg fails with EPERM), and, set on a listening socket, to every
// connection accepted on it. false where the kernel cannot (before Linux
// 6.16, or a filter forbids it): such descriptors then arrive, and the
// reads of this folder hand them to close_detached.
bool refuse_passed_descriptors(FdView socket) noexcept;

// Closes `fd` on the closer thread, a thread that nothing joins or waits
// for; a socket gets an abortive close (SO_LINGER on, 0 s) first, so that
// a TCP socket resets rather than waiting out its linger. Never blocks.
void close_detached(Fd fd) noexcept;

// Closes a socket that a peer may have sent descriptors to: shuts it down
// (the peer can send nothing more), then closes it here when no byte waits
// unread in it, and otherwise through close_detached, since the unread
// bytes may carry descriptors whose close would then run here.
void close_connection(Fd socket) noexcept;

}  // namespace vorna::platform
