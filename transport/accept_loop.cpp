#include "transport/accept_loop.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/log.h"
#include "platform/passed_fds.h"

namespace vorna::transport {
namespace {

// How long an accept waits before the loop looks at keep_running() again.
constexpr std::chrono::milliseconds accept_slice{100};
// The pause after an accept that failed for lack of resources.
constexpr std::chrono::milliseconds shortage_pause{200};

// One served connection. The thread owns the serving; the loop keeps a
// reference so that at its end it can wake a thread blocked on the socket
// (shutdown) and join it. The socket is closed by the thread when it ends,
// so the client sees the end at once, not when the loop next reaps.
struct Connection {
  std::mutex mu;
  platform::Fd socket;  // guarded by mu (for close and shutdown; I/O is the thread's alone)
  std::atomic<bool> finished{false};
  std::thread thread;

  void close() {
    std::lock_guard lock(mu);
    platform::close_connection(std::move(socket));
  }
  void wake() {
    std::lock_guard lock(mu);
    if (socket) platform::shutdown_socket(socket);
  }
};

}  // namespace

bool ClientSlots::wait_for_instance_slot(std::chrono::milliseconds slice) {
  std::unique_lock lock(mu_);
  if (busy_ < max_busy) return true;
  freed_.wait_for(lock, slice);
  return busy_ < max_busy;
}

void ClientSlots::take_client_slot() {
  std::lock_guard lock(mu_);
  ++busy_;
}

void ClientSlots::release_client_slot() {
  {
    std::lock_guard lock(mu_);
    --busy_;
  }
  freed_.notify_all();
}

uint32_t ClientSlots::busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

namespace {

// `wait`: how long one accept waits (negative: until a client or a wake).
std::expected<void, platform::SysError> run_loop(const AcceptSource& source, const AcceptLoop& loop,
                                                 const platform::WakeEvent* wake, std::chrono::milliseconds wait);

}  // namespace

std::expected<void, platform::SysError> run_accept_loop(platform::LocalListener& listener, const AcceptLoop& loop) {
  const platform::FdView wake = loop.wake ? loop.wake->fd() : platform::FdView();
  return run_loop(
      [&listener, wake](std::chrono::milliseconds timeout) { return listener.accept_client(timeout, wake); }, loop,
      loop.wake, loop.wake ? std::chrono::milliseconds(-1) : accept_slice);
}

std::expected<void, platform::SysError> run_accept_loop(const AcceptSource& source, const AcceptLoop& loop) {
  return run_loop(source, loop, nullptr, accept_slice);
}

namespace {

std::expected<void, platform::SysError> run_loop(const AcceptSource& source, const AcceptLoop& loop,
                                                 const platform::WakeEvent* wake, std::chrono::milliseconds wait) {
  ClientSlots slots;
  std::list<std::shared_ptr<Connection>> connections;  // the loop's thread only
  const auto reap = [&connections] {
    for (auto it = connections.begin(); it != connections.end();) {
      if (!(*it)->finished.load()) {
        ++it;
        continue;
      }
      (*it)->thread.join();
      it = connections.erase(it);
    }
  };

  // Cleared before keep_running() looks: a wake after that look is kept
  // for the next wait.
  const auto keep_running = [&] {
    if (wake != nullptr) wake->clear();
    return loop.keep_running();
  };
  std::expected<void, platform::SysError> result;
  while (keep_running()) {
    reap();
    if (!slots.wait_for_instance_slot(loop.slot_wait)) continue;
    // While closed connections that wait for a child to drop them have
    // spent their bound and the share past it, a new one could cost a
    // descriptor more: the clients wait in the socket's queue and in
    // connect() meanwhile (the drops log it). At the bound alone every
    // connection is still taken and served.
    if (platform::drops_held_back()) {
      std::this_thread::sleep_for(std::min(loop.slot_wait, shortage_pause));
      continue;
    }

    auto accepted = source(wait);
    if (!accepted) {
      if (!platform::is_resource_shortage(accepted.error().err)) {
        result = std::unexpected(accepted.error());
        break;
      }
      platform::log_line("파이프 인스턴스 생성 실패: " + platform::os_error_text(accepted.error()));
      std::this_thread::sleep_for(shortage_pause);
      continue;
    }
    if (!*accepted) continue;
    platform::AcceptedClient client = std::move(**accepted);
    // A refused peer is closed here, before any byte is read or written.
    if (!loop.admit(client.peer)) {
      platform::close_connection(std::move(client.socket));
      continue;
    }
    // A stop that began meanwhile (the slot wait above may have ended
    // because the stop ended a served connection) ends the loop here: the
    // client may have queued descriptors, so its socket is closed as any
    // other, never by its destructor on this thread.
    if (!keep_running()) {
      platform::close_connection(std::move(client.socket));
      break;
    }

    auto connection = std::make_shared<Connection>();
    connection->socket = std::move(client.socket);
    slots.take_client_slot();
    try {
      connection->thread = std::thread([connection, &slots, &loop, peer = client.peer] {
        loop.serve(connection->socket, peer);
        connection->close();
        slots.release_client_slot();
        connection->finished.store(true);
      });
    } catch (const std::system_error&) {
      // No thread for this client: it is closed and its slot given back.
      connection->close();
      slots.release_client_slot();
      continue;
    }
    connections.push_back(std::move(connection));
  }

  for (const auto& connection : connections) connection->wake();
  for (const auto& connection : connections) connection->thread.join();
  return result;
}

}  // namespace

std::optional<std::string> RefusedPeerLog::refused(const platform::PeerCredentials& peer, std::string_view why,
                                                   Clock::time_point now) {
  if (last_ && now - *last_ < interval_) {
    ++left_out_;
    return std::nullopt;
  }
  std::string line = "연결 거부: uid " + std::to_string(peer.uid) + " · pid " + std::to_string(peer.pid) + " · " +
                     std::string(why);
  if (left_out_ > 0) line += " (앞서 " + std::to_string(left_out_) + "건 더 거부)";
  last_ = now;
  left_out_ = 0;
  return line;
}

}  // namespace vorna::transport
