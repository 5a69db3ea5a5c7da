#include "service/broker/worker_link.h"

#include <cerrno>
#include <utility>

#include "platform/fd_channel.h"
#include "platform/local_socket.h"
#include "platform/passed_fds.h"

namespace vorna::service {

WorkerLink::WorkerLink(platform::Fd channel) noexcept : channel_(std::move(channel)) {}

// Whatever the worker left unread in the channel goes with it, closed
// where no request or stop waits.
WorkerLink::~WorkerLink() {
  for (platform::Fd& socket : idle_) platform::close_connection(std::move(socket));
  platform::close_detached(std::move(channel_));
}

WorkerLink::Lease::Lease(WorkerLink* link, platform::Fd socket) noexcept : link_(link), socket_(std::move(socket)) {}

WorkerLink::Lease::Lease(Lease&& other) noexcept
    : link_(std::exchange(other.link_, nullptr)), socket_(std::move(other.socket_)) {}

WorkerLink::Lease::~Lease() {
  if (link_ && socket_) link_->forget(socket_.get());
  platform::close_connection(std::move(socket_));
}

void WorkerLink::forget(int fd) noexcept {
  // Under the lock, so that shut() never shuts down a number that was
  // closed and reused meanwhile: the socket closes after this returns.
  std::lock_guard lock(mu_);
  lent_.erase(fd);
}

std::expected<WorkerLink::Lease, WorkerLink::OpenError> WorkerLink::open(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mu_);
    if (shut_) return std::unexpected(OpenError{"broker stopping"});
    // The worker never closes a connection it was handed while it runs, so
    // an idle one is not looked at: one whose worker has ended fails the
    // exchange at once, as a fresh one would.
    if (!idle_.empty()) {
      platform::Fd last = std::move(idle_.back());
      idle_.pop_back();
      lent_.insert(last.get());
      return Lease(this, std::move(last));
    }
  }
  auto pair = platform::make_stream_pair();
  if (!pair) return std::unexpected(OpenError{platform::os_error_text(pair.error())});
  (void)platform::refuse_passed_descriptors(pair->first);  // the worker never hands the broker one
  if (auto sent = platform::send_descriptor(channel_, pair->second, timeout); !sent)
    return std::unexpected(OpenError{platform::os_error_text(sent.error()), sent.error().err == ETIMEDOUT});
  pair->second.reset();  // the worker holds it now
  std::lock_guard lock(mu_);
  if (shut_) return std::unexpected(OpenError{"broker stopping"});
  lent_.insert(pair->first.get());
  return Lease(this, std::move(pair->first));
}

void WorkerLink::give_back(Lease&& lease) {
  Lease taken(std::move(lease));
  std::lock_guard lock(mu_);
  if (shut_ || idle_.size() >= max_idle) return;  // `taken` closes it, after the lock is let go
  lent_.erase(taken.socket_.get());
  taken.link_ = nullptr;
  idle_.push_back(std::move(taken.socket_));
}

void WorkerLink::shut() {
  std::vector<platform::Fd> idle;
  {
    std::lock_guard lock(mu_);
    shut_ = true;
    idle.swap(idle_);
    for (int fd : lent_) platform::shutdown_socket(platform::FdView(fd));  // the lease owns it
  }
  platform::shutdown_socket(channel_);
  for (platform::Fd& socket : idle) platform::close_connection(std::move(socket));
}

size_t WorkerLink::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace vorna::service
