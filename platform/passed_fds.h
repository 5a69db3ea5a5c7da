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
// shares this process's memory takes it in hand, with everything queued in
// it (nested queues too, each Unix socket shut for reading first so that
// its queue only shrinks, and read to its end, every message whatever its
// length, none cut short), closes every /dev/fuse descriptor among them as
// it arrives, and with it whatever releases without waiting (pipes,
// memfds, memory devices, eventfds, pidfds), keeps the rest, and closes
// that one at a time as it exits; an exiting process waits out no linger.
// No descriptor that can wait on a FUSE connection is released before
// every /dev/fuse copy of the drop, so a drop that waits for a FUSE server
// holds none of that server's connections open: it ends when the server
// does. The child's table is raised to fs.nr_open, which no user's
// descriptor limit can pass, and the kernel holds what a user has in
// flight to that limit (and one message more). At most four such children
// run at once, each reaped as it ends; while three wait, the fourth takes
// in hand every later drop (over a channel of its own) until what it keeps
// (what can wait, and the Unix sockets it has yet to empty) reaches a
// quarter of its table, then shuts its channel, takes in hand what was
// queued in it, and closes what it took once another child has
// ended. A drop waits in this process, open and unread, only while no
// child can take it (none can be started at a task limit, or the fourth is
// full): it costs one descriptor. At most min(4096, soft descriptor limit -
// 1024) of them wait for a child, and past that bound as many again, at
// most 512, taken from the descriptors kept for everything else: the bound
// shuts nobody out, the share past it does (drops_held_back). Never
// blocks. The thread
// sanitizer build, whose runtime cannot run such a child, closes on a
// thread of its own.
void close_detached(Fd fd) noexcept;

// Starts the thread that runs the drops, where it did not run yet: a
// service starts it before anything can use up its tasks. Its first call
// raises this process's soft descriptor limit to 5,120 where the hard
// limit allows, which makes room for the waiting drops' bound beside the
// 1,024 a service is started with; a process that drops without calling
// it keeps its limit, and its bound is its share of that.
void start_drops() noexcept;

// At a service's stop: the children started before it close what they
// took, and every drop that waits, or comes later, goes at once to a child
// started for the stop, past the bound, which takes them all in hand over
// a channel (a further one once that one is full) and ends once none is
// left to send. This waits while that hand-over goes on: until none waits
// and every channel is closed, as long as what waits shrinks or the stop's
// child reads on, each within `stall` of the last, and never past `limit`
// in all; it waits for no child's end. What still waits then (no child
// could be started, at a task limit, or the stop's child reads no more) is
// closed by the process's exit, which waits out no linger but does wait
// for a FUSE server that leaves a write unanswered.
void finish_drops(std::chrono::milliseconds stall, std::chrono::milliseconds limit) noexcept;

// Whether drops wait that no child takes now: the children are at their
// bound and the last one can take no more, none can be started, or the
// dropping thread itself could not start (no descriptor for its wake-up,
// no task at a task limit; it is tried again here). The state is logged
// when it begins and ends, with counts, never per drop.
[[nodiscard]] bool drops_backed_up() noexcept;

// Whether the drops that wait have spent their bound and the share past
// it: a service takes no new connection until one is dropped (each could
// cost a descriptor more). Reaching the bound alone shuts nobody out.
[[nodiscard]] bool drops_held_back() noexcept;

// Closes a socket that a peer may have sent descriptors to: shuts it down
// (the peer can send nothing more), then closes it here when no byte waits
// unread in it, and otherwise through close_detached, since the unread
// bytes may carry descriptors whose release would then run here.
void close_connection(Fd socket) noexcept;

}  // namespace vorna::platform
