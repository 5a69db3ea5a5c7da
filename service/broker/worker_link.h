// service/broker/worker_link.h: the broker's connections to one worker. The worker
// inherited one end of a private channel at its launch; each connection is
// a fresh socket pair whose other end is handed over that channel, and is
// kept after a whole exchange for the next request. No path is involved, so
// nothing can be planted, swapped or left behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/fd.h"

namespace vorna::service {

class WorkerLink {
 public:
  // The worker serves this many connections at a time (transport::ClientSlots); more
  // idle ones would hold all of its slots.
  static constexpr size_t max_idle = 7;

  explicit WorkerLink(platform::Fd channel) noexcept;
  ~WorkerLink();
  WorkerLink(const WorkerLink&) = delete;
  WorkerLink& operator=(const WorkerLink&) = delete;

  // One connection in the hands of one forwarding; closed when it goes,
  // unless given back.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    [[nodiscard]] const platform::Fd& socket() const noexcept { return socket_; }

   private:
    friend class WorkerLink;
    Lease(WorkerLink* link, platform::Fd socket) noexcept;
    WorkerLink* link_;
    platform::Fd socket_;
  };

  // The idle connection given back last, else a fresh one handed over the
  // channel, which may wait up to `timeout` while the
  // worker takes none. The failure's text (ETIMEDOUT's when the wait ran
  // out: the caller tells that apart with `timed_out`).
  struct OpenError {
    std::string text;
    bool timed_out = false;
  };
  [[nodiscard]] std::expected<Lease, OpenError> open(std::chrono::milliseconds timeout);

  // Keeps the connection of a whole exchange for the next request.
  void give_back(Lease&& lease);

  // Ends every connection: the channel (the worker's loop sees its end),
  // the idle ones, and those in use, which are shut down so that a
  // forwarding waiting on one wakes at once. Later opens fail.
  void shut();

  [[nodiscard]] size_t idle_count() const;

 private:
  void forget(int fd) noexcept;  // a lease's socket is about to close

  platform::Fd channel_;  // its descriptor never changes while the link lives
  mutable std::mutex mu_;
  std::vector<platform::Fd> idle_;  // guarded by mu_
  std::unordered_set<int> lent_;    // guarded by mu_; sockets of live leases, for shut()
  bool shut_ = false;               // guarded by mu_
};

}  // namespace vorna::service
