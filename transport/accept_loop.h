// transport/accept_loop.h: the one accept loop of every server of this
// system, and the busy-connection gate it keeps.
//
// A pipe is one listening Unix socket (platform/local_socket.h). Up to 7
// connections are served at a time, each on a thread of its own; while 7
// are busy the loop accepts nothing, so one more client can wait in the
// socket's queue (the one "listening instance") and later ones wait in
// connect() until a slot frees.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/local_socket.h"
#include "platform/wake_event.h"

namespace vorna::transport {

// The busy-connection gate of one accept loop, shared by the loop and its
// connection threads.
class ClientSlots {
 public:
  static constexpr uint32_t max_busy = 7;

  // One bounded wait for a free slot: returns at once when fewer than
  // max_busy are busy, else waits until a slot is given back or `slice`
  // passed. Returns whether a slot is free now; callers loop.
  bool wait_for_instance_slot(std::chrono::milliseconds slice);

  // Counts one more busy connection (taken after a connection was admitted,
  // before its thread starts).
  void take_client_slot();
  // Gives a slot back and wakes every waiter.
  void release_client_slot();

  [[nodiscard]] uint32_t busy() const;

 private:
  mutable std::mutex mu_;
  uint32_t busy_ = 0;  // guarded by mu_
  std::condition_variable freed_;
};

// What an accept loop does with each connection: `admit` sees the peer
// before any byte is read (false closes the connection without a byte);
// `serve` runs on the connection's own thread.
struct AcceptLoop {
  std::function<bool(const platform::PeerCredentials&)> admit;
  std::function<void(const platform::Fd& socket, const platform::PeerCredentials&)> serve;
  // Checked before each accept; false ends the loop.
  std::function<bool()> keep_running;
  std::chrono::milliseconds slot_wait{500};  // one wait for a free slot
  // With a listener: the wait for a client has no time limit and ends when
  // one connects or this is woken; the loop clears it before each
  // keep_running(). Whoever changes what keep_running() looks at (a stop,
  // a new owner) wakes it. Without it the wait looks again every 100 ms.
  const platform::WakeEvent* wake = nullptr;
};

// Accepts connections until keep_running() is false, then wakes every
// connection still served (shutting its socket) and joins its thread; a
// client accepted as it turns false is closed unserved. Every client is
// closed through close_connection (platform/passed_fds.h). A
// failed accept of one client, a refused peer or a failed thread start
// closes that client and goes on; while the closed connections that wait
// to be dropped have spent their bound and the share past it
// (drops_held_back, platform/passed_fds.h) it accepts
// nothing, looking again every slot_wait (at most 200 ms); an accept that fails for lack of
// resources logs "파이프 인스턴스 생성 실패: {}" and is retried after 200 ms.
// Returns an error only when the listener itself is broken.
[[nodiscard]] std::expected<void, platform::SysError> run_accept_loop(platform::LocalListener& listener,
                                                                      const AcceptLoop& loop);

// Where a loop takes its connections from, as LocalListener::accept_client
// does: a wait of at most the given time; nullopt when none came.
using AcceptSource = std::function<std::expected<std::optional<platform::AcceptedClient>, platform::SysError>(
    std::chrono::milliseconds)>;
// The same loop over connections from `source` (the worker takes the ones
// its broker hands it over its channel), which is asked again every 100 ms
// (`wake` is not used).
[[nodiscard]] std::expected<void, platform::SysError> run_accept_loop(const AcceptSource& source,
                                                                      const AcceptLoop& loop);

// The lines about refused peers: who (uid, pid) and why, at most one per
// `interval`. A client refused in a loop costs one line per interval, which
// counts the refusals left out since the line before.
class RefusedPeerLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds default_interval{10};

  explicit RefusedPeerLog(std::chrono::milliseconds interval = default_interval) : interval_(interval) {}

  // The line for this refusal, or nullopt while the interval since the last
  // line runs (the refusal is counted for the next one).
  [[nodiscard]] std::optional<std::string> refused(const platform::PeerCredentials& peer, std::string_view why,
                                                   Clock::time_point now);

 private:
  std::chrono::milliseconds interval_;
  std::optional<Clock::time_point> last_;  // when the last line was given
  uint64_t left_out_ = 0;                  // refusals since then without a line
};

}  // namespace vorna::transport
