#include "service/host/pipe_server.h"

#include <memory>

#include "platform/log.h"
#include "platform/socket_client.h"
#include "protocol/frame.h"
#include "transport/frame_io.h"

namespace vorna::service {
void serve_console_pipe(WorkerState& state, const platform::Fd& socket) {
  for (;;) {
    auto request = transport::read_frame(socket, protocol::max_request_frame_bytes);
    if (!request) return;
    const std::string reply = handle_request_bytes(state, std::span<const std::byte>(*request));
    // Refuses a reply over 64 MiB before writing anything.
    if (!transport::write_frame(socket, std::as_bytes(std::span(reply.data(), reply.size())))) return;
  }
}

std::string console_refusal_reason(uint32_t peer_uid, uint32_t own_uid) {
  const std::string own = "이 개발 서버는 uid " + std::to_string(own_uid) + "의 연결만 받음";
  return peer_uid == 0 ? own + "(root도 받지 않음)" : own;
}

std::expected<void, platform::SysError> run_console_server(platform::LocalListener& listener,
                                                           std::shared_ptr<WorkerState> state,
                                                           const std::atomic<bool>& stop,
                                                           const std::function<bool()>& stop_asked) {
  const uint32_t own_uid = platform::effective_uid();
  transport::AcceptLoop loop;
  // The socket file admits only this user already; the peer check also
  // turns away root, which file modes do not stop. admit runs on the
  // loop's thread alone, so the refusal log needs no lock.
  auto refusals = std::make_shared<transport::RefusedPeerLog>();
  loop.admit = [own_uid, refusals](const platform::PeerCredentials& peer) {
    if (peer.uid == own_uid) return true;
    if (auto line = refusals->refused(peer, console_refusal_reason(peer.uid, own_uid), transport::RefusedPeerLog::Clock::now())) {
      platform::log_line(*line);
    }
    return false;
  };
  loop.serve = [state](const platform::Fd& socket, const platform::PeerCredentials&) {
    serve_console_pipe(*state, socket);
  };
  loop.keep_running = [&stop, &stop_asked] { return !stop.load() && !(stop_asked && stop_asked()); };
  loop.slot_wait = std::chrono::milliseconds(500);
  return transport::run_accept_loop(listener, loop);
}

}  // namespace vorna::service
