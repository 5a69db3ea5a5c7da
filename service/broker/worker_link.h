// service/broker/worker_link.h: the broker's connections to one worker. The worker
// inherited one end of a private channel at its launch; each connection is
// a fresh socket pair whose other end is handed over that channel, and is
// kept after a whole exchange for the next request. No path is involved, so
// nothing can be planted, swapped or left behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/fd.h"
#include "platform/local_socket.h"
#include "transport/accept_loop.h"

namespace vorna::service {

class WorkerLink {
 public:
  // The worker serves this many connections at a time (its accept loop's
  // slots), and a connection holds its slot until it closes, even after the
  // broker gave up on its reply. The first connection is the liveness
  // probe's, made with the link and kept for the probe alone, so that a
  // probe finds a slot however busy or stuck the others are; requests
  // share the rest.
  static constexpr size_t worker_slots = transport::ClientSlots::max_busy;
  static constexpr size_t max_connections = worker_slots - 1;

  // Hands the worker the probe's connection first.
  explicit WorkerLink(platform::Fd channel) noexcept;
  ~WorkerLink();
  WorkerLink(const WorkerLink&) = delete;
  WorkerLink& operator=(const WorkerLink&) = delete;

  // One connection to the worker with the state of its reads, which lives
  // exactly as long as the connection: every exchange on it reads through
  // the same stream, so no reader ever starts from a state that is not the
  // socket's (a peek offset left by an earlier one, a reply left queued).
  struct Connection {
    platform::Fd socket;
    std::unique_ptr<platform::GuardedSocket> stream;  // reads and writes `socket`
  };

  // One connection in the hands of one forwarding; closed when it goes,
  // unless given back.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    [[nodiscard]] const platform::Fd& socket() const noexcept { return connection_.socket; }
    // The connection's one stream, for the request's write and the reply's
    // read alike.
    [[nodiscard]] platform::GuardedSocket& stream() const noexcept { return *connection_.stream; }

   private:
    friend class WorkerLink;
    Lease(WorkerLink* link, Connection connection, bool probe) noexcept;
    WorkerLink* link_;
    Connection connection_;
    bool probe_;
  };

  // The idle connection given back last, else a fresh one handed over the
  // channel while fewer than max_connections exist, else the first one
  // given back within `timeout`. A fresh one may also wait up to `timeout`
  // while the channel is full. The failure's text (ETIMEDOUT's when the
  // wait ran out: the caller tells that apart with `timed_out`).
  struct OpenError {
    std::string text;
    bool timed_out = false;
  };
  [[nodiscard]] std::expected<Lease, OpenError> open(std::chrono::milliseconds timeout);

  // The probe's own connection, waiting up to `timeout` while another
  // probe uses it. Once a probe's exchange failed on it (or it could not be
  // made), a fresh one handed over the channel takes its place: never one
  // of the request connections, and never a wait for one of them.
  [[nodiscard]] std::expected<Lease, OpenError> open_probe(std::chrono::milliseconds timeout);

  // Keeps the connection of a whole exchange for the next request (the
  // probe's for the next probe, counting an answered probe), when its
  // stream is drained (GuardedSocket::drained): one whose worker sent
  // descriptors, an out-of-band byte or more than the reply is closed
  // instead, and a probe on it does not count as answered. Whether the
  // connection was kept.
  bool give_back(Lease&& lease);

  // Probes answered on the probe's connection so far: a probe that waited
  // for another one to end can tell that the worker answered meanwhile.
  [[nodiscard]] uint64_t probes_answered() const;

  // Ends every connection: the channel (the worker's loop sees its end),
  // the idle ones, and those in use, which are shut down so that a
  // forwarding waiting on one wakes at once. Later opens fail.
  void shut();

  [[nodiscard]] size_t idle_count() const;

 private:
  using Clock = std::chrono::steady_clock;
  void forget(int fd, bool probe) noexcept;  // a lease's socket is about to close
  [[nodiscard]] std::expected<Connection, OpenError> hand_over(std::chrono::milliseconds timeout);
  // A fresh connection for the place the caller took under `lock` (the
  // probe's, or one of the request connections), made with the lock let go
  // and handed over by `until`. The place is given back when it cannot be
  // made, or the link was shut meanwhile (the connection is then closed
  // through close_connection).
  [[nodiscard]] std::expected<Lease, OpenError> fresh(std::unique_lock<std::mutex>& lock, Clock::time_point until,
                                                      bool probe);

  platform::Fd channel_;  // its descriptor never changes while the link lives
  mutable std::mutex mu_;
  std::condition_variable freed_;   // a connection was given back or closed
  std::vector<Connection> idle_;    // guarded by mu_
  std::unordered_set<int> lent_;    // guarded by mu_; sockets of live leases, for shut()
  size_t lent_ordinary_ = 0;        // guarded by mu_; leases that are not the probe's (and fresh ones in the making)
  Connection probe_;                // guarded by mu_; the probe's connection while no probe uses it
  bool probe_busy_ = false;         // guarded by mu_
  uint64_t probes_answered_ = 0;    // guarded by mu_
  bool shut_ = false;               // guarded by mu_
};

}  // namespace vorna::service
