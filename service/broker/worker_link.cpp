#include "service/broker/worker_link.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/fd_channel.h"
#include "platform/local_socket.h"
#include "platform/passed_fds.h"

namespace vorna::service {

WorkerLink::WorkerLink(platform::Fd channel) noexcept : channel_(std::move(channel)) {
  // The channel is empty now, so the worker takes this one first and it
  // never waits for a slot; a failure leaves the probe to open().
  if (auto made = hand_over(std::chrono::milliseconds(0))) probe_ = std::move(*made);
}

// Whatever the worker left unread in the channel goes with it, closed
// where no request or stop waits.
WorkerLink::~WorkerLink() {
  for (Connection& connection : idle_) platform::close_connection(std::move(connection.socket));
  platform::close_connection(std::move(probe_.socket));
  platform::close_detached(std::move(channel_));
}

WorkerLink::Lease::Lease(WorkerLink* link, Connection connection, bool probe) noexcept
    : link_(link), connection_(std::move(connection)), probe_(probe) {}

WorkerLink::Lease::Lease(Lease&& other) noexcept
    : link_(std::exchange(other.link_, nullptr)), connection_(std::move(other.connection_)), probe_(other.probe_) {}

WorkerLink::Lease::~Lease() {
  if (link_ && connection_.socket) link_->forget(connection_.socket.get(), probe_);
  platform::close_connection(std::move(connection_.socket));
}

void WorkerLink::forget(int fd, bool probe) noexcept {
  // Under the lock, so that shut() never shuts down a number that was
  // closed and reused meanwhile: the socket closes after this returns.
  {
    std::lock_guard lock(mu_);
    lent_.erase(fd);
    if (probe) probe_busy_ = false;
    else --lent_ordinary_;
  }
  freed_.notify_all();
}

std::expected<WorkerLink::Connection, WorkerLink::OpenError> WorkerLink::hand_over(std::chrono::milliseconds timeout) {
  auto pair = platform::make_stream_pair();
  if (!pair) return std::unexpected(OpenError{platform::os_error_text(pair.error())});
  (void)platform::refuse_passed_descriptors(pair->first);  // the worker never hands the broker one
  // Read through GuardedSocket, which takes an out-of-band byte in line.
  if (!platform::read_urgent_in_line(pair->first)) return std::unexpected(OpenError{"SO_OOBINLINE refused"});
  if (auto sent = platform::send_descriptor(channel_, pair->second, timeout); !sent)
    return std::unexpected(OpenError{platform::os_error_text(sent.error()), sent.error().err == ETIMEDOUT});
  // The worker holds the other end now.
  auto stream = std::make_unique<platform::GuardedSocket>(pair->first);
  return Connection{std::move(pair->first), std::move(stream)};
}

std::expected<WorkerLink::Lease, WorkerLink::OpenError> WorkerLink::fresh(std::unique_lock<std::mutex>& lock,
                                                                           Clock::time_point until, bool probe) {
  lock.unlock();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  auto made = hand_over(std::max(left, std::chrono::milliseconds(0)));
  lock.lock();
  if (made && !shut_) {
    lent_.insert(made->socket.get());
    return Lease(this, std::move(*made), probe);
  }
  if (probe) probe_busy_ = false;
  else --lent_ordinary_;
  lock.unlock();
  freed_.notify_all();
  if (!made) return std::unexpected(made.error());
  // Made while the link was shut: closed as every other connection is, its
  // worker already handed the other end.
  platform::close_connection(std::move(made->socket));
  return std::unexpected(OpenError{"broker stopping"});
}

std::expected<WorkerLink::Lease, WorkerLink::OpenError> WorkerLink::open(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    if (shut_) return std::unexpected(OpenError{"broker stopping"});
    // The worker never closes a connection it was handed while it runs, so
    // an idle one is not looked at: one whose worker has ended fails the
    // exchange at once, as a fresh one would.
    if (!idle_.empty()) {
      Connection last = std::move(idle_.back());
      idle_.pop_back();
      lent_.insert(last.socket.get());
      ++lent_ordinary_;
      return Lease(this, std::move(last), false);
    }
    if (idle_.size() + lent_ordinary_ < max_connections) break;
    // Every request connection is in use: a further one would wait in the
    // channel for a slot that only a closing connection frees.
    if (freed_.wait_until(lock, until) == std::cv_status::timeout && idle_.empty() &&
        lent_ordinary_ >= max_connections)
      return std::unexpected(OpenError{platform::os_error_text(ETIMEDOUT), true});
  }
  ++lent_ordinary_;  // this place is taken while the connection is made
  return fresh(lock, until, false);
}

std::expected<WorkerLink::Lease, WorkerLink::OpenError> WorkerLink::open_probe(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    if (shut_) return std::unexpected(OpenError{"broker stopping"});
    if (!probe_busy_) break;
    if (freed_.wait_until(lock, until) == std::cv_status::timeout && probe_busy_)
      return std::unexpected(OpenError{platform::os_error_text(ETIMEDOUT), true});
  }
  probe_busy_ = true;
  // Its connection went with a failed exchange (or was never made): a
  // fresh one in its place, outside the request connections, so that a
  // probe never waits behind them.
  if (!probe_.socket) return fresh(lock, until, true);
  Connection connection = std::move(probe_);
  probe_ = {};
  lent_.insert(connection.socket.get());
  return Lease(this, std::move(connection), true);
}

bool WorkerLink::give_back(Lease&& lease) {
  Lease taken(std::move(lease));
  // Asked outside the lock (one ioctl). Not drained: `taken` closes it, and
  // the next exchange gets a fresh connection.
  if (!taken.connection_.stream->drained()) return false;
  {
    std::lock_guard lock(mu_);
    if (shut_) return false;  // `taken` closes it, after the lock is let go
    lent_.erase(taken.connection_.socket.get());
    taken.link_ = nullptr;
    if (taken.probe_) {
      probe_ = std::move(taken.connection_);
      probe_busy_ = false;
      ++probes_answered_;
    } else {
      --lent_ordinary_;
      idle_.push_back(std::move(taken.connection_));
    }
  }
  freed_.notify_all();
  return true;
}

uint64_t WorkerLink::probes_answered() const {
  std::lock_guard lock(mu_);
  return probes_answered_;
}

void WorkerLink::shut() {
  std::vector<Connection> idle;
  Connection probe;
  {
    std::lock_guard lock(mu_);
    shut_ = true;
    idle.swap(idle_);
    probe = std::move(probe_);
    probe_ = {};
    for (int fd : lent_) platform::shutdown_socket(platform::FdView(fd));  // the lease owns it
  }
  freed_.notify_all();
  platform::shutdown_socket(channel_);
  for (Connection& connection : idle) platform::close_connection(std::move(connection.socket));
  platform::close_connection(std::move(probe.socket));
}

size_t WorkerLink::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace vorna::service
